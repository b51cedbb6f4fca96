#pragma once

// What the process-level tests share: the built program started as a child in a home of
// its own with two simulated decks, the decks' files read the way the decks read their
// reports, the editor window's picture from the X server and the process's figures from
// /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_def.h"
#include "devices/sim/fake_deck.h"
#include "render/image.h"
#include "window_picture.h"

namespace corvanel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = std::chrono::milliseconds(30s);

// The simulated decks every run of the program gets.
inline constexpr const char* kSimulatedDecks = "ajazz-akp153e-rev2,mirabox-n3-v3";

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// The whole file, or nothing when it can't be read (it may not exist yet).
std::vector<std::uint8_t> file_bytes(const fs::path& file);
std::string file_text(const fs::path& file);

// The program's log in `home`, and its last `lines` lines, to show beside a failure.
fs::path log_file(const fs::path& home);
std::string log_tail(const fs::path& home, std::size_t lines = 40);

// The program at `program`, started with HOME and the XDG folders in `home`, the session
// bus `bus` and the simulated decks, and `environment` ("NAME=value" entries, each in place
// of this process's value); killed when the object goes away while it still runs.
class Program {
public:
    Program(const fs::path& program, const fs::path& home, const std::string& bus,
            const std::vector<std::string>& arguments = {}, const std::vector<std::string>& environment = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0 || status_.has_value(); }
    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // Whether it still runs; an end found here is kept for `wait`.
    bool running();
    // How it ended (the wait status), once it ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = kPatience);
    // The exit code once it ended normally within `limit`.
    std::optional<int> exit_code(std::chrono::milliseconds limit = kPatience);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A wait status in words: "exit code 0", "killed by SIGSEGV".
std::string describe_status(std::optional<int> status);

devices::SharedDeviceDef builtin_model(const std::string& id);

// One simulated deck's files, read the way the deck itself reads its reports.
struct DeckFiles {
    fs::path folder;
    std::string name;
    devices::SharedDeviceDef model;

    // The first deck of `model_id` that the program run in `home` simulates.
    static DeckFiles first(const fs::path& home, const std::string& model_id);

    fs::path file(const char* extension) const { return folder / (name + extension); }
    devices::sim::FakeDeck replay() const;
    std::optional<render::Image> picture() const;
};

// Whether every screen cell of a deck picture is black (the gaps between them are grey).
bool dark(const render::Image& sheet);

bool near(const std::uint8_t* pixel, int r, int g, int b);

// What keeps the deck from being left as quitting leaves it: its last reports clear every
// key and switch the screen off, and its picture file shows that dark state.
std::vector<std::string> dark_problems(const DeckFiles& deck);
// Fails the current test with those problems; whether there were none. With
// `untouched_counts`, a deck that never got a report (the program quit before it started
// the deck) counts as left as it was, which is right too.
bool expect_left_dark(const DeckFiles& deck, bool untouched_counts = false);

// The window's picture and whether it shows text (tools/window_picture.h).
using tools::shows_text;
using tools::window_picture;

// A process's figures from /proc: threads, open descriptors and resident memory.
struct ProcessUsage {
    long threads = -1;
    long descriptors = -1;
    long resident_kib = -1;
};
std::optional<ProcessUsage> process_usage(pid_t pid);

// Whether the process has a handler of its own for `signal`. Until then the signal's
// default action would end it, as it would any program still being loaded.
bool handles_signal(pid_t pid, int signal);
// Whether `signal` waits to be delivered to the process. A second one sent meanwhile would
// be merged with it.
bool signal_pending(pid_t pid, int signal);
std::string describe_usage(const ProcessUsage& usage);

}  // namespace corvanel::testing
