#pragma once

// What key pictures are made of that lies outside the process and may take long or never
// answer: the stamps and bytes of picture files, fonts by name, the icons of programs. Each is
// fetched by a job of its own on the `key loads` threads, never by the thread that composes a
// key, which waits for it only briefly (`KeyLoadWait`): past that, the key is drawn without what
// it lacks, for now, and its requester (a deck, under the key's tag; render/svg_rasterizer.h) is
// told once it has come, as of an SVG drawing that came, so that the key is drawn again.
//
// Loads are grouped by place: the folder a file lies in, a font's name, the program icons. A
// place runs one load at a time, so a folder on a mount that stopped answering holds one thread
// however many of its files are asked for. A load that runs past `stuck_after` makes its place
// stuck: its thread is let go (a spare takes its place), the loads waiting there are given up,
// and later loads of that place are left out at once, with no job, until the stuck one returns;
// then every key left without them is told. Each asker (a deck; everyone else counts as one)
// loses at most `most_stuck_per_asker` threads: its loads on the threads (waiting for one or
// running, any of which may yet hang) count with its stuck ones against that bound, and a load
// that finds no room waits in its asker's queue, holding no thread; once its stuck ones alone
// reach the bound, its loads in other places are left out too until one of them returns, those
// queued meanwhile included. Nor may an asker have every thread (at most `threads - 1`, at least
// one), so that another asker's load finds a thread at once or once a hung load is let go. And
// stuck askers leave spares for the others: once the loads let go and those on the threads come
// within `threads` of `spare_threads`, an asker that already holds a stuck load is left out
// elsewhere (told once any stuck load returns), and one with a load on the threads waits while
// they could take every spare; an asker holding neither still has its load run. Asking for what
// is already being fetched waits for that job rather than starting another.
//
// A thread that asks under no `KeyLoadWait` waits as long as it may wait for SVG drawings
// (`SvgWaitAllowed`), and without one as long as the load takes; either way, a load of a stuck
// place is left out at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/clock.h"
#include "platform/base/read_file.h"

namespace corvanel::render {

// A file as one load read it: its stamp before the read (none: no regular file there, or one
// that changed while it was read) and its bytes (null: none could be had).
struct FileBytes {
    std::optional<platform::FileStamp> stamp;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

class KeyLoads {
public:
    struct Settings {
        // Threads that fetch at once, and how many more may stand in for threads let go.
        std::size_t threads = 2;
        std::size_t spare_threads = 16;
        // How long a load may run before its place counts as stuck.
        std::chrono::nanoseconds stuck_after = std::chrono::milliseconds(500);
        std::size_t most_stuck_per_asker = 4;
        // The clock the waits and `stuck_after` are kept on; none: the system clock.
        std::shared_ptr<platform::Clock> clock;
        // The file system, as the program reads it (`platform::file_stamp`,
        // `platform::read_regular_file`); tests put in one whose reads hang.
        std::function<std::optional<platform::FileStamp>(const std::filesystem::path&)> stamp;
        std::function<tl::expected<std::vector<std::uint8_t>, std::string>(const std::filesystem::path&,
                                                                           std::uint64_t max_bytes)>
            read;
    };

    // The settings of the program's own: as many threads as it may use processors, 2 to 4.
    static Settings program_settings();

    explicit KeyLoads(Settings settings);
    ~KeyLoads();
    KeyLoads(const KeyLoads&) = delete;
    KeyLoads& operator=(const KeyLoads&) = delete;

    // The stamp of the regular file at `path` (none inside: no regular file there); none for now.
    std::optional<std::optional<platform::FileStamp>> stamp(const std::filesystem::path& path);
    // The regular file's bytes when it holds at most `max_bytes`; none for now.
    std::optional<FileBytes> bytes(const std::filesystem::path& path, std::uint64_t max_bytes);

    // What `load` gives, fetched as the load `what` in `place`; none for now. `load` runs on a
    // `key loads` thread; what it throws is thrown here to every asker that waited for it. What
    // comes after an asker stopped waiting is kept a little while for it (`kKeptFor`), as
    // costly as `cost` says (its size, by default), so that the key told of it finds it; a cost
    // of `kNotKept` keeps nothing (what the load found only for now: asked again, it loads again).
    template <typename T>
    std::optional<T> load(const std::string& what, const std::string& place, std::function<T()> load,
                          std::function<std::size_t(const T&)> cost = {}) {
        auto made = fetch(what, place, [load = std::move(load), cost = std::move(cost)]() -> Made {
            auto value = std::make_shared<const T>(load());
            const std::size_t bytes = cost ? cost(*value) : sizeof(T);
            return {std::move(value), bytes};
        });
        if (!made) return std::nullopt;
        return *static_cast<const T*>(made->get());
    }

    // How long what came after its askers stopped waiting is kept for them, and at most how much.
    static constexpr std::chrono::seconds kKeptFor{2};
    static constexpr std::size_t kKeptBytes = 64u << 20;
    static constexpr std::size_t kNotKept = std::numeric_limits<std::size_t>::max();

    platform::Clock& clock() const;

    // For tests: places stuck now, threads let go that still run their loads, and the askers
    // waiting for the load `what`.
    std::size_t stuck() const;
    std::size_t let_go() const;
    std::size_t waiting_for(const std::string& what) const;
    // Stops the threads (those let go end on their own once their loads return).
    void stop_and_join();

    struct State;
    // A load's result and what keeping it costs.
    using Made = std::pair<std::shared_ptr<const void>, std::size_t>;

private:
    // The result of `what`, shared with every asker of it; none for now.
    std::optional<std::shared_ptr<const void>> fetch(const std::string& what, const std::string& place,
                                                     std::function<Made()> load);

    std::shared_ptr<State> state_;
};

// The loads every key composition of the process asks through.
std::shared_ptr<KeyLoads> key_loads();
// Puts `loads` in place of the process's own (tests); null puts a fresh one of the program's.
void install_key_loads(std::shared_ptr<KeyLoads> loads);

// The place of a file's loads: its folder.
std::string load_place(const std::filesystem::path& file);

// While one lives, the loads asked for on this thread wait at most until `budget` from its
// making has passed, all of them together (a key's composition, so that a key pressed is shown
// at once even when its picture hangs).
class KeyLoadWait {
public:
    explicit KeyLoadWait(std::chrono::nanoseconds budget);
    ~KeyLoadWait();
    KeyLoadWait(const KeyLoadWait&) = delete;
    KeyLoadWait& operator=(const KeyLoadWait&) = delete;

private:
    std::optional<platform::Clock::MonotonicPoint> before_;
};

}  // namespace corvanel::render
