#pragma once

// The file and folder dialogs of the window shell.

#include <deque>
#include <filesystem>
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

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Shows the dialog and waits until the user closes it: the chosen path, none when the
    // dialog was cancelled, or the dialog facility's own sentence. Never call it on the
    // thread that runs the window's event loop.
    virtual tl::expected<std::optional<std::filesystem::path>, std::string> pick(const PickDialog& dialog) = 0;
};

// Answers queued by a test, in order; every dialog shown is recorded. With no answer
// queued, a dialog counts as cancelled. Safe to use from several threads.
class FakeFilePicker final : public FilePicker {
public:
    using Answer = tl::expected<std::optional<std::filesystem::path>, std::string>;

    void queue(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<PickDialog> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    Answer pick(const PickDialog& dialog) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(dialog);
        if (answers_.empty()) return std::optional<std::filesystem::path>{};
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PickDialog> shown_;
    std::deque<Answer> answers_;
};

}  // namespace corvanel::platform
