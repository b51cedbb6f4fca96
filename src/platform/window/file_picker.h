#pragma once

// The file and folder dialogs of the window shell.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

// One dialog: a folder or a file, a title, and at most one named filter of extensions.
struct PickDialog {
    bool folder = false;
    std::string title;
    std::optional<std::string> filter_name;
    std::vector<std::string> extensions;  // without the dot
    friend bool operator==(const PickDialog&, const PickDialog&) = default;
};

// What a dialog gave: the chosen path, none when it was cancelled, or the dialog facility's
// own sentence.
using PickAnswer = tl::expected<std::optional<std::filesystem::path>, std::string>;

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Shows the dialog and waits until the user closes it. Never call it on the thread that
    // runs the window's event loop.
    virtual PickAnswer pick(const PickDialog& dialog) = 0;
    // Shows the dialog and returns; `done` gets its answer exactly once, on whichever thread
    // has it (the loop's, for the editor process's dialogs). A picker that can only wait
    // answers before it returns.
    virtual void pick_later(const PickDialog& dialog, std::function<void(PickAnswer)> done) { done(pick(dialog)); }
};

// Answers queued by a test, in order; every dialog shown is recorded. With no answer
// queued, a dialog counts as cancelled. Held open (`hold_open`), the dialogs shown with
// `pick_later` wait until `answer_open` answers them, oldest first. Safe to use from several
// threads.
class FakeFilePicker final : public FilePicker {
public:
    using Answer = PickAnswer;

    void queue(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<PickDialog> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void hold_open(bool on) {
        std::lock_guard lock(mutex_);
        hold_ = on;
    }
    std::size_t open_count() const {
        std::lock_guard lock(mutex_);
        return open_.size();
    }
    // Answers the oldest dialog held open; false when none is.
    bool answer_open(Answer answer) {
        std::function<void(PickAnswer)> done;
        {
            std::lock_guard lock(mutex_);
            if (open_.empty()) return false;
            done = std::move(open_.front());
            open_.pop_front();
        }
        done(std::move(answer));
        return true;
    }

    Answer pick(const PickDialog& dialog) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(dialog);
        if (answers_.empty()) return std::optional<std::filesystem::path>{};
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    void pick_later(const PickDialog& dialog, std::function<void(PickAnswer)> done) override {
        {
            std::lock_guard lock(mutex_);
            if (hold_) {
                shown_.push_back(dialog);
                open_.push_back(std::move(done));
                return;
            }
        }
        done(pick(dialog));
    }

private:
    mutable std::mutex mutex_;
    std::vector<PickDialog> shown_;
    std::deque<Answer> answers_;
    bool hold_ = false;
    std::deque<std::function<void(PickAnswer)>> open_;
};

}  // namespace corvanel::platform
