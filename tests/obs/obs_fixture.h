#pragma once

// Helpers of the OBS tests: running a coroutine to its end, a requester that answers from
// a script, and a world with the connection list in place.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../actions/world.h"
#include "obs/client.h"
#include "obs/connection.h"
#include "obs/live.h"
#include "platform/base/secrets.h"

namespace corvanel::obs::testing {

// A keyring whose unlock prompt stays open until the test opens it: every store and lookup
// waits until then; a lookup then finds "hunter2".
class WaitingSecrets final : public platform::SecretStore {
public:
    tl::expected<platform::SecretKept, std::string> store(const std::string&, const std::string&) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
        return platform::SecretKept::InKeyring;
    }
    std::optional<std::string> lookup(const std::string&) override {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return "hunter2";
    }
    void remove(const std::string&) override {}
    bool wait_for_a_lookup() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return asked_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool open_ = false;
};

// Runs the coroutine on a private io_context until it ends and gives its result.
template <typename T>
T run_sync(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

// Answers each request from `answers` by type (with `fallback` for the rest) and keeps
// every request it saw.
class ScriptedRequester final : public ObsRequester {
public:
    std::map<std::string, std::function<Answer(const Json&)>> answers;
    std::function<Answer(const std::string&, const Json&)> fallback = [](const std::string& type, const Json&) {
        return Answer(tl::unexpected("no answer for " + type));
    };
    std::vector<std::pair<std::string, Json>> seen;

    boost::asio::awaitable<Answer> request(std::string type, Json data) override {
        seen.emplace_back(type, data);
        const auto found = answers.find(type);
        co_return found != answers.end() ? found->second(data) : fallback(type, data);
    }

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& [type, data] : seen) out.push_back(type);
        return out;
    }
};

// An OBS action from the test's nested form {"type":"obs", "on":..., "action":{"do":...}}:
// the action's members move up beside "type", as profiles write them.
inline profiles::Action obs_action_of(std::string_view nested) {
    auto j = nlohmann::ordered_json::parse(nested);
    const auto inner = j["action"];
    j.erase("action");
    for (const auto& [key, value] : inner.items()) j[key] = value;
    return corvanel::testing::action(j.dump());
}

inline Answer refused(std::string text = "refused") { return tl::unexpected(std::move(text)); }

// A world whose connection list holds OBS on this computer and "studio" at 10.0.0.2.
struct ObsWorld : corvanel::testing::World {
    explicit ObsWorld(std::shared_ptr<platform::FileWriter> files = {}) : World(main_with_studio(), std::move(files)) {
        install_obs_connections(*shared);
    }

    static core::MainBlock main_with_studio() {
        core::MainBlock main;
        main.obs_hosts = {{"studio", "10.0.0.2", 4455}};
        return main;
    }
    std::shared_ptr<ObsConnection> local() { return find_obs_connection(*shared, ""); }
    std::shared_ptr<ObsConnection> studio() { return find_obs_connection(*shared, "studio"); }
};

inline Uuid uuid_of(std::string_view text) { return parse_uuid(text).value(); }

// Uuid texts the tests give their scenes and inputs.
namespace uuids {
constexpr std::string_view kOne = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kTwo = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kMic = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kClip = "44444444-4444-4444-8444-444444444444";
}  // namespace uuids

}  // namespace corvanel::obs::testing

#include <thread>

#include "obs/session.h"

namespace corvanel::obs::testing {

// Stops every client task this world started: marks the connections stopped and moves
// the clock past the wait between sessions until no task runs.
inline void stop_obs_clients(ObsWorld& world, const std::vector<std::shared_ptr<ObsConnection>>& extra = {}) {
    for (const auto& connection : *world.shared->action().obs_connections.lock()) connection->stop = true;
    for (const auto& connection : extra) connection->stop = true;
    for (int i = 0; i < 20000 && running_obs_client_tasks() > 0; ++i) {
        world.clock->advance(std::chrono::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(running_obs_client_tasks(), 0);
}

}  // namespace corvanel::obs::testing
