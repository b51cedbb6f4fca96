#pragma once

// Starting the program when the user signs in. On Linux this is an XDG autostart entry,
// "corvanel.desktop" in the autostart folder of the user's configuration home, whose Exec
// line starts the program with "--tray".

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/known_folders.h"

namespace corvanel::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    // Makes the program start at sign-in (`on`) or not. Reports nothing: a failure leaves
    // things as they were until the next call.
    virtual void set(bool on) = 0;
};

// `argument` as one argument of a desktop entry's Exec value: in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash inside them, then '%' doubled and every
// backslash and control character written as the entry's string escapes. None when the
// text isn't UTF-8 or holds a character an entry can't carry (NUL).
std::optional<std::string> desktop_exec_argument(std::string_view argument);

// The whole autostart entry for `program`; none when the path can't be written in one.
std::optional<std::string> autostart_entry_text(const std::filesystem::path& program);

// The entry in `folder` (the configuration home's "autostart"), for the program file
// `program`. Without a program path nothing is written; turning autostart off removes
// the entry.
class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path folder, std::optional<std::filesystem::path> program)
        : folder_(std::move(folder)), program_(std::move(program)) {}
    void set(bool on) override;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path entry_path() const { return folder_ / "corvanel.desktop"; }

private:
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> program_;
};

// The autostart folder beside the data folder ($XDG_CONFIG_HOME/autostart) for this
// process's own program file. Without a data folder it changes nothing.
std::shared_ptr<Autostart> make_xdg_autostart(const KnownFolders& folders);

// An in-memory value for tests.
class MemoryAutostart final : public Autostart {
public:
    void set(bool on) override {
        std::lock_guard lock(mutex_);
        on_ = on;
        ++calls_;
    }
    std::optional<bool> value() const {
        std::lock_guard lock(mutex_);
        return on_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<bool> on_;
    int calls_ = 0;
};

}  // namespace corvanel::platform
