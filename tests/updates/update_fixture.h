#pragma once

// A shared state, update services on fakes or real peers, and a release key made by
// minisign, for the update tests.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/shared.h"
#include "log/log.h"
#include "platform/https/https.h"
#include "platform/base/manual_clock.h"
#include "platform/process/processes.h"
#include "log_reading.h"
#include "temp_dir.h"
#include "update_peer.h"
#include "updates/updates.h"

namespace corvanel::updates::testing {

class CountingOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override { ++changed; }
    void refresh_tray() override {}
    std::atomic<int> changed{0};
};

struct UpdateWorld {
    corvanel::testing::TempDir dir{"corvanel-updates"};
    MinisignKeyPair key{dir.path(), "release"};
    std::shared_ptr<CountingOutlet> outlet = std::make_shared<CountingOutlet>();
    std::shared_ptr<core::Shared> shared = std::make_shared<core::Shared>(
        core::SharedPaths::in(dir / "data"), core::SharedSignals{}, core::MainBlock{}, outlet);
    std::shared_ptr<platform::FakeEnvironment> environment = std::make_shared<platform::FakeEnvironment>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<UpdateServices> services = std::make_shared<UpdateServices>();
    std::atomic<int> decks_back{0};
    std::atomic<int> ended{0};
    bool flag_when_decks_ended = false;
    bool flag_when_decks_came_back = true;

    UpdateWorld() {
        std::filesystem::create_directories(dir / "logs");
        std::filesystem::create_directories(dir / "tmp");
        log::set_log_folder(dir / "logs");
        services->config.endpoints = {"https://updates.test/latest.json"};
        services->config.pubkey = key.configured_key();
        services->ports.temp_folder = dir / "tmp";
        services->environment = environment;
        services->clock = clock;
        services->decks_ended = [this] { flag_when_decks_ended = shared->lock()->shutting_down; };
        services->decks_back = [this] {
            flag_when_decks_came_back = shared->lock()->shutting_down;
            ++decks_back;
        };
        services->end_program = [this] { ++ended; };
    }

    std::string log() const {
        return corvanel::testing::read_log(dir / "logs" / "corvanel.log");
    }
    std::optional<std::string> note() { return update_note(shared->update()); }
    std::optional<std::string> pending() { return pending_update_version(shared->update()); }

    // A manifest offering `version` whose installer at `installer_url` carries `signature`.
    static std::string manifest(const std::string& version, const std::string& installer_url,
                                const std::string& signature) {
        nlohmann::json m;
        m["version"] = version;
        m["notes"] = "fixes";
        m["platforms"][std::string(platform_key())] = {{"url", installer_url}, {"signature", signature}};
        return m.dump();
    }

    // Runs an install on a thread of its own, moving the manual clock past the pause in
    // which the decks go dark.
    void install_now() {
        std::thread installing([this] { install_or_check_update(shared, services); });
        clock->wait_for_sleepers(1);
        clock->advance(std::chrono::milliseconds(400));
        installing.join();
    }
};

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace corvanel::updates::testing
