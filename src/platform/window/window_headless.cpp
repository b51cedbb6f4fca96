/*
 * Stands in for the window with a task queue, a few flags and recorded output, all guarded by one
 * mutex. What the page or the user does is posted as a task, so it takes effect only once run() or
 * run_pending() reaches it. Callbacks are taken or copied under the lock and called after it is
 * released, since they may call back into the shell and the mutex isn't recursive.
 */
#include "platform/window/window_headless.h"

#include <utility>

#include "platform/window/window_bridge.h"

namespace corvanel::platform {

HeadlessShell::HeadlessShell() : loop_thread_(std::this_thread::get_id()) {}

int HeadlessShell::run() {
    std::unique_lock lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    for (;;) {
        wake_.wait(lock, [&] { return !tasks_.empty() || exit_code_.has_value(); });
        // Checked before the queue, so a quit drops the tasks still waiting; a quit asked for
        // before run() makes it return without running one.
        if (exit_code_) break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    ended_ = true;
    tasks_.clear();
    // A quit still waiting for its answer may hold what holds this shell: let go.
    auto asked = std::exchange(quit_asked_, nullptr);
    const int code = *exit_code_;
    lock.unlock();
    // Destroyed only after the unlock, because what the function holds may call the shell as it
    // goes.
    asked = nullptr;
    return code;
}

bool HeadlessShell::quit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        // The first code stays: quit(3) and then quit(0) make run() return 3.
        if (!exit_code_) exit_code_ = code;
    }
    wake_.notify_all();
    return true;
}

bool HeadlessShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // Refuses as soon as a quit is asked for, not only once run() has returned.
        if (ended_ || exit_code_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    return true;
}

bool HeadlessShell::on_loop_thread() const {
    std::lock_guard lock(mutex_);
    return loop_thread_ == std::this_thread::get_id();
}

void HeadlessShell::run_pending() {
    std::unique_lock lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    // Doesn't look at the exit code: tasks queued before a quit still run here, and the shell
    // isn't marked as ended.
    while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void HeadlessShell::show_main() {
    std::lock_guard lock(mutex_);
    visible_ = true;
    ++shown_;
}

void HeadlessShell::hide_main() {
    std::lock_guard lock(mutex_);
    visible_ = false;
}

bool HeadlessShell::main_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

void HeadlessShell::set_call_handler(ShellCallHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void HeadlessShell::set_close_requested(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    close_requested_ = std::move(handler);
}

void HeadlessShell::hold_unsaved_edits(std::string sentence) {
    std::lock_guard lock(mutex_);
    unsaved_ = std::move(sentence);
}

std::string HeadlessShell::unsaved_edits() const {
    std::lock_guard lock(mutex_);
    return unsaved_;
}

void HeadlessShell::quit_after_asking(std::function<void()> quit) {
    {
        std::lock_guard lock(mutex_);
        if (!unsaved_.empty()) {
            visible_ = true;
            // Asking shows the window, so shown_count() rises here as well as in show_main().
            ++shown_;
            quit_questions_.push_back(unsaved_);
            // A newer quit replaces one still waiting, so a single answer runs only the latest,
            // though each question is recorded.
            quit_asked_ = std::move(quit);
            return;
        }
    }
    quit();
}

void HeadlessShell::answer_quit_question(bool quit) {
    post([this, quit] {
        std::function<void()> asked;
        {
            std::lock_guard lock(mutex_);
            // Emptied whichever way the user answers: keeping the edits discards the quit, and a
            // second answer finds nothing to run.
            asked.swap(quit_asked_);
        }
        if (quit && asked) asked();
    });
}

std::vector<std::string> HeadlessShell::quit_questions() const {
    std::lock_guard lock(mutex_);
    return quit_questions_;
}

void HeadlessShell::emit(const std::string& event, const std::string& payload_json) {
    std::lock_guard lock(mutex_);
    if (page_loaded_) events_.push_back({event, payload_json});
}

void HeadlessShell::page_call(std::string message) {
    post([this, message = std::move(message)] {
        ShellCallHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        // The reply function takes the mutex itself, so calling the handler under the lock would
        // deadlock on an immediate answer. It also captures `this`: the shell must outlive any
        // reply handle a handler keeps.
        dispatch_bridge_message(handler, message, [this](std::string reply) {
            std::lock_guard lock(mutex_);
            replies_.push_back(std::move(reply));
        });
    });
}

void HeadlessShell::request_close() {
    post([this] {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            handler = close_requested_;
        }
        // Runs before the window is hidden, so the handler still finds main_visible() as it was.
        if (handler) handler();
        hide_main();
    });
}

void HeadlessShell::set_page_loaded(bool loaded) {
    std::lock_guard lock(mutex_);
    page_loaded_ = loaded;
}

// Gives a copy, as the other recorders do, so a test can read it while the loop adds more.
std::vector<HeadlessShell::Event> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> HeadlessShell::replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
}

int HeadlessShell::shown_count() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

}  // namespace corvanel::platform
