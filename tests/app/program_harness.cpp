/*
 * Runs the tested program as a child with a home, session bus and simulated decks of its own, and
 * judges it from outside by its wait status, its files and /proc. The child's end is collected in
 * `running`, which `wait` and `exit_code` poll through `eventually`; from then on `status_` stands
 * in for `pid_`. A deck is judged by feeding its capture file to a new FakeDeck and by decoding
 * its picture file, so the checks for a dark deck belong after the program has ended. A file that
 * can't be read yet gives an empty result, which lets a test poll for it.
 */
#include "program_harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "devices/device_models.h"
#include "devices/sim/capture.h"
#include "platform/process/spawn_setup.h"
#include "render/codec.h"

extern char** environ;

namespace corvanel::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock, so it gets one try even with a limit of zero, and a
    // last one after the sleep that crosses the deadline. A `done` that blocks isn't cut short.
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<std::uint8_t> file_bytes(const fs::path& file) {
    const auto text = file_text(file);
    return {text.begin(), text.end()};
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

fs::path log_file(const fs::path& home) { return home / ".local/state/Corvanel/logs/corvanel.log"; }

std::string log_tail(const fs::path& home, std::size_t lines) {
    const auto log = file_text(log_file(home));
    std::size_t start = log.size();
    for (std::size_t seen = 0; start > 0 && seen <= lines;) {
        --start;
        if (log[start] == '\n' && start + 1 < log.size()) ++seen;
    }
    return log.substr(start == 0 ? 0 : start + 1);
}

Program::Program(const fs::path& program, const fs::path& home, const std::string& bus,
                 const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<std::string> env;
    const auto replaced = [&](const std::string& entry) {
        return std::any_of(environment.begin(), environment.end(), [&](const std::string& own) {
            // The compared prefix includes the '=', so "PATH=x" doesn't drop "PATHEXT=y". An entry
            // must have its '=': without one, npos + 1 wraps to 0 and the empty prefix matches
            // every variable.
            return entry.starts_with(own.substr(0, own.find('=') + 1));
        });
    };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Dropped whole, so that the tester's own folders, bus and CORVANEL_ settings don't reach
        // the child; the values for this run follow below.
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DBUS_") ||
            entry.starts_with("CORVANEL_") || replaced(entry))
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back(std::string("CORVANEL_SIMULATED_DECKS=") + kSimulatedDecks);
    std::vector<char*> envp = platform::argv_pointers(env);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = platform::argv_pointers(words);
    // As a shell starts it: nothing blocked, the quit signals at their defaults, whatever
    // this test program holds.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, quit;
    sigemptyset(&none);
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &quit);
    // The mask and the default set only count with these flags. The second matters because a
    // signal ignored here would stay ignored across the exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns the error number itself and doesn't search PATH, so `program` must be a
    // path. ASSERT_EQ can't be used in a constructor, so the test goes on after a failure here.
    EXPECT_EQ(::posix_spawn(&pid_, words[0].c_str(), nullptr, &attributes, argv.data(), envp.data()), 0) << program;
    posix_spawnattr_destroy(&attributes);
}

Program::~Program() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Program::signal(int number) const {
    // The guard matters: `pid_` is -1 once the end was collected, and kill with -1 signals every
    // process this user may signal.
    if (pid_ > 0) ::kill(pid_, number);
}

// With WNOHANG, waitpid gives 0 while the child runs. An end can be collected only once, so the
// status is kept before `pid_` is reset; after that the kernel may give the number to another
// process, which neither `signal` nor the destructor may hit.
bool Program::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    pid_ = -1;
    return false;
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
    // The result can be ignored, since `status_` stays empty when time runs out. Once the end is
    // known, later calls return it at once.
    eventually([&] { return !running(); }, limit);
    return status_;
}

// Empty both when time runs out and when a signal killed the program; `describe_status` on the
// result of `wait` tells the two apart.
std::optional<int> Program::exit_code(std::chrono::milliseconds limit) {
    const auto status = wait(limit);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
}

std::string describe_status(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) {
        // sigabbrev_np gives "TERM" for SIGTERM, without the prefix, and null for a number it
        // doesn't know, which is then printed as it is.
        const char* name = ::sigabbrev_np(WTERMSIG(*status));
        return std::string("killed by ") + (name ? std::string("SIG") + name : std::to_string(WTERMSIG(*status)));
    }
    return "status " + std::to_string(*status);
}

// Null for an unknown id. `DeckFiles::first` passes that on, so `model` has to be checked before
// `replay`, which dereferences it.
devices::SharedDeviceDef builtin_model(const std::string& id) {
    for (auto& m : devices::builtin_device_models())
        if (m->id == id) return m;
    return nullptr;
}

DeckFiles DeckFiles::first(const fs::path& home, const std::string& model_id) {
    return {home / ".local/state/Corvanel/simulated", model_id + "-1", builtin_model(model_id)};
}

// Reads the capture from its start into a new deck on each call, so the result is the state at
// that moment and doesn't change as the program writes more.
devices::sim::FakeDeck DeckFiles::replay() const {
    const std::size_t packet = model->protocol == 1 ? 512 : 1024;
    devices::sim::FakeDeck deck(packet, packet + 1);
    devices::sim::feed_capture(deck, file_bytes(file(".capture")));
    return deck;
}

std::optional<render::Image> DeckFiles::picture() const {
    const auto png = file_bytes(file(".png"));
    auto image = render::decode_png(png);
    if (!image) return std::nullopt;
    return std::move(*image);
}

bool dark(const render::Image& sheet) {
    for (std::uint32_t y = 0; y < sheet.height(); ++y)
        for (std::uint32_t x = 0; x < sheet.width(); ++x) {
            const auto* p = sheet.pixel(x, y);
            // The colour channels are compared exactly and one by one: 40, 40, 40 passes, 41, 40,
            // 40 doesn't. Alpha isn't looked at.
            for (int c = 0; c < 3; ++c)
                if (p[c] != 0 && p[c] != 40) return false;
        }
    return true;
}

bool near(const std::uint8_t* pixel, int r, int g, int b) {
    // The pixel's bytes are promoted to int, so the differences may be negative. A wanted 0x17
    // (23) accepts 17 to 29.
    return std::abs(pixel[0] - r) <= 6 && std::abs(pixel[1] - g) <= 6 && std::abs(pixel[2] - b) <= 6;
}

std::vector<std::string> dark_problems(const DeckFiles& deck) {
    std::vector<std::string> problems;
    auto last = deck.replay();
    for (const auto& broken : last.violations()) problems.push_back(broken);
    if (!last.screen().empty()) problems.push_back("keys still show pictures");
    if (!last.screen_off()) problems.push_back("the screen is still on");
    if (last.last_command() != "HAN") problems.push_back("the last report is \"" + last.last_command() + "\", not HAN");
    // The picture file was written for that last state before the program ended.
    const auto picture = deck.picture();
    if (!picture) problems.push_back("no picture file");
    else if (!dark(*picture)) problems.push_back("the picture file isn't dark");
    return problems;
}

bool expect_left_dark(const DeckFiles& deck, bool untouched_counts) {
    if (untouched_counts && deck.replay().reports_read() == 0) return true;
    std::string text;
    for (const auto& problem : dark_problems(deck)) text += "\n  " + problem;
    EXPECT_TRUE(text.empty()) << deck.name << ":" << text;
    return text.empty();
}

// The figures start at -1, so one that was never found makes the whole result empty, as for a
// process that has ended but wasn't collected, which has no VmRSS line.
std::optional<ProcessUsage> process_usage(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc / "status");
    if (!status) return std::nullopt;
    ProcessUsage usage;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) usage.threads = std::atol(line.c_str() + 8);
        if (line.starts_with("VmRSS:")) usage.resident_kib = std::atol(line.c_str() + 6);
    }
    if (DIR* folder = ::opendir((proc / "fd").c_str())) {
        usage.descriptors = 0;
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.') ++usage.descriptors;
        ::closedir(folder);
    }
    if (usage.threads < 0 || usage.resident_kib < 0 || usage.descriptors < 0) return std::nullopt;
    return usage;
}

// SigCgt is a hexadecimal mask with signal n at bit n - 1: SIGTERM, 15, is bit 14, so 4000 gives
// true. False too when the process is gone.
bool handles_signal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:")) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// Both masks count: ShdPnd holds signals sent to the whole process, as kill does, and SigPnd those
// sent to its main thread alone.
bool signal_pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool pending = false;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
            pending = pending || ((std::strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1)) & 1);
    return pending;
}

std::string describe_usage(const ProcessUsage& usage) {
    return std::to_string(usage.threads) + " threads, " + std::to_string(usage.descriptors) + " descriptors, " +
           std::to_string(usage.resident_kib / 1024) + " MiB resident";
}

}  // namespace corvanel::testing
