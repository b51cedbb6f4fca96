// The real window shell under load: the page sends the program's largest forms (a profile
// holding every action kind, a full overview) a thousand times, eight at a time, and
// every one crosses the bridge both ways intact, member for member and in order, with
// replies given on the loop thread and from other threads. The web engine's inspector
// variables, set to loopback ports, open nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "dbus.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/gtk/window_gtk.h"
#include "programs/editor/ui/window_assets.h"
#include "platform/window/window_shell.h"
#include "shell_run.h"
#include "xvfb.h"

namespace corvanel::platform {
namespace {

[[maybe_unused]] const auto* const kXvfb = corvanel::testing::use_xvfb();

constexpr int kRounds = 1000;

const char* const kActionTypes[] = {
    "hotkey", "website",  "app",        "open",       "run",         "media",       "text",      "multi",  "wait",
    "click",  "scroll",   "page",       "layer",      "pageIndicator", "brightness", "profile",  "clock",  "stat",
    "counter", "audioOutput", "audioInput", "micMute", "pushToTalk", "nowPlaying", "volume",    "window", "kill",
    "clip",   "voicemeeter", "script",  "obs",        "sound",       "stopSounds",  "claudeStatus", "claudeUsage",
    "unsupported"};

// Text with what a form may hold: quotes, backslashes, line breaks, tabs, accents, an
// ellipsis, an emoji and a line separator.
std::string text(int n) {
    return fmt::format(R"(Key {} \"quoted\" back\\slash\nline\ttab é … 🎛   end)", n);
}

// A profile of ten pages of fifteen keys, every action kind among them, each action with
// members of every JSON kind and a nested step list.
std::string profile_form() {
    std::string pages;
    int n = 0;
    for (int page = 0; page < 10; ++page) {
        std::string keys;
        for (int key = 0; key < 15; ++key, ++n) {
            const char* type = kActionTypes[n % std::size(kActionTypes)];
            keys += fmt::format(
                R"({}"{}":{{"title":"{}","titleColor":"#{:06x}","fontSize":{},"showTitle":{},"icon":null,)"
                R"("action":{{"type":"{}","zeta":1,"alpha":"{}","value":{},"on":{},"list":[1,"two",null,false,{{"deep":[[{}]]}}],)"
                R"("steps":[{{"type":"wait","ms":{}}},{{"type":"text","text":"{}"}}],"empty":{{}},"none":[]}}}})",
                key == 0 ? "" : ",", key, text(n), (n * 2654435761u) & 0xFFFFFF, 8 + n % 20, n % 2 == 0 ? "true" : "false",
                type, text(n + 1), -n * 37, n % 3 == 0 ? "true" : "false", n, 50 + n, text(n + 2));
        }
        pages += fmt::format(R"({}{{"name":"Page {}","keys":{{{}}}}})", page == 0 ? "" : ",", page + 1, keys);
    }
    return fmt::format(R"({{"name":"Everything","device":"ajazz-akp153e-rev2","theme":"Dark","apps":["code","obs"],)"
                       R"("pages":[{}]}})",
                       pages);
}

// An overview with many decks, profiles and themes.
std::string overview_form() {
    std::string devices;
    for (int d = 0; d < 40; ++d) {
        std::string sizes;
        for (int k = 0; k < 18; ++k) sizes += fmt::format("{}{}", k == 0 ? "" : ",", 64 + (d + k) % 32);
        devices += fmt::format(
            R"({}{{"id":"deck-{}","name":"{}","rows":3,"cols":6,"displayOnly":[5,11,17],"buttons":[],"knobs":{},)"
            R"("holds":{},"sizes":[{}],"connected":{}}})",
            d == 0 ? "" : ",", d, text(d), d % 4, d % 2 == 0 ? "true" : "false", sizes, d % 3 == 0 ? "true" : "false");
    }
    std::string profiles;
    for (int p = 0; p < 300; ++p)
        profiles += fmt::format(R"({}{{"name":"{}","device":"deck-{}","pages":{},"shown":{}}})", p == 0 ? "" : ",",
                                text(p), p % 40, 1 + p % 9, p % 7 == 0 ? "true" : "false");
    return fmt::format(R"({{"devices":[{}],"profiles":[{}],"themes":["Dark","Light","{}"],"version":"1.5.0"}})",
                       devices, profiles, text(0));
}

// The canonical compact text of a JSON text, so two texts compare byte for byte whatever
// their writer's spacing.
std::string canonical(std::string_view json_text) {
    auto value = json::parse(json_text);
    return value ? json::to_compact(*value) : "(not JSON)";
}

// A loopback port nobody listens on at the moment.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

TEST(GtkWindowShell, CarriesTheLargestFormsIntactBothWaysAThousandTimes) {
    std::string error;
    const auto bus = testing::shell_session_bus(error);
    ASSERT_TRUE(bus) << error;
    const int inspector = free_port();
    const int http_inspector = free_port();
    ASSERT_GT(inspector, 0);
    ASSERT_GT(http_inspector, 0);
    ::setenv("WEBKIT_INSPECTOR_SERVER", fmt::format("127.0.0.1:{}", inspector).c_str(), 1);
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", http_inspector).c_str(), 1);

    auto calls = std::make_shared<ShellCallHandler>();
    auto made = make_gtk_window_shell(testing::packed_page_options(calls));
    ASSERT_TRUE(made) << made.error();
    auto shell = *made;
    EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
    EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);

    const std::string profile = profile_form();
    const std::string overview = overview_form();
    const std::string expected_profile = canonical(profile);
    const std::string expected_overview = canonical(overview);
    const std::string expected_profile_call = R"({"name":"profile","form":)" + expected_profile + "}";
    const std::string expected_overview_call = R"({"name":"overview","form":)" + expected_overview + "}";
    ASSERT_NE(expected_profile, "(not JSON)");
    ASSERT_NE(expected_overview, "(not JSON)");
    for (const char* type : kActionTypes)
        ASSERT_NE(profile.find(fmt::format(R"("type":"{}")", type)), std::string::npos) << type;

    std::atomic<int> echoes{0};
    std::atomic<int> arrived_intact{0};
    std::string done;
    bool inspectors_closed = false;
    *calls = [&](ShellCall& call) {
        if (call.name == "forms") {
            inspectors_closed = !listening(inspector) && !listening(http_inspector);
            call.reply->answer(ShellReply::json(fmt::format(R"({{"rounds":{},"forms":{{"profile":{},"overview":{}}}}})",
                                                            kRounds, profile, overview)));
            return true;
        }
        if (call.name == "echo") {
            // The bridge hands the arguments over in their canonical compact form already.
            const auto& args = call.args_json.value_or("");
            const bool is_profile = args.starts_with(R"({"name":"profile",)");
            if (args == (is_profile ? expected_profile_call : expected_overview_call)) ++arrived_intact;
            // Every other reply comes from another thread, as command results do.
            std::string body = is_profile ? profile : overview;
            if (echoes++ % 2 == 0) {
                call.reply->answer(ShellReply::json(std::move(body)));
            } else {
                std::thread([reply = std::move(call.reply), body = std::move(body)]() mutable {
                    reply->answer(ShellReply::json(std::move(body)));
                }).detach();
            }
            return true;
        }
        if (call.name == "done") {
            done = call.args_json.value_or("");
            shell->quit(0);
            return true;
        }
        return false;
    };

    shell->show_main();
    const int code = testing::run_within(*shell, std::chrono::seconds(540));
    ASSERT_EQ(code, 0) << "the page didn't report back; " << echoes.load() << " forms had arrived";

    EXPECT_EQ(canonical(done), canonical(fmt::format(R"({{"sent":{0},"intact":{0}}})", kRounds)))
        << "forms that came back to the page changed";
    EXPECT_EQ(arrived_intact.load(), kRounds) << "forms that reached the program changed";
    EXPECT_TRUE(inspectors_closed) << "an inspector listens";
}

}  // namespace
}  // namespace corvanel::platform
