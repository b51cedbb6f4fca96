#pragma once

// The editor window without an editor process, for tests: the loop runs posted tasks in
// order on the thread that calls `run`, window "main" is a visibility flag, and what the
// page would be sent (events, replies) is recorded.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/window/editor_window.h"

namespace corvanel::platform {

class HeadlessShell final : public EditorWindow {
public:
    struct Event {
        std::string name;
        std::string payload_json;
        bool operator==(const Event&) const = default;
    };

    HeadlessShell();

    int run() override;
    bool quit(int code) override;
    bool post(std::function<void()> task) override;
    bool on_loop_thread() const override;
    void show_main() override;
    void hide_main() override;
    bool main_visible() const override;
    void set_call_handler(ShellCallHandler handler) override;
    void set_close_requested(std::function<void()> handler) override;
    void hold_unsaved_edits(std::string sentence) override;
    std::string unsaved_edits() const override;
    void quit_after_asking(std::function<void()> quit) override;
    void emit(const std::string& event, const std::string& payload_json) override;

    // Runs the tasks posted so far, and those they post, on the calling thread, which then
    // counts as the loop thread; for tests that drive the loop by hand.
    void run_pending();

    // The page's side, from tests. A call message, handled on the loop (posted); its reply
    // message lands in replies().
    void page_call(std::string message);
    // The user clicks the window's close button (posted to the loop).
    void request_close();
    // While false, events are dropped as they are while no page is loaded.
    void set_page_loaded(bool loaded);

    std::vector<Event> events() const;
    std::vector<std::string> replies() const;
    // How often show_main ran.
    int shown_count() const;
    // The user answers the question a quit asked (posted to the loop): quit and lose the
    // edits (`quit`), or keep editing. Nothing when no question shows.
    void answer_quit_question(bool quit);
    // The sentences the quit questions asked so far showed, in order.
    std::vector<std::string> quit_questions() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
    bool ended_ = false;
    std::thread::id loop_thread_;
    bool visible_ = false;
    bool page_loaded_ = true;
    int shown_ = 0;
    ShellCallHandler handler_;
    std::function<void()> close_requested_;
    std::string unsaved_;
    std::function<void()> quit_asked_;  // the quit that waits for the question's answer
    std::vector<std::string> quit_questions_;
    std::vector<Event> events_;
    std::vector<std::string> replies_;
};

}  // namespace corvanel::platform
