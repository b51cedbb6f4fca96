#pragma once

// Opening things the way the desktop does: a file, folder or web address with the program
// the user chose for it, and an installed application by its desktop entry.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/process/processes.h"

namespace corvanel::platform {

class Opener {
public:
    virtual ~Opener() = default;
    // Opens a file or folder path or an address ("https://...", "mailto:...") with the
    // desktop's handler; the system's error text when that can't start.
    virtual tl::expected<void, std::string> open(const std::string& target) = 0;
    // Starts the application of a desktop entry, named by its file path or its id
    // ("org.gnome.Calculator.desktop"), with `args` handed over as files or addresses.
    virtual tl::expected<void, std::string> launch_entry(const std::string& entry,
                                                         const std::vector<std::string>& args) = 0;
    // The program file a desktop entry starts, found on the PATH when the entry names it
    // bare; none when the entry or its program can't be found.
    virtual std::optional<std::string> entry_program(const std::string& entry) = 0;
};

// xdg-open, started directly (never through a shell) for paths and addresses, and GIO's
// desktop entries for applications.
std::shared_ptr<Opener> make_desktop_opener(std::shared_ptr<Processes> processes);

// A record of every request, for tests; requests can be made to fail.
class FakeOpener final : public Opener {
public:
    struct Request {
        std::string target;
        std::vector<std::string> args;
        bool entry = false;
        friend bool operator==(const Request&, const Request&) = default;
    };

    tl::expected<void, std::string> open(const std::string& target) override;
    tl::expected<void, std::string> launch_entry(const std::string& entry,
                                                 const std::vector<std::string>& args) override;
    std::optional<std::string> entry_program(const std::string& entry) override;

    void set_entry_program(std::string entry, std::string program);
    void fail_with(std::optional<std::string> error);
    std::vector<Request> requests() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<Request> requests_;
    std::map<std::string, std::string> entry_programs_;
};

}  // namespace corvanel::platform
