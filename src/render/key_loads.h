#pragma once

// What key pictures are made of that lies outside the process and may take long or never
// answer: the stamps and bytes of picture files, fonts by name, the icons of programs. Each is
// fetched by a job of its own on the `key loads` threads, never by the thread that composes a
// key, which waits for it only briefly (`KeyLoadWait`): past that, the key is drawn without what
// it lacks, for now, and its requester (a deck, under the key's tag; render/svg_rasterizer.h) is
// told once it has come, as of an SVG drawing that came, so that the key is drawn again. What
// came is kept until each key told of it has asked again.
//
// A picture file is one load: its stamp, its bytes and its stamp again. The stamps found are
// noted, so that a key drawn again with a picture cached learns whether the file changed without
// a trip to these threads (`known_stamp`): a stamp younger than `kStampFresh` is taken as it
// is, an older one is looked at again in the background (after the loads keys lack) while the
// key is drawn with it, and every key drawn with a stamp a look finds changed is told.
//
// Loads are grouped by place: the folder a file lies in, a font's name, the program icons. A place
// that answers runs `kPlaceAtOnce` loads at once, and one whose last load answered is remembered so
// for `kAnsweredFor` once nothing is asked of it; one not seen to answer within that, or whose last
// load ran past its limit, one at a time. So a folder on a mount that stopped answering holds one
// thread however many of its files are asked for, or `kPlaceAtOnce` when it answered lately (each
// counted against its asker's bound below). A load may take `stuck_after` for each call it makes
// outside; one that runs past that makes its place stuck: its thread is let go (a spare takes its
// place), the loads waiting there are given up, and later loads of that place are left out at once,
// with no job, until the stuck one returns; then every key left without them is told. Each asker (a
// deck, through all its connections, `SvgRequester::lasting_id`; everyone else counts as one) loses
// at most `most_stuck_per_asker` threads: its loads on the threads (waiting for one or running, any
// of which may yet hang) count with its stuck ones against that bound, and a load that finds no
// room waits in its asker's queue, holding no thread, the loads of the page its deck shows ahead of
// those of pages it has left; once its stuck ones alone reach the bound, its loads in other places
// are left out too until one of them returns, those queued meanwhile included, while the keys of
// other askers that joined such a load are told at once, to ask under their own bound. Nor may an
// asker have every thread (at most `threads - 1`, at least one), so that another asker's load finds
// a thread at once or once a hung load is let go. And stuck askers leave spares for the others:
// once the loads let go and those on the threads come within `threads` of `spare_threads`
// (crowded), an asker that already holds a stuck load is left out elsewhere, and one with a load on
// the threads waits; an asker holding neither still has its load run. Keys left out while crowded
// are told once it is no longer crowded, whatever ended it. Asking for what is already being
// fetched waits for that job rather than starting another.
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

#include "base/wait_budget.h"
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

    // The settings of the program's own: `kProgramThreads` threads.
    static Settings program_settings();

    explicit KeyLoads(Settings settings);
    ~KeyLoads();
    KeyLoads(const KeyLoads&) = delete;
    KeyLoads& operator=(const KeyLoads&) = delete;

    // The stamp of the regular file at `path` (none inside: no regular file there); none for now.
    std::optional<std::optional<platform::FileStamp>> stamp(const std::filesystem::path& path);
    // The stamp of the file as the loads last found it, when they have looked at it: had
    // without asking the file system on this thread. A look younger than `kStampFresh` is taken
    // as it is; an older one is looked at again now by a thread that may wait as long as the
    // load takes (no `KeyLoadWait`), else taken as it is while it is looked at again in the
    // background. Either way the key asking (render/svg_rasterizer.h) is told when a look finds
    // the file changed since it was drawn with it. None when the file was never looked at: the
    // caller loads its bytes, whose load notes its stamp.
    std::optional<std::optional<platform::FileStamp>> known_stamp(const std::filesystem::path& path);
    // The regular file's bytes when it holds at most `max_bytes`; none for now. One load: its
    // stamp, its bytes and its stamp again, noted for `known_stamp`; `kFileLoadCalls` calls to
    // the file system (its stamp; the open, stat and read of its bytes; its stamp again), each
    // of which may take `stuck_after`.
    std::optional<FileBytes> bytes(const std::filesystem::path& path, std::uint64_t max_bytes);

    // What `load` gives, fetched as the load `what` in `place`; none for now. `load` runs on a
    // `key loads` thread; what it throws is thrown here to every asker that waited for it. What
    // comes after an asker stopped waiting is kept a little while for it (`kKeptFor`), as
    // costly as `cost` says (its size, by default), so that the key told of it finds it; a cost
    // of `kNotKept` keeps nothing (what the load found only for now: asked again, it loads again).
    template <typename T>
    std::optional<T> load(const std::string& what, const std::string& place, std::function<T()> load,
                          std::function<std::size_t(const T&)> cost = {}, std::size_t calls = 1,
                          bool side_by_side = false) {
        auto made = fetch(
            what, place,
            [load = std::move(load), cost = std::move(cost)]() -> Made {
                auto value = std::make_shared<const T>(load());
                const std::size_t bytes = cost ? cost(*value) : sizeof(T);
                return {std::move(value), bytes};
            },
            calls, side_by_side);
        if (!made) return std::nullopt;
        return *static_cast<const T*>(made->get());
    }

    // What came after its askers stopped waiting is kept until each key told of it has asked
    // again, for at most `kKeptFor`, then `kKeptAfterTaken` more for other keys that show it,
    // and at most `kKeptBytes` of it (what came first goes first).
    static constexpr std::chrono::seconds kKeptFor{30};
    static constexpr std::chrono::seconds kKeptAfterTaken{2};
    static constexpr std::size_t kKeptBytes = 64u << 20;
    // How long a file's stamp is taken as the loads last found it, and for how many files.
    static constexpr std::chrono::milliseconds kStampFresh{250};
    static constexpr std::size_t kKnownFiles = 4096;
    // How many loads of a folder run at once: a folder that answers slowly is read side by
    // side, and one that hangs stops at the first load that runs past its limit.
    static constexpr std::size_t kPlaceAtOnce = 3;
    static constexpr std::size_t kFileLoadCalls = 5;
    // How long, and for how many places, a place whose loads answered is remembered as
    // answering once nothing is asked of it.
    static constexpr std::chrono::minutes kAnsweredFor{10};
    static constexpr std::size_t kAnsweredPlaces = 256;
    // The program's threads: a load waits on the file system, not on a processor, so as many on
    // any machine: a folder's `kPlaceAtOnce` loads of one asker side by side (an asker has all
    // threads but one) and one more for every other asker.
    static constexpr std::size_t kProgramThreads = kPlaceAtOnce + 1;
    static constexpr std::size_t kNotKept = std::numeric_limits<std::size_t>::max();

    platform::Clock& clock() const;

    // For tests: places stuck now, threads let go that still run their loads, and the askers
    // waiting for the load `what`.
    std::size_t stuck() const;
    std::size_t let_go() const;
    // Loads given to the threads (waiting for one or running) and not let go.
    std::size_t on_the_threads() const;
    std::size_t waiting_for(const std::string& what) const;
    // Stops the threads (those let go end on their own once their loads return).
    void stop_and_join();

    struct State;
    // A load's result and what keeping it costs.
    using Made = std::pair<std::shared_ptr<const void>, std::size_t>;

private:
    // The result of `what`, shared with every asker of it; none for now.
    // `calls`: the calls to the outside the load makes, each of which may take `stuck_after`;
    // `side_by_side`: whether it may run beside others of its place (a file's; not a program's
    // icon, whose look-ups take their turns so that one finds what another found).
    std::optional<std::shared_ptr<const void>> fetch(const std::string& what, const std::string& place,
                                                     std::function<Made()> load, std::size_t calls,
                                                     bool side_by_side);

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
// at once even when its picture hangs). A wait budget (base/wait_budget.h) as `SvgWaitAllowed`
// is, whose allowance is a deadline on the loads' clock.
class KeyLoadWait : public base::WaitBudget<KeyLoadWait, platform::Clock::MonotonicPoint> {
public:
    explicit KeyLoadWait(std::chrono::nanoseconds budget);
    // This thread's deadline.
    static std::optional<platform::Clock::MonotonicPoint>& slot();
    // Until when what this thread asks for of the loads may be waited for: its deadline, else,
    // from now on `clock`, as long as it may wait for SVG drawings (`SvgWaitAllowed`); none:
    // as long as it takes.
    static std::optional<platform::Clock::MonotonicPoint> until(platform::Clock& clock);
};

}  // namespace corvanel::render
