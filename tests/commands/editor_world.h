#pragma once

// An editor context over a temporary data folder, with recorded events and replies.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/recorder.h"
#include "commands/dispatcher.h"
#include "commands/events.h"
#include "core/shared.h"
#include "files_written.h"
#include "devices/device_def.h"
#include "platform/desktop/color_scheme.h"
#include "platform/base/environment.h"
#include "platform/desktop/input_watch.h"
#include "render/icons/theme_list.h"
#include "temp_dir.h"

namespace corvanel::testing {

class RecordedEvents final : public platform::ShellEvents {
public:
    void emit(const std::string& event, const std::string& payload_json) override {
        std::lock_guard lock(mutex_);
        list_.emplace_back(event, payload_json);
    }
    std::vector<std::pair<std::string, std::string>> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }
    std::size_t count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [name, payload] : list_) n += name == event ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> list_;
};

// Every reply of the calls made through it, in the order they came.
class ReplyBox {
public:
    void add(platform::ShellReply reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
        changed_.notify_all();
    }
    // Waits (at most 10 s) until `n` replies came; gives them.
    std::vector<platform::ShellReply> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.size() >= n; });
        return replies_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::ShellReply> replies_;
};

// A reply handle that records its answer and counts a second answer as a fault. Dropped
// unanswered, it answers "dropped" as the shell does.
class BoxReply final : public platform::ShellReplyHandle {
public:
    explicit BoxReply(std::shared_ptr<ReplyBox> box) : box_(std::move(box)) {}
    ~BoxReply() override {
        if (!answered_) box_->add(platform::ShellReply::error("dropped"));
    }
    void answer(platform::ShellReply reply) override {
        EXPECT_FALSE(answered_) << "a call was answered twice";
        answered_ = true;
        box_->add(std::move(reply));
    }

private:
    std::shared_ptr<ReplyBox> box_;
    bool answered_ = false;
};

inline platform::ShellCall make_call(std::string name, std::optional<std::string> args, std::shared_ptr<ReplyBox> box) {
    return platform::ShellCall{std::move(name), std::move(args), std::make_unique<BoxReply>(std::move(box))};
}

// A reply as one text for comparing: "ok:{json}", "err:{sentence}" or "png:{size}".
inline std::string reply_text(const platform::ShellReply& reply) {
    switch (reply.form) {
        case platform::ShellReply::Form::Json: return "ok:" + reply.body;
        case platform::ShellReply::Form::Error: return "err:" + reply.body;
        case platform::ShellReply::Form::Bytes: return "png:" + std::to_string(reply.body.size());
    }
    return "?";
}

class FakeUpdates final : public commands::UpdateLink {
public:
    void install_or_check_update() override { ++installs; }
    std::optional<std::string> pending_update_version() override { return pending; }
    int installs = 0;
    std::optional<std::string> pending;
};

class FakeImports final : public commands::ImportSources {
public:
    bool stream_dock_found() override { return stream_dock; }
    bool elgato_found() override { return elgato; }
    bool stream_dock = false;
    bool elgato = false;
};

// A small deck model: `rows` × `cols` keys of `side` pixels.
inline devices::SharedDeviceDef test_model(std::string id, std::uint64_t rows, std::uint64_t cols,
                                           std::uint64_t side = 72) {
    auto model = std::make_shared<devices::DeviceDef>();
    model->id = std::move(id);
    model->name = "Deck " + model->id;
    model->protocol = 3;
    model->layout = {rows, cols};
    model->image.size = {side, side};
    return model;
}

inline profiles::Profile test_profile(std::string name, std::string device, std::string file) {
    profiles::Profile p;
    p.name = std::move(name);
    p.device = std::move(device);
    p.pages.push_back(profiles::Page{});
    p.pages.back().name = "Main";
    p.file = std::move(file);
    return p;
}

struct EditorWorld {
    TempDir dir{"corvanel-editor"};
    std::filesystem::path data = dir / "data";
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    std::shared_ptr<platform::SettableColorScheme> scheme = std::make_shared<platform::SettableColorScheme>();
    std::shared_ptr<icons::ThemeList> themes = std::make_shared<icons::ThemeList>(scheme);
    std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
    std::shared_ptr<FakeImports> imports = std::make_shared<FakeImports>();
    std::shared_ptr<platform::FakeEnvironment> environment = std::make_shared<platform::FakeEnvironment>();
    std::shared_ptr<platform::ScriptedInputWatch> watch = std::make_shared<platform::ScriptedInputWatch>();
    std::shared_ptr<core::Shared> shared;
    std::shared_ptr<commands::EditorContext> context;
    std::shared_ptr<ReplyBox> box = std::make_shared<ReplyBox>();

    // `files`: the writer of the program's files; none: the process's own.
    explicit EditorWorld(core::MainBlock main = {}, std::shared_ptr<platform::FileWriter> files = {}) {
        std::filesystem::create_directories(data / "profiles");
        environment->set("CLAUDE_CONFIG_DIR", (dir / "claude-config").string());
        shared = std::make_shared<core::Shared>(core::SharedPaths::in(data), core::SharedSignals{}, std::move(main),
                                                std::make_shared<commands::EditorChangeOutlet>(events),
                                                std::move(files));
        shared->action().desktop.watch = watch;
        context = std::make_shared<commands::EditorContext>();
        context->shared = shared;
        context->events = events;
        context->environment = environment;
        context->themes = themes;
        context->updates = updates;
        context->imports = imports;
    }

    // A recording is the process's own: none outlives the world that started it. The
    // recorder's thread is done with what this world asked of it first.
    ~EditorWorld() {
        std::promise<void> done;
        commands::on_recorder_thread([&] { done.set_value(); });
        done.get_future().wait();
        (void)actions::stop_recording();
    }

    // Waits (at most 10 s) until "record-stopped" went to the page `times` times.
    bool stopped_told(std::size_t times) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (events->count("record-stopped") < times) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return events->count("record-stopped") == times;
    }

    // Runs one call through the whole table and gives its one reply as text; "unknown"
    // when the dispatcher doesn't know the name.
    std::string call(std::string name, std::optional<std::string> args = "{}") {
        const commands::Dispatcher dispatcher(context);
        const auto before = box->size();
        auto c = make_call(std::move(name), std::move(args), box);
        if (!dispatcher.dispatch(c)) return "unknown";
        const auto replies = box->wait_for(before + 1);
        EXPECT_EQ(replies.size(), before + 1);
        // What the command asked the file writer is on the disk by the time the test looks.
        EXPECT_TRUE(files_written(*shared));
        return replies.size() > before ? reply_text(replies[before]) : "none";
    }

    std::string read(const std::filesystem::path& relative) const { return read_file(data / relative); }
};

}  // namespace corvanel::testing
