// The dispatcher's promises: one answer per call whatever the body does, task commands
// served on the runtime and answered out of order, and every command of the table fed
// random and broken arguments.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/deck_commands.h"
#include "commands/task_runtime.h"
#include "editor_world.h"
#include "key_loads_clock.h"
#include "platform/base/fonts.h"
#include "platform/base/manual_clock.h"
#include "platform/base/system_stats.h"
#include "platform/desktop/windows.h"
#include "platform/process/process_control.h"
#include "platform/window/file_picker.h"
#include "render/codec.h"
#include "svg_stand_in.h"

namespace corvanel::testing {
namespace {

using commands::Command;
using commands::Runs;

TEST(EditorDispatcher, AnswersOnceWhenABodyThrows) {
    EditorWorld world;
    const commands::Dispatcher dispatcher(
        world.context,
        {Command{"boom", Runs::Inline, [](auto&, auto&) -> commands::Outcome { throw std::runtime_error("secret"); }},
         Command{"oom!", Runs::Inline, [](auto&, auto&) -> commands::Outcome { throw std::bad_alloc(); }},
         Command{"fine", Runs::Inline, [](auto&, auto&) { return commands::null_result(); }}});
    for (const char* name : {"boom", "oom!", "fine"}) {
        auto call = make_call(name, "{}", world.box);
        EXPECT_TRUE(dispatcher.dispatch(call));
    }
    const auto replies = world.box->wait_for(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(reply_text(replies[0]), "err:Something went wrong while doing boom");
    EXPECT_EQ(reply_text(replies[1]), "err:Corvanel ran out of memory while doing oom!");
    EXPECT_EQ(reply_text(replies[2]), "ok:null");
}

TEST(EditorDispatcher, TasksRunOnTheRuntimeAndAnswerWhenDone) {
    EditorWorld world;
    auto runtime = std::make_shared<commands::TaskRuntime>(2);
    world.context->spawn_task = commands::task_spawner(runtime);
    std::promise<void> release;
    auto released = release.get_future().share();
    const commands::Dispatcher dispatcher(
        world.context, {Command{"slow", Runs::Task,
                                [released](auto&, auto&) {
                                    released.wait();
                                    return commands::json_result("\"slow\"");
                                }},
                        Command{"quick", Runs::Task, [](auto&, auto&) { return commands::json_result("\"quick\""); }},
                        Command{"here", Runs::Inline, [](auto&, auto&) { return commands::json_result("\"here\""); }}});
    for (const char* name : {"slow", "quick", "here"}) {
        auto call = make_call(name, "{}", world.box);
        EXPECT_TRUE(dispatcher.dispatch(call));
        EXPECT_FALSE(call.reply) << "the call's handle moved on";
    }
    auto replies = world.box->wait_for(2);
    ASSERT_EQ(replies.size(), 2u);
    // The inline call and the quick task, in either order, while the slow one still runs.
    std::set<std::string> first_two{reply_text(replies[0]), reply_text(replies[1])};
    EXPECT_EQ(first_two, (std::set<std::string>{"ok:\"quick\"", "ok:\"here\""}));
    release.set_value();
    replies = world.box->wait_for(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(reply_text(replies[2]), "ok:\"slow\"");
}

// The key preview is drawn as a task: the loop that dispatches it never waits for an SVG
// drawing, and the task waits for it, so the preview comes with its picture. A drawing
// unavailable now gives the key without it, marked incomplete for now, never the
// out-of-memory sentence.
TEST(EditorDispatcher, AKeyPreviewWaitsForItsDrawingOnATaskNotOnTheLoop) {
    core::MainBlock main;
    main.device_models = {test_model("deck", 1, 2)};
    EditorWorld world(std::move(main));
    world.context->spawn_task = commands::task_spawner(std::make_shared<commands::TaskRuntime>(2));
    const InstalledQueue drawing(std::make_shared<StandInRasterizer>(), std::make_shared<platform::ManualClock>());
    KeyLoadsOnManualClock loads;
    const auto icon = world.dir / "icon.svg";
    write_file(icon, "<svg xmlns='http://www.w3.org/2000/svg' id='preview'/>");
    const std::string args = R"({"device":"deck","pos":0,"page":0,"pages":1,"key":{"color":"#102030","icon":")" +
                             icon.string() + R"("}})";
    const commands::Dispatcher dispatcher(world.context, commands::deck_commands());
    const auto middle = [](const platform::ShellReply& reply) {
        EXPECT_EQ(reply.form, platform::ShellReply::Form::Bytes);
        const auto png = render::decode_png(
            std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
        if (!png) return render::Rgb{};
        const std::uint8_t* p = png->pixel(36, 36);
        return render::Rgb{p[0], p[1], p[2]};
    };

    auto call = make_call("render_key", args, world.box);
    EXPECT_TRUE(dispatcher.dispatch(call));  // back at once: the drawing is still being made
    ASSERT_TRUE(drawing.drawer->wait_for_calls(1));
    EXPECT_EQ(world.box->size(), 0u);
    drawing.drawer->open(true);
    const auto drawn = world.box->wait_for(1).at(0);
    EXPECT_EQ(middle(drawn), (render::Rgb{0, 200, 0}));
    EXPECT_FALSE(drawn.for_now);

    // Without its drawing the key is incomplete for now, and the reply says so, so the page
    // asks again instead of keeping the picture.
    drawing.drawer->give(StandInRasterizer::Gives::unavailable);
    write_file(icon, "<svg xmlns='http://www.w3.org/2000/svg' id='drawn-again-later'/>");
    loads.stamps_due();
    call = make_call("render_key", args, world.box);
    EXPECT_TRUE(dispatcher.dispatch(call));
    const auto incomplete = world.box->wait_for(2).at(1);
    EXPECT_EQ(middle(incomplete), (render::Rgb{0x10, 0x20, 0x30}));
    EXPECT_TRUE(incomplete.for_now);
}

// A font catalog whose listing runs `asking` first.
class AskingFontCatalog final : public platform::FontCatalog {
public:
    explicit AskingFontCatalog(std::function<void()> asking) : asking_(std::move(asking)) {}
    std::map<std::string, std::filesystem::path> installed_fonts() const override {
        asking_();
        return {{"DejaVu Sans", "/f/d.ttf"}};
    }
    std::optional<std::filesystem::path> system_font() const override { return std::nullopt; }

private:
    std::function<void()> asking_;
};

// The commands that ask what may take its time (the program windows of an X server that
// stopped answering; the font folders of a mount that stopped answering) ask on a task,
// and the loop that dispatched the call is free meanwhile; the answer comes when what they
// asked has answered.
TEST(EditorDispatcher, CommandsThatMayWaitAskOnATaskNotOnTheLoop) {
    using namespace std::chrono_literals;
    struct Case {
        const char* command;
        // Gives the world what the command asks, which runs the second argument first.
        std::function<void(EditorWorld&, std::function<void()>)> give;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {"open_programs",
         [](EditorWorld& world, std::function<void()> asking) {
             auto windows = std::make_shared<platform::FakeWindows>();
             auto control = std::make_shared<platform::FakeProcessControl>();
             windows->add("Notes", 10, {0, 0, 10, 10});
             control->set_image(10, "/usr/bin/gedit");
             windows->on_listing(std::move(asking));
             world.shared->action().desktop.windows = windows;
             world.shared->action().desktop.control = control;
         },
         R"(ok:["gedit"])"},
        {"fonts",
         [](EditorWorld& world, std::function<void()> asking) {
             world.context->font_catalog = std::make_shared<AskingFontCatalog>(std::move(asking));
         },
         R"(ok:["DejaVu Sans"])"},
    };
    for (const auto& [command, give, reply] : cases) {
        SCOPED_TRACE(command);
        EditorWorld world;
        world.context->spawn_task = commands::task_spawner(std::make_shared<commands::TaskRuntime>(2));
        std::promise<void> asked, answered;
        auto answers = answered.get_future().share();
        give(world, [&asked, answers] {
            asked.set_value();
            answers.wait();
        });
        const commands::Dispatcher dispatcher(world.context);

        auto call = make_call(command, "{}", world.box);
        auto dispatching = std::async(std::launch::async, [&] { return dispatcher.dispatch(call); });
        ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
        const bool loop_free = dispatching.wait_for(10s) == std::future_status::ready;
        EXPECT_EQ(world.box->size(), 0u);
        answered.set_value();
        ASSERT_TRUE(loop_free) << "the loop waited for what the command asked";
        EXPECT_TRUE(dispatching.get());
        const auto replies = world.box->wait_for(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(reply_text(replies[0]), reply);
    }
}

// A file dialog holds no thread while the user looks at it: with as many dialogs open as the
// runtime has threads, a key preview is still drawn and answered; each dialog's answer
// completes its own call when it comes.
TEST(EditorDispatcher, OpenFileDialogsHoldNoTaskThread) {
    core::MainBlock main;
    main.device_models = {test_model("deck", 1, 2)};
    EditorWorld world(std::move(main));
    world.context->spawn_task = commands::task_spawner(std::make_shared<commands::TaskRuntime>(2));
    auto picker = std::make_shared<platform::FakeFilePicker>();
    picker->hold_open(true);
    world.context->picker = picker;
    const commands::Dispatcher dispatcher(world.context);
    for (const char* kind : {"sound", "folder"}) {
        auto call = make_call("pick", fmt::format(R"({{"kind":"{}"}})", kind), world.box);
        EXPECT_TRUE(dispatcher.dispatch(call));
    }
    EXPECT_EQ(picker->open_count(), 2u);
    auto preview = make_call("render_key", R"({"device":"deck","pos":0,"page":0,"pages":1,"key":{"color":"#102030"}})",
                             world.box);
    EXPECT_TRUE(dispatcher.dispatch(preview));
    const auto first = world.box->wait_for(1);
    ASSERT_EQ(first.size(), 1u) << "the preview waited for the dialogs";
    EXPECT_EQ(first[0].form, platform::ShellReply::Form::Bytes);

    EXPECT_TRUE(picker->answer_open(std::optional<std::filesystem::path>("/music/song.ogg")));
    EXPECT_TRUE(picker->answer_open(std::optional<std::filesystem::path>{}));
    const auto all = world.box->wait_for(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(reply_text(all[1]), "ok:\"/music/song.ogg\"");
    EXPECT_EQ(reply_text(all[2]), "ok:null");
}

// A file system that never answers (a pulled disk still mounted, a network block device)
// holds the drive listing's own thread and nothing else: the loop's calls return at once
// and it answers the next ones; the drives calls are answered once the file system is.
TEST(EditorDispatcher, ADriveThatNeverAnswersLeavesTheLoopAnswering) {
    EditorWorld world;
    const auto root = world.dir / "root";
    write_file(root / "proc/self/mountinfo", "40 1 8:17 / /media/stuck rw - ext4 /dev/sdb1 rw\n");
    std::promise<void> release;
    auto released = release.get_future().share();
    world.context->stats = std::make_shared<platform::LinuxSystemStats>(
        root, [released](const std::filesystem::path&) -> std::optional<platform::SpaceFigures> {
            released.wait();  // statvfs on a dead mount
            return platform::SpaceFigures{7, 8};
        });
    const commands::Dispatcher dispatcher(world.context);
    auto loop = std::async(std::launch::async, [&] {
        for (const char* name : {"drives", "drives", "fonts"}) {
            auto call = make_call(name, "{}", world.box);
            EXPECT_TRUE(dispatcher.dispatch(call));
        }
    });
    const bool answering = loop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answering) << "the loop waited on the file system";
    if (answering) {
        const auto replies = world.box->wait_for(1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(reply_text(replies[0]), "ok:[]");  // fonts
    }
    release.set_value();
    loop.wait();
    const auto replies = world.box->wait_for(3);
    std::multiset<std::string> got;
    for (const auto& reply : replies) got.insert(reply_text(reply));
    const std::string drive = R"(ok:[{"letter":"/media/stuck","name":"","free":7,"total":8}])";
    EXPECT_EQ(got, (std::multiset<std::string>{"ok:[]", drive, drive}));
}

TEST(EditorDispatcher, ATaskThatNeverRunsStillGetsItsCallAnswered) {
    EditorWorld world;
    world.context->spawn_task = [](std::function<void()>) {};  // a runtime that is gone
    const commands::Dispatcher dispatcher(
        world.context, {Command{"lost", Runs::Task, [](auto&, auto&) { return commands::null_result(); }}});
    auto call = make_call("lost", "{}", world.box);
    EXPECT_TRUE(dispatcher.dispatch(call));
    EXPECT_EQ(reply_text(world.box->wait_for(1).at(0)), "err:dropped");
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// When the window's handler is gone while a task still runs, the task holds the last
// reference to the context and so to the runtime: the runtime ends on its own pool thread.
TEST(EditorDispatcher, ARuntimeLetGoByItsLastTaskWindsDownCleanly) {
    EditorWorld world;
    const auto threads_before = thread_count();
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        auto context = std::make_shared<commands::EditorContext>();
        context->shared = world.shared;
        context->spawn_task = commands::task_spawner(std::make_shared<commands::TaskRuntime>(1));
        const commands::Dispatcher dispatcher(context, {Command{"last", Runs::Task, [released](auto&, auto&) {
                                                                  released.wait();
                                                                  return commands::null_result();
                                                              }}});
        auto call = make_call("last", "{}", world.box);
        EXPECT_TRUE(dispatcher.dispatch(call));
    }
    release.set_value();
    EXPECT_EQ(reply_text(world.box->wait_for(1).at(0)), "ok:null");
    // The pool's thread ends and nothing is left behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LE(thread_count(), threads_before);
}

// Random JSON of every shape, with the argument names the commands read.
class RandomArgs {
public:
    explicit RandomArgs(std::uint32_t seed) : rng_(seed) {}

    std::string object() {
        std::string out = "{";
        const int members = pick(6);
        for (int i = 0; i < members; ++i) {
            if (i) out += ",";
            out += "\"" + std::string(kKeys[pick(std::size(kKeys))]) + "\":" + value(0);
        }
        return out + "}";
    }
    // Any text: a whole object, one cut short, or something else entirely.
    std::string text() {
        auto whole = object();
        switch (pick(4)) {
            case 0: return whole.substr(0, pick(static_cast<int>(whole.size()) + 1));
            case 1: return value(0);
            default: return whole;
        }
    }
    // A call that would succeed, whole, cut short, or with one member given again with a
    // random value (the later one counts).
    std::string around(std::string_view good) {
        switch (pick(4)) {
            case 0: return std::string(good);
            case 1: return std::string(good.substr(0, pick(good.size() + 1)));
            default:
                return std::string(good.substr(0, good.size() - 1)) + ",\"" + kKeys[pick(std::size(kKeys))] +
                       "\":" + value(0) + "}";
        }
    }
    int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }

private:
    // The argument names of every command but the OBS connection ones (whose password goes
    // to the desktop's secret store), and names the records inside read.
    static constexpr const char* kKeys[] = {
        "name", "oldName", "profile", "level",    "on",      "action", "pack",     "folder", "device",
        "type", "pages",   "keys",    "ms",       "theme",   "setup",  "template", "id",     "kind",
        "key",  "pos",     "page",    "capture",  "picture", "deck",   "rotate",   "mirror", "keyOrder"};
    // Records that get past the readers, so that the bodies run too.
    static constexpr const char* kRecords[] = {
        R"({"type":"wait","ms":3})",
        R"({"name":"Sea","background":"#102030","icon":"#ffffff","text":"#FFFFFF","titleSize":100})",
        R"({"deck":[768,4097],"name":"n","template":"mirabox-n3-v3","rotate":90,"mirror":"x","keyOrder":[1,2]})",
        R"({"title":"t","action":{"type":"clock"}})",
        R"({"name":"P","device":"mirabox-n3-v3","pages":[{"name":"Main"}]})",
    };
    std::string value(int depth) {
        switch (pick(depth > 3 ? 7 : 10)) {
            case 0: return "null";
            case 1: return pick(2) ? "true" : "false";
            case 2: return std::to_string(static_cast<int>(pick(600)) - 100);
            case 3: return "1e999";
            case 4: return "\"" + std::string(kKeys[pick(std::size(kKeys))]) + "\"";
            case 5: return R"("/no/such/place")";
            case 6: return kRecords[pick(std::size(kRecords))];
            case 7: return "[" + value(depth + 1) + "," + value(depth + 1) + "]";
            default: return object_at(depth + 1);
        }
    }
    std::string object_at(int depth) {
        std::string out = "{";
        const int members = pick(5);
        for (int i = 0; i < members; ++i) {
            if (i) out += ",";
            out += "\"" + std::string(kKeys[pick(std::size(kKeys))]) + "\":" + value(depth);
        }
        return out + "}";
    }
    std::mt19937 rng_;
};

// Arguments that reach the bodies of the commands with records and several members.
const std::map<std::string_view, std::string_view> kGoodArgs = {
    {"save_profile", R"({"oldName":null,"profile":{"name":"P","device":"deck-a","pages":[{"name":"Main"}]}})"},
    {"delete_profile", R"({"name":"P"})"},
    {"show_on_deck", R"({"device":"deck-a","name":"P"})"},
    {"render_key", R"({"device":"deck-a","pos":3,"key":{"title":"t"},"page":0,"pages":1,"pack":null,"picture":null})"},
    {"save_theme", R"({"oldName":null,"theme":{"name":"Sea","background":"#102030","icon":"#ffffff","text":"#FFFFFF"}})"},
    {"delete_theme", R"({"name":"Sea"})"},
    {"save_deck_setup",
     R"({"setup":{"deck":[768,4097],"name":"n","template":"mirabox-n3-v3","rotate":90,"mirror":"x","keyOrder":[1]}})"},
    {"forget_deck_setup", R"({"id":"custom-0300-1001"})"},
    {"deck_test", R"({"device":"deck-a"})"},
    {"pick", R"({"kind":"icon"})"},
};

TEST(EditorDispatcher, EveryCommandAnswersRandomArgumentsOnce) {
    core::MainBlock main;
    main.device_models = {test_model("deck-a", 2, 3)};
    EditorWorld world(std::move(main));
    world.context->spawn_task = commands::task_spawner(std::make_shared<commands::TaskRuntime>(2));
    const commands::Dispatcher dispatcher(world.context);
    RandomArgs random(20261213);
    std::size_t calls = 0;
    for (const auto& command : dispatcher.table()) {
        for (int i = 0; i < 60; ++i) {
            std::optional<std::string> args;
            if (i % 20 != 0) {
                const auto good = kGoodArgs.find(command.name);
                args = good != kGoodArgs.end() && i % 2 ? random.around(good->second) : random.text();
            }
            auto call = make_call(std::string(command.name), args, world.box);
            ASSERT_TRUE(dispatcher.dispatch(call)) << command.name;
            ++calls;
        }
    }
    const auto replies = world.box->wait_for(calls);
    EXPECT_EQ(replies.size(), calls);
    for (const auto& reply : replies) EXPECT_NE(reply_text(reply), "err:dropped");
}

}  // namespace
}  // namespace corvanel::testing
