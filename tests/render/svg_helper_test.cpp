// SVG documents drawn by the helper program corvanel-svg through the client the resident
// program installs: the same pictures as the drawing in this process, and a helper that
// dies, hangs, starts slowly or not at all, goes quiet or is sent a malformed frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/helper_process.h"
#include "render/compose.h"
#include "render/key_loads.h"
#include "render/key_look.h"
#include "render/picture_cache.h"
#include "render/picture_file.h"
#include "render/raster_cache.h"
#include "render/svg/svg.h"
#include "render/svg_helper_client.h"
#include "render/svg_wire.h"
#include "temp_dir.h"

extern char** environ;

namespace corvanel::render {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string three_bands =
    "<svg xmlns='http://www.w3.org/2000/svg' width='30' height='20'>"
    "<rect width='10' height='20' fill='#ff0000'/><rect x='10' width='10' height='20' fill='#00ff00' "
    "opacity='0.5'/><rect x='20' width='10' height='20' fill='#0000ff'/></svg>";
const std::string soft_circle =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'><defs><linearGradient id='g'>"
    "<stop offset='0' stop-color='#3d7bd9'/><stop offset='1' stop-color='#2fa37a' stop-opacity='0.3'/>"
    "</linearGradient></defs><circle cx='12' cy='12' r='9.5' fill='url(#g)' stroke='#fff' "
    "stroke-width='1.3'/></svg>";
const std::string not_svg = "<html xmlns='http://www.w3.org/1999/xhtml'/>";
// Thirty blurs of a large box: seconds of drawing at 1000 × 1000.
std::string slow_document() {
    std::string filter;
    for (int i = 0; i < 30; ++i) filter += "<feGaussianBlur stdDeviation='5'/>";
    return "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='100'><filter id='f'>" + filter +
           "</filter><rect width='100' height='100' fill='red' filter='url(#f)'/></svg>";
}

struct Unavailable {};

struct Helper {
    explicit Helper(std::chrono::milliseconds deadline = 5s, std::chrono::milliseconds idle_after = 10s,
                    std::filesystem::path program = CORVANEL_SVG_HELPER,
                    std::chrono::milliseconds start_deadline = 5s, std::chrono::milliseconds start_retry_after = 0s) {
        platform::HelperLinkOptions options;
        options.program = std::move(program);
        options.deadline = deadline;
        options.start_deadline = start_deadline;
        options.start_retry_after = start_retry_after;
        options.idle_after = idle_after;
        link = std::make_shared<platform::ProcessHelperLink>(options);
        client = std::make_unique<SvgHelperClient>(link);
    }
    // The picture or none; throws `Unavailable` when the drawing is unavailable now.
    std::optional<Image> draw(const std::string& doc, std::uint32_t w, std::uint32_t h,
                              SvgPlacement placement = SvgPlacement::fit) {
        auto drawing = client->rasterize(bytes_of(doc), w, h, placement);
        if (drawing.for_now()) throw Unavailable();
        return std::move(drawing.picture);
    }
    std::shared_ptr<platform::ProcessHelperLink> link;
    std::unique_ptr<SvgHelperClient> client;
};

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The helper's ready frame, and a shell line that writes it.
std::string ready_frame() {
    const auto id = platform::helper_build_id();
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(std::uint64_t{id.size()} >> (8 * i)));
    return out + std::string(id);
}
std::string print_ready() {
    std::string octal;
    for (const char c : ready_frame()) {
        const auto byte = static_cast<unsigned char>(c);
        octal += "\\" + std::to_string(byte / 64) + std::to_string(byte / 8 % 8) + std::to_string(byte % 8);
    }
    return "printf '" + octal + "'\n";
}

// A stand-in helper: a shell script that runs `body`.
std::filesystem::path stand_in(const corvanel::testing::TempDir& folder, const std::string& name,
                               const std::string& body) {
    const auto script = folder / name;
    corvanel::testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// The real helper behind a script that fails its start (ends before it is ready) whenever
// the file `fail` is there, taking the file away.
std::filesystem::path flaky_helper(const corvanel::testing::TempDir& folder) {
    return stand_in(folder, "flaky-svg",
                    "if [ -e '" + (folder / "fail").string() + "' ]; then rm '" + (folder / "fail").string() +
                        "'; exit 1; fi\nexec '" CORVANEL_SVG_HELPER "' \"$@\"");
}

// The helper's open descriptors, by number, with what each one is.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> out;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        out[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), error).string();
    }
    return out;
}

TEST(SvgHelper, DrawsTheSamePicturesAsThisProcess) {
    // A descriptor that this process would hand to any program it starts.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    Helper helper;
    ASSERT_TRUE(helper.draw(three_bands, 30, 20));
    const auto open = descriptors_of(*helper.link->helper_pid());
    ::close(inheritable);
    ASSERT_EQ(open.size(), 3u) << "only its input, output and error";
    EXPECT_TRUE(open.at(0).starts_with("pipe:"));
    EXPECT_TRUE(open.at(1).starts_with("pipe:"));
    EXPECT_EQ(open.at(2), "/dev/null");
    // A process group of its own: a terminal's Ctrl+C meant for this program passes it by.
    EXPECT_EQ(::getpgid(*helper.link->helper_pid()), *helper.link->helper_pid());

    const struct {
        const std::string* doc;
        std::uint32_t w, h;
    } cases[] = {
        {&three_bands, 30, 20}, {&three_bands, 17, 41}, {&soft_circle, 96, 96},
        {&soft_circle, 72, 40}, {&not_svg, 20, 20},     {&three_bands, 0, 20},
    };
    for (const auto& c : cases) {
        for (const auto placement : {SvgPlacement::fit, SvgPlacement::cover}) {
            const auto here = render_svg(bytes_of(*c.doc), c.w, c.h, placement);
            const auto there = helper.draw(*c.doc, c.w, c.h, placement);
            ASSERT_EQ(here.has_value(), there.has_value()) << c.w << "x" << c.h;
            if (here) {
                EXPECT_TRUE(*here == *there) << c.w << "x" << c.h << " placement " << int(placement);
            }
        }
    }
    // Several threads at once are answered one at a time, each with its own picture.
    std::vector<std::future<bool>> drawn;
    for (int i = 0; i < 6; ++i) {
        drawn.push_back(std::async(std::launch::async, [&helper, i] {
            const auto side = static_cast<std::uint32_t>(20 + i);
            const auto there = helper.draw(soft_circle, side, side);
            return there && *there == *render_svg_fit(bytes_of(soft_circle), side, side);
        }));
    }
    for (auto& one : drawn) EXPECT_TRUE(one.get());
}

TEST(SvgHelper, AHelperKilledMidRequestIsAFailureForNowAndTheNextRequestStartsAnother) {
    Helper helper(60s);
    auto slow = std::async(std::launch::async, [&] { return helper.draw(slow_document(), 1000, 1000); });
    std::optional<pid_t> pid;
    for (int i = 0; i < 500 && !pid; ++i) {
        std::this_thread::sleep_for(10ms);
        pid = helper.link->helper_pid();
    }
    ASSERT_TRUE(pid);
    std::this_thread::sleep_for(100ms);
    ::kill(*pid, SIGKILL);
    EXPECT_THROW(slow.get(), Unavailable);

    const auto again = helper.draw(three_bands, 30, 20);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *render_svg_fit(bytes_of(three_bands), 30, 20));
    ASSERT_TRUE(helper.link->helper_pid());
    EXPECT_NE(*helper.link->helper_pid(), *pid);
}

TEST(SvgHelper, AHelperPastTheDeadlineIsKilledAndTheDocumentGivesNoPicture) {
    Helper helper(1s);
    // Started and warm (a slow start on a busy machine is tried again).
    bool warm = false;
    for (int i = 0; i < 5 && !warm; ++i) warm = helper.draw(three_bands, 30, 20).has_value();
    ASSERT_TRUE(warm);
    const pid_t first = *helper.link->helper_pid();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(helper.draw(slow_document(), 1500, 1500));  // none, not a failure for now
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_FALSE(helper.link->helper_pid());
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(helper.draw(three_bands, 30, 20));
}

TEST(SvgHelper, AQuietHelperEndsAfterItsIdleTime) {
    Helper helper(5s, 200ms);
    EXPECT_FALSE(helper.link->helper_pid());  // nothing started before the first request
    ASSERT_TRUE(helper.draw(three_bands, 30, 20));
    const auto pid = helper.link->helper_pid();
    ASSERT_TRUE(pid);
    for (int i = 0; i < 500 && helper.link->helper_pid(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(helper.link->helper_pid());
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_TRUE(helper.draw(three_bands, 30, 20));  // and comes back when needed
}

// A drawing asked for while no helper runs must wait for its start; a warm-up starts one in the
// background. Warm-ups while one runs leave it as it is: it still ends after its quiet while.
TEST(SvgHelper, AWarmUpStartsAHelperThatIsntRunningAndKeepsNoneFromEndingWhenQuiet) {
    Helper helper(5s, 300ms);
    EXPECT_EQ(helper.client->state(), SvgDrawerState::starting);
    helper.client->warm_up();
    std::optional<pid_t> first;
    for (int i = 0; i < 2000 && !(first = helper.link->helper_pid()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(first);
    for (int i = 0; i < 2000 && helper.client->state() != SvgDrawerState::ready; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(helper.client->state(), SvgDrawerState::ready);
    // Warmed up every 20 ms, longer than its quiet while, it ends all the same.
    for (int i = 0; i < 250 && !process_gone(*first); ++i) {
        helper.client->warm_up();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(process_gone(*first));
}

TEST(SvgHelper, AHelperStillThereASecondAfterItsInputClosedIsKilled) {
    corvanel::testing::TempDir folder;
    // Says it is ready, answers "no picture" and then holds its output open, deaf to its input.
    const auto deaf = stand_in(folder, "deaf-svg",
                               print_ready() + "printf '\\001\\000\\000\\000\\000\\000\\000\\000\\000'\nexec sleep 30");
    Helper helper(5s, 50ms, deaf);
    EXPECT_FALSE(helper.draw(three_bands, 30, 20));
    const auto pid = helper.link->helper_pid();
    ASSERT_TRUE(pid);
    const auto answered = std::chrono::steady_clock::now();
    for (int i = 0; i < 500 && helper.link->helper_pid(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(helper.link->helper_pid());
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 1600ms);
}

TEST(SvgHelper, StartingIsTimedApartFromDrawing) {
    corvanel::testing::TempDir folder;
    // Loading its libraries takes the helper 1.2 seconds here.
    const auto slow_start = stand_in(folder, "slow-svg", "sleep 1.2\nexec '" CORVANEL_SVG_HELPER "' \"$@\"");
    Helper patient(1s, 10s, slow_start);
    const auto drawn = patient.draw(three_bands, 30, 20);
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(*drawn == *render_svg_fit(bytes_of(three_bands), 30, 20));

    // A start-up past its own bound is a failure for now, and soon over.
    Helper hasty(5s, 10s, slow_start, 300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(hasty.draw(three_bands, 30, 20), Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(hasty.link->helper_pid());

    // After a start that wasn't ready in time, requests are refused at once for a while
    // instead of each waiting out another start.
    Helper refused(5s, 10s, slow_start, 300ms, 60s);
    EXPECT_THROW(refused.draw(three_bands, 30, 20), Unavailable);
    EXPECT_EQ(refused.client->state(), SvgDrawerState::held_back);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_THROW(refused.draw(three_bands, 30, 20), Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 250ms);
    EXPECT_FALSE(refused.link->helper_pid());
}

// A helper that takes the whole request and then ends by itself or crashes did so because of
// the document: no picture, kept as such. One ended by a signal from outside may do better
// next time: a failure for now.
TEST(SvgHelper, AHelperThatCrashesOnADocumentGivesNoPicture) {
    corvanel::testing::TempDir folder;
    // The request's frame: its length, then the placement, the box and the document.
    const auto request_bytes = std::to_string(8 + 9 + three_bands.size());
    struct Case {
        std::string name;
        std::string end;  // what the stand-in does once it has the whole request
        bool no_picture;  // else a failure for now
    };
    const std::vector<Case> cases{
        {"segfault", "kill -SEGV $$", true},
        {"abort", "kill -ABRT $$", true},
        {"exits", "exit 3", true},
        {"terminated", "kill -TERM $$", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = stand_in(folder, "ends-" + c.name,
                                      print_ready() + "head -c " + request_bytes + " >/dev/null\n" + c.end);
        Helper helper(5s, 10s, program);
        if (c.no_picture) {
            EXPECT_FALSE(helper.draw(three_bands, 30, 20));
        } else {
            EXPECT_THROW(helper.draw(three_bands, 30, 20), Unavailable);
        }
        EXPECT_FALSE(helper.link->helper_pid());
    }
}

TEST(SvgHelper, AHelperThatCantStartIsAFailureForNowAndTheNextRequestDraws) {
    corvanel::testing::TempDir folder;
    Helper missing(5s, 10s, folder / "no-such-helper");
    EXPECT_THROW(missing.draw(three_bands, 30, 20), Unavailable);

    const auto flaky = flaky_helper(folder);
    corvanel::testing::write_file(folder / "fail", "");
    Helper helper(5s, 10s, flaky);
    EXPECT_THROW(helper.draw(three_bands, 30, 20), Unavailable);
    const auto again = helper.draw(three_bands, 30, 20);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *render_svg_fit(bytes_of(three_bands), 30, 20));
}

// While it lives, the program draws its SVG documents through `client`. What is drawn for a key
// load (a program's icon) starts a helper of the test build first, which on a busy machine takes
// longer than a load may before its place counts as stuck: here no load does.
struct Installed {
    explicit Installed(std::shared_ptr<SvgRasterizer> client) {
        install_svg_rasterizer(std::move(client));
        KeyLoads::Settings loads;
        loads.stuck_after = std::chrono::minutes(1);
        install_key_loads(std::make_shared<KeyLoads>(std::move(loads)));
    }
    ~Installed() {
        install_key_loads(nullptr);
        install_svg_rasterizer(in_process_svg_rasterizer());
    }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

TEST(SvgHelper, NoCacheKeepsADrawingThatFailedForNow) {
    corvanel::testing::TempDir folder;
    const std::string red = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
                            "<rect width='10' height='10' fill='#ff0000'/></svg>";
    corvanel::testing::write_file(folder / "red.svg", red);
    Helper helper(5s, 10s, flaky_helper(folder));
    const Installed installed(std::shared_ptr<SvgRasterizer>(helper.client.get(), [](SvgRasterizer*) {}));
    // Each time, the running helper is ended and the next one fails its start.
    const auto fail_next_start = [&] {
        corvanel::testing::write_file(folder / "fail", "");
        if (const auto pid = helper.link->helper_pid()) {
            ::kill(*pid, SIGKILL);
            siginfo_t info{};  // ended, left for the link to reap
            ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT);
        }
    };
    const auto red_middle = [](const Image& picture) {
        const std::uint8_t* p = picture.pixel(picture.width() / 2, picture.height() / 2);
        return p[0] == 255 && p[1] == 0 && p[2] == 0;
    };

    fail_next_start();
    EXPECT_TRUE(svg_raster_cache().raster(red, 40, 40).for_now);
    const auto raster = svg_raster_cache().raster(red, 40, 40);
    ASSERT_TRUE(raster.image);
    EXPECT_FALSE(raster.for_now);
    EXPECT_TRUE(red_middle(*raster.image));

    profiles::Key key;
    key.icon = "red.svg";
    key.color = "#102030";
    fail_next_start();
    EXPECT_FALSE(red_middle(compose_key_image(nullptr, folder.path(), key, 72, 72, false, {}, {})));
    EXPECT_TRUE(red_middle(compose_key_image(nullptr, folder.path(), key, 72, 72, false, {}, {})));

    fail_next_start();
    EXPECT_FALSE(cached_picture(folder.path(), "red.svg", 1, 1, 0, 72));
    const auto tile = cached_picture(folder.path(), "red.svg", 1, 1, 0, 72);
    ASSERT_TRUE(tile);
    EXPECT_TRUE(red_middle(*tile));

    AppIconCache icons([&](std::string_view) { return load_picture_file(folder / "red.svg", 32, 32); });
    fail_next_start();
    EXPECT_FALSE(icons.icon("red"));
    const auto icon = icons.icon("red");
    ASSERT_TRUE(icon);
    EXPECT_TRUE(red_middle(*icon));
}

// The helper started by hand with pipes, as the link starts it.
struct Started {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

Started start_helper(const std::string& parent_argument) {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    EXPECT_EQ(::pipe2(in.data(), O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = CORVANEL_SVG_HELPER;
    std::string argument = parent_argument;
    char* argv[] = {program.data(), argument.data(), nullptr};
    Started started;
    EXPECT_EQ(::posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    started.input = in[1];
    started.output = out[0];
    return started;
}

std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body, std::uint64_t length) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> request_body(std::uint8_t placement, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> body{placement};
    for (std::uint32_t v : {w, h}) {
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    body.insert(body.end(), three_bands.begin(), three_bands.end());
    return body;
}

TEST(SvgHelper, EndsWithoutACrashOnAMalformedFrame) {
    const auto good = request_body(0, 30, 20);
    const std::string ours = "--parent=" + std::to_string(::getpid());
    const struct {
        const char* what;
        std::string parent;
        std::vector<std::uint8_t> input;
        int code;
    } cases[] = {
        {"input closed at once", ours, {}, 0},
        {"a length far past the cap", ours, frame({}, std::uint64_t{1} << 62), 2},
        {"a length just past the cap", ours, frame({}, max_svg_request_bytes + 1), 2},
        {"input closed inside the length", ours, {1, 2, 3}, 2},
        {"input closed inside the body", ours, frame(good, good.size() + 1), 2},
        {"a placement that doesn't exist", ours, frame(request_body(2, 30, 20), good.size()), 2},
        {"an empty box", ours, frame(request_body(0, 0, 20), good.size()), 2},
        {"a box wider than any canvas", ours, frame(request_body(1, max_svg_canvas_width + 1, 1), good.size()), 2},
        {"a body shorter than its header", ours, frame({0, 1, 0}, 3), 2},
        {"a parent that isn't its own", "--parent=1", frame(good, good.size()), 1},
        {"no parent named", "--parent=x", frame(good, good.size()), 1},
    };
    ::signal(SIGPIPE, SIG_IGN);  // a helper may be gone before all of its input is written
    for (const auto& c : cases) {
        const Started helper = start_helper(c.parent);
        (void)::write(helper.input, c.input.data(), c.input.size());
        ::close(helper.input);
        std::array<char, 64> rest{};
        if (c.parent == ours) {
            // A helper of ours says it is ready (its build's id) before it reads anything.
            const auto ready = ready_frame();
            std::size_t got = 0;
            while (got < ready.size()) {
                const ssize_t n = ::read(helper.output, rest.data() + got, ready.size() - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            EXPECT_EQ(std::string(rest.data(), got), ready) << c.what;
        }
        EXPECT_EQ(::read(helper.output, rest.data(), rest.size()), 0) << c.what << ": it answered";
        ::close(helper.output);
        int status = 0;
        ASSERT_EQ(::waitpid(helper.pid, &status, 0), helper.pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.what;
    }
}

TEST(SvgWire, AnswersOfAnotherSizeOrShapeAreMalformed) {
    const Image picture(3, 2, Image::rgba, std::vector<std::uint8_t>(24, 7));
    const auto good = encode_svg_answer(picture.clone());
    const auto decode = [](std::vector<std::uint8_t> body, std::uint32_t w, std::uint32_t h) {
        return decode_svg_answer(std::move(body), w, h);
    };
    ASSERT_TRUE(decode(good, 3, 2));
    EXPECT_TRUE(**decode(good, 3, 2) == picture);
    const auto none = encode_svg_answer(std::nullopt);
    ASSERT_TRUE(decode(none, 3, 2));
    EXPECT_FALSE(*decode(none, 3, 2));

    auto cut = good;
    cut.pop_back();
    auto longer = good;
    longer.push_back(0);
    auto status = good;
    status[0] = 2;
    const std::vector<std::vector<std::uint8_t>> malformed{{}, cut, longer, status, {0, 0}, {1}};
    for (const auto& answer : malformed) EXPECT_FALSE(decode(answer, 3, 2)) << answer.size();
    EXPECT_FALSE(decode(good, 2, 3));  // another box
}

}  // namespace
}  // namespace corvanel::render
