/*
 * Checks which way an action leaves run_action: into the job queue of the worker, to the sound
 * thread, or carried out at once with at most a log line. The tests place channel senders in the
 * shared action state, press keys through run_action or ExecutorDeckActions, and read the
 * receivers or the log. A receiver's loop ends only when its senders are gone, so the tests drop
 * them before draining a channel or joining the worker. The last test lets start_action_threads do
 * the wiring instead.
 */
#include "actions/executor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "actions/deck_actions.h"
#include "obs/connection.h"
#include "platform/audio/audio_fake.h"
#include "world.h"

namespace corvanel::actions {
namespace {

using namespace std::chrono_literals;
using core::SoundCommand;
using profiles::Action;
using testing::action;
using testing::World;

// Sets only the file, so a comparison with this key also checks that the parsed action kept the
// defaults of the other fields.
profiles::SoundKey sound_key(std::string file) {
    profiles::SoundKey key;
    key.file = std::move(file);
    return key;
}

// Everything that left run_action: the jobs queued for the worker and the commands sent
// to the sound thread, taken once the senders are gone.
struct Outlets {
    std::vector<Action> jobs;
    std::vector<SoundCommand> sounds;
};

// Wires fresh channels into the world, runs one action and drains both outlets. It reads only
// after run_action has returned, so it sees what was sent during that call.
Outlets run_and_collect(World& world, Action what) {
    auto [jobs, job_receiver] = base::make_channel<Action>();
    auto [sounds, sound_receiver] = base::make_channel<SoundCommand>();
    world.shared->action().jobs = std::move(jobs);
    world.shared->action().sounds = std::move(sounds);
    run_action(world.shared, std::move(what));
    // Overwriting the senders in the shared state drops them, which is what lets the two loops
    // below end after the last queued item.
    world.shared->action().jobs = {};
    world.shared->action().sounds = {};
    Outlets out;
    while (auto job = job_receiver.receive()) out.jobs.push_back(std::move(*job));
    while (auto command = sound_receiver.receive()) out.sounds.push_back(std::move(*command));
    return out;
}

TEST(RunAction, QueuesWorkerKindsWholeAndTakesTheOthersAtOnce) {
    struct Case {
        std::string_view json;
        bool queued;
        std::optional<SoundCommand> sound;
        std::vector<std::string> log;
    };
    // Holds the values of the sound case's JSON: loop mode, volume 80 and duck 30. The two fields
    // left empty have no counterpart in that JSON.
    const profiles::SoundKey beep{"/sounds/beep.wav", profiles::SoundMode::Loop, 80, {}, {}, 30};
    // A queued case must yield one job equal to the parsed action, and a sound case one command.
    // The unknown OBS name yields neither, just a log line, which shows that the name is looked up
    // during the call and not later by the worker.
    const std::vector<Case> cases = {
        {R"({"type": "hotkey", "chords": [["Ctrl", "C"]]})", true, {}, {}},
        {R"({"type": "text", "text": "secret"})", true, {}, {}},
        {R"({"type": "run", "command": "ls", "args": ["-l"]})", true, {}, {}},
        {R"({"type": "page", "to": "next"})", true, {}, {}},
        {R"({"type": "wait", "ms": 100})", true, {}, {}},
        {R"({"type": "clock"})", true, {}, {}},
        {R"({"type": "volume", "app": "mpv"})", true, {}, {}},
        {R"({"type": "unsupported", "from": "plugin"})", true, {}, {}},
        {R"({"type": "sound", "file": "/sounds/beep.wav", "mode": "loop", "volume": 80, "duck": 30})",
         false,
         SoundCommand::Play{beep},
         {}},
        {R"({"type": "stopSounds"})", false, SoundCommand::StopAll{}, {}},
        // Clip slots and sequences run on threads of their own (their tests are beside
        // the desktop actions'); a counter changes at once.
        {R"({"type": "counter", "name": "takes"})", false, {}, {}},
        {R"({"type": "obs", "on": "nowhere", "do": "studioMode"})",
         false,
         {},
         {"There's no OBS called nowhere"}},
    };
    for (const auto& c : cases) {
        // A new world for each case keeps log lines and counters of one case out of the next.
        World world;
        const Action sent = action(c.json);
        const Outlets out = run_and_collect(world, sent);
        if (c.queued) {
            // This has to be an ASSERT because the next line indexes the first job. A failure here
            // ends the whole test, so later cases are not tried; the JSON in the message tells
            // which case it was.
            ASSERT_EQ(out.jobs.size(), 1u) << c.json;
            EXPECT_EQ(out.jobs[0], sent) << c.json;
        } else {
            EXPECT_TRUE(out.jobs.empty()) << c.json;
        }
        if (c.sound) {
            ASSERT_EQ(out.sounds.size(), 1u) << c.json;
            EXPECT_EQ(out.sounds[0], *c.sound) << c.json;
        } else {
            EXPECT_TRUE(out.sounds.empty()) << c.json;
        }
        EXPECT_EQ(world.log(), c.log) << c.json;
    }
}

TEST(RunAction, DropsQuietlyOnceNothingReceives) {
    World world;
    {
        // The receivers belong to this block and are destroyed at its end, while the senders live
        // on in the shared state. That gives senders that are wired but have nobody listening.
        auto [jobs, job_receiver] = base::make_channel<Action>();
        auto [sounds, sound_receiver] = base::make_channel<SoundCommand>();
        world.shared->action().jobs = std::move(jobs);
        world.shared->action().sounds = std::move(sounds);
    }
    // Confirms the setup: a sender reports closed once its receiver is gone, so the calls below
    // really do meet a dead channel.
    EXPECT_FALSE(world.shared->action().jobs.open());
    run_action(world.shared, action(R"({"type": "hotkey", "chords": [["A"]]})"));
    run_action(world.shared, action(R"({"type": "stopSounds"})"));
    ExecutorDeckActions(world.shared).stop_sound("a.wav");
    // Never wired at all: the same.
    World unwired;
    run_action(unwired.shared, action(R"({"type": "sound", "file": "a.wav"})"));
    EXPECT_TRUE(world.log().empty());
    EXPECT_TRUE(unwired.log().empty());
}

TEST(ActionWorker, RunsJobsInOrderAndLogsEachRedacted) {
    World world;
    auto [jobs, job_receiver] = base::make_channel<Action>();
    // This stores a copy, so two senders now exist, the local one and the shared one. Both have to
    // go before the worker can finish.
    world.shared->action().jobs = jobs;
    std::thread worker(action_worker_thread, std::move(job_receiver), built_families());
    for (const char* json : {
             R"({"type": "text", "text": "naïve"})",
             R"({"type": "app", "path": "/usr/bin/gedit", "args": "--new-window notes.txt"})",
             R"({"type": "app", "path": "/usr/bin/gedit"})",
             R"({"type": "run", "command": "backup", "args": ["--key", "hunter2"], "cwd": "/srv"})",
             R"({"type": "script", "command": "weather", "args": ["--token", "abc"]})",
             R"({"type": "page", "to": "Music"})",
             R"({"type": "website", "url": "https://example.org/?q=1"})",
             R"({"type": "unsupported", "from": "com.elgato.timer"})",
         }) {
        // Each call only queues its job; the worker runs them one after another, which is why the
        // log can be compared line by line in press order.
        run_action(world.shared, action(json));
    }
    // The worker's loop ends when the last sender is dropped. If either this one or the shared one
    // stayed, the join below would wait forever.
    jobs = {};
    world.shared->action().jobs = {};
    worker.join();
    // The log is read after the join, when every job has been handled. Typed text appears only as
    // a length in characters: "naïve" counts 5, though it takes 6 bytes in UTF-8. Each argument in
    // a list turns into its own "…", so two arguments show as two marks, while an empty argument
    // string stays "" and can be told from a hidden one. Paths, commands and the working folder
    // stay readable.
    EXPECT_EQ(
        world.log(),
        (std::vector<std::string>{
            R"(Text { text: "5 characters" } didn't work: Text can't be typed yet)",
            R"(App { path: "/usr/bin/gedit", args: "…", focus: false } didn't work: Programs can't be started yet)",
            R"(App { path: "/usr/bin/gedit", args: "", focus: false } didn't work: Programs can't be started yet)",
            R"(Run { command: "backup", args: ["…", "…"], cwd: Some("/srv"), hidden: false } didn't work: Commands can't be run yet)",
            R"(Ran Script { command: "weather", args: ["…", "…"], every: 10, timeout: 5 })",
            R"(Ran Page { to: "Music" })",
            R"(Website { url: "https://example.org/?q=1" } didn't work: Web addresses can't be opened yet)",
            R"(Unsupported { from: "com.elgato.timer" } didn't work: com.elgato.timer isn't supported yet)",
        }));
}

// A family that holds every job until the test lets it go, and records what it ran.
class HeldFamily final : public ActionFamily {
public:
    // Reports that it has started, then blocks until released. The wait gives up the mutex, so the
    // test can call the other methods meanwhile. The action is recorded only after the wait, so an
    // empty ran() means that no job has got past the gate.
    ActionResult run(const Action& action) override {
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        ran_.push_back(action);
        return {};
    }
    // The flag is checked under the lock, so this returns at once when the job started before the
    // test got here.
    void wait_started() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }
    // The gate stays open from here on: released_ is not reset, so later jobs pass through run
    // without stopping.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<Action> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
    std::vector<Action> ran_;
};

TEST(ActionWorker, SoundPressesOvertakeABusyWorker) {
    World world;
    auto held = std::make_shared<HeldFamily>();
    ActionFamilies families = built_families();
    // Replaces only the keys family. Hotkeys and media keys both go through it, so both end up in
    // the held family's record.
    families.keys = held;
    auto [jobs, job_receiver] = base::make_channel<Action>();
    auto [sounds, sound_receiver] = base::make_channel<SoundCommand>();
    world.shared->action().jobs = std::move(jobs);
    world.shared->action().sounds = std::move(sounds);
    // The thread gets its own copy of the families, but the copy points to the same held family
    // the test controls.
    std::thread worker(action_worker_thread, std::move(job_receiver), families);

    ExecutorDeckActions deck(world.shared);
    deck.run_action(action(R"({"type": "hotkey", "chords": [["Ctrl", "S"]]})"));
    // Without this wait the worker might not have picked up the hotkey yet, and the test would not
    // show sounds overtaking a job in progress.
    held->wait_started();
    deck.run_action(action(R"({"type": "media", "key": "next"})"));
    deck.run_action(action(R"({"type": "sound", "file": "horn.ogg"})"));
    deck.stop_sound("horn.ogg");
    deck.run_action(action(R"({"type": "stopSounds"})"));

    // The worker is still inside its first job; the sound thread has everything already.
    EXPECT_EQ(sound_receiver.receive(), SoundCommand(SoundCommand::Play{sound_key("horn.ogg")}));
    EXPECT_EQ(sound_receiver.receive(), SoundCommand(SoundCommand::Stop{"horn.ogg"}));
    EXPECT_EQ(sound_receiver.receive(), SoundCommand(SoundCommand::StopAll{}));
    // The hotkey is still held and the media key is queued behind it, so nothing is recorded
    // although three sound commands have already arrived.
    EXPECT_TRUE(held->ran().empty());

    // The release has to come before the join, since the worker can't see the closed channel while
    // it is stuck in its first job.
    held->release();
    world.shared->action().jobs = {};
    worker.join();
    EXPECT_EQ(held->ran(), (std::vector<Action>{action(R"({"type": "hotkey", "chords": [["Ctrl", "S"]]})"),
                                                action(R"({"type": "media", "key": "next"})")}));
}

}  // namespace
}  // namespace corvanel::actions

namespace corvanel::actions {
namespace {

TEST(StartActionThreads, WiresTheWorkerAndTheSoundThreadIntoTheSharedState) {
    testing::World world;
    // No output device, so the sound thread's answer to a sound key is a log line.
    start_action_threads(*world.shared, built_families(), std::make_shared<platform::FakeAudioSystem>());
    ExecutorDeckActions deck(world.shared);
    deck.run_action(testing::action(R"({"type": "layer", "to": "Fn"})"));
    deck.run_action(testing::action(R"({"type": "sound", "file": "bell.wav"})"));
    // Written in sorted order, "Ran" before "Sound", to match the sorted log below. The two lines
    // come from different threads, so their real order can vary.
    const std::vector<std::string> expected{R"(Ran Layer { to: "Fn" })",
                                            "Sound bell.wav on the default device: no playback device"};
    std::vector<std::string> lines;
    // Polls every 5 ms and gives up after 20 seconds. Running out of time is not an error in
    // itself; the comparison after the loop then fails and shows the lines that did arrive.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        lines = world.log();
        std::sort(lines.begin(), lines.end());
        if (lines.size() >= expected.size()) break;
    }
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace corvanel::actions
