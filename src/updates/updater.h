#pragma once

// The update facility: reads the release manifest from the update server, downloads and
// verifies a newer release's installer, and starts the installer.
//
// The manifest is JSON:
//
//     {"version": "1.6.0",
//      "platforms": {"linux-x86_64": {"url": "https://…/corvanel-1.6.0-x86_64.run",
//                                     "signature": "<the installer's .minisig file, as text>"}}}
//
// Other members are ignored. The signature's trusted comment names the release it is for,
// in minisign's own "name:value" fields separated by tabs: "version:1.6.0" and
// "file:corvanel-1.6.0-x86_64.run" (the last part of the url's path), for example
// "timestamp:1700000000\tfile:corvanel-1.6.0-x86_64.run\tversion:1.6.0". An installer whose
// comment names another version or file is refused, so an older signed installer can't
// be offered as a newer release. The installer is a self-contained executable or a script
// (#!), started in its own private folder with the argument "--passive" (install without
// questions). It may rely on: its name ($0) being the absolute path of its own file, which
// it can open again (a script can run itself again through sudo or pkexec); that file's
// folder, private to the user and left in place for it, as its working folder; /dev/null as
// its standard input, output and error and no other descriptor; the program's own
// environment; a session of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "core/config.h"
#include "core/update_record.h"
#include "platform/base/folder_access.h"
#include "platform/https/https.h"
#include "platform/process/processes.h"
#include "updates/minisign.h"

namespace corvanel::updates {

// The program's own version.
inline constexpr std::string_view kAppVersion = core::config::kVersion;

// Where updates come from and how they are checked. The program's is compiled in.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // the release manifest's address (https)
    std::string pubkey;                  // base64 of the minisign public-key file releases are signed with
    std::string install_mode = "passive";
    std::string version = std::string(kAppVersion);  // the running program's version
};

// The compiled-in configuration: one endpoint, the release key, passive installs.
UpdaterConfig app_updater_config();

// Caps and time-outs of the two downloads.
struct UpdateLimits {
    std::uint64_t manifest_bytes = 64 * 1024;
    std::uint64_t installer_bytes = 512ull * 1024 * 1024;
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::seconds stall_time{30};  // a transfer slower than 1 KiB/s for this long ends
    // However fast it goes, each download ends by these; a check takes at most both.
    std::chrono::milliseconds manifest_deadline{std::chrono::minutes(1)};
    std::chrono::milliseconds installer_deadline{std::chrono::minutes(30)};
};

// This computer's key in the manifest's "platforms" object, such as "linux-x86_64".
std::string_view platform_key();

// Whether release version `candidate` is newer than `running`; both are semantic versions
// (MAJOR.MINOR.PATCH with an optional pre-release and build part).
tl::expected<bool, std::string> is_newer_version(std::string_view candidate, std::string_view running);

// Whether a signature's trusted comment binds it to `record`: its "version" field is the
// record's version, which must be newer than `running`, and its "file" field the last part
// of the record's url. The sentence says what doesn't hold.
tl::expected<void, std::string> check_release_comment(std::string_view comment, const core::UpdateRecord& record,
                                                      std::string_view running);

// What the facility needs of the computer.
struct UpdaterPorts {
    std::shared_ptr<platform::HttpsClient> https;
    std::shared_ptr<platform::Processes> processes;  // starts the installer
    std::filesystem::path temp_folder;               // the installer's private folder is made in here
    // Who else may change a folder, and whether programs may run from it.
    std::shared_ptr<const platform::FolderAccess> folders = std::make_shared<platform::LinuxFolderAccess>();
    UpdateLimits limits;
};

class Updater {
public:
    // An updater for `config`, its endpoint list replaced by `endpoint` when given. Refuses
    // an endpoint that isn't https and a public key that can't be read.
    static tl::expected<Updater, std::string> make(const UpdaterConfig& config,
                                                   std::optional<std::string> endpoint, UpdaterPorts ports);

    // Reads the manifest: a record when it offers a release newer than the running one.
    tl::expected<std::optional<core::UpdateRecord>, std::string> check() const;
    // Downloads the record's installer into a file of a fresh private folder, and
    // verifies its signature and that the signature names the record's version and file.
    tl::expected<core::InstallerFile, std::string> download(const core::UpdateRecord& record) const;
    // Verifies the downloaded file again as it stands, makes it executable and starts it.
    // On success the folder stays for the installer, and the caller ends the program.
    tl::expected<void, std::string> install(const core::UpdateRecord& record,
                                            const core::InstallerFile& installer) const;

private:
    Updater(UpdaterConfig config, MinisignKey key, UpdaterPorts ports)
        : config_(std::move(config)), key_(key), ports_(std::move(ports)) {}

    platform::HttpsLimits limits_for(std::uint64_t cap, std::chrono::milliseconds deadline) const;
    tl::expected<std::string, std::string> fetch(const std::string& url, std::uint64_t cap,
                                                 std::string_view what) const;
    // The signature of the open installer `fd` against the key and the record.
    tl::expected<void, std::string> verify_installer(const core::UpdateRecord& record, int fd) const;

    UpdaterConfig config_;
    MinisignKey key_;
    UpdaterPorts ports_;
};

}  // namespace corvanel::updates
