#pragma once

// A shared state for the executor, live-face and OBS tests: a data folder in a temporary
// folder, a manual clock, fake processes and a log whose lines the test reads back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"
#include "json/reader.h"
#include "log/log.h"
#include "platform/base/manual_clock.h"
#include "platform/process/processes.h"
#include "profiles/profile_json.h"
#include "files_written.h"
#include "log_reading.h"
#include "temp_dir.h"

namespace corvanel::testing {

class QuietOutlet final : public core::ChangeOutlet {
public:
    void emit_changed_event() override {}
    void refresh_tray() override {}
};

inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// An action from its profile-file form.
inline profiles::Action action(std::string_view json_text) {
    auto value = json::parse_merged(json_text);
    EXPECT_TRUE(value) << json_text;
    auto parsed = profiles::action_from_value(*value);
    EXPECT_TRUE(parsed) << json_text << ": " << (parsed ? "" : parsed.error());
    return parsed ? *parsed : profiles::Action{};
}

struct World {
    TempDir dir;
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(utc(2026, 12, 12, 9, 41, 7));
    std::shared_ptr<platform::FakeProcesses> processes = std::make_shared<platform::FakeProcesses>();
    std::shared_ptr<core::Shared> shared;

    // `files`: the writer of the world's files; none: the process's.
    explicit World(core::MainBlock main = {}, std::shared_ptr<platform::FileWriter> files = {})
        : own_writer(files == nullptr) {
        shared = std::make_shared<core::Shared>(core::SharedPaths::in(dir / "data"), core::SharedSignals{},
                                                std::move(main), std::make_shared<QuietOutlet>(), std::move(files));
        shared->action().clock = clock;
        shared->action().processes = processes;
        log::set_log_clock(clock);
        std::filesystem::create_directories(dir / "logs");
        log::set_log_folder(dir / "logs");
    }
    // What the world asked of the process's writer is written before its folder goes, so that
    // a late write neither fails nor logs into the next world's log.
    ~World() {
        if (own_writer) (void)files_written(*shared);
        log::set_log_clock(nullptr);
    }
    bool own_writer;

    // The log's lines without their time stamps.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(read_log(dir / "logs" / "corvanel.log"));
        constexpr std::size_t stamp = std::string_view("2026-12-12 09:41:07Z ").size();
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(stamp));
        return lines;
    }
};

}  // namespace corvanel::testing
