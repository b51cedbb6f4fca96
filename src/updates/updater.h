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
// Other members are ignored. The installer is a self-contained executable, started in its
// own private folder with the argument "--passive" (install without questions).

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
#include "platform/https.h"
#include "platform/processes.h"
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
};

// This computer's key in the manifest's "platforms" object, such as "linux-x86_64".
std::string_view platform_key();

// Whether release version `candidate` is newer than `running`; both are semantic versions
// (MAJOR.MINOR.PATCH with an optional pre-release and build part).
tl::expected<bool, std::string> is_newer_version(std::string_view candidate, std::string_view running);

// What the facility needs of the computer.
struct UpdaterPorts {
    std::shared_ptr<platform::HttpsClient> https;
    std::shared_ptr<platform::Processes> processes;  // starts the installer
    std::filesystem::path temp_folder;               // the installer's private folder is made in here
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
    // Downloads the record's installer and verifies its signature.
    tl::expected<std::string, std::string> download(const core::UpdateRecord& record) const;
    // Verifies the installer again, writes it into a fresh private folder, verifies the
    // bytes written there, and starts them. On success the caller ends the program.
    tl::expected<void, std::string> install(const core::UpdateRecord& record,
                                            std::string_view installer) const;

private:
    Updater(UpdaterConfig config, MinisignKey key, UpdaterPorts ports)
        : config_(std::move(config)), key_(key), ports_(std::move(ports)) {}

    tl::expected<std::string, std::string> fetch(const std::string& url, std::uint64_t cap,
                                                 std::string_view what) const;

    UpdaterConfig config_;
    MinisignKey key_;
    UpdaterPorts ports_;
};

}  // namespace corvanel::updates
