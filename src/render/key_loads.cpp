#include "render/key_loads.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "platform/base/job_threads.h"
#include "platform/base/thread_name.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

namespace {

using platform::Clock;
using platform::JobEnd;
using platform::JobThreads;

// The deadline of the loads asked for on this thread, while a `KeyLoadWait` lives.
thread_local std::optional<Clock::MonotonicPoint> load_deadline;

// A key to tell once what it lacked has come.
struct Told {
    std::weak_ptr<SvgRequester> who;
    std::uint64_t tag = 0;
};

void add_told(std::vector<Told>& told, const SvgRequestScope* scope) {
    if (scope == nullptr || !scope->requester) return;
    const bool known = std::any_of(told.begin(), told.end(), [&](const Told& t) {
        return t.tag == scope->tag && t.who.lock() == scope->requester;
    });
    if (!known) told.push_back({scope->requester, scope->tag});
}

void append(std::vector<Told>& to, std::vector<Told>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
}

void tell(const std::vector<Told>& told) {
    for (const auto& [who, tag] : told) {
        if (const auto requester = who.lock()) {
            const std::uint64_t tags[] = {tag};
            requester->arrived(tags);
        }
    }
}

// One load being fetched, shared by everyone who asked for it meanwhile.
struct Flight {
    std::string what;
    std::string place;
    std::uint64_t asker = 0;  // the requester that asked first (0: anyone else)
    std::function<KeyLoads::Made()> load;
    bool done = false;
    bool given_up = false;  // it never ran: its place got stuck meanwhile, or no thread took it
    bool posted = false;    // a job of the threads (waiting for one or running), not let go
    bool stuck = false;     // it ran past the limit and hasn't returned
    // Why it has no job: the threads refused it (stopped, or no thread to be had).
    std::optional<platform::Posted> refused;
    std::shared_ptr<const void> result;
    std::exception_ptr error;
    std::vector<platform::Bell*> waiters;
    std::vector<Told> told;
};

struct Place {
    std::optional<JobThreads::Lane> lane;
    std::size_t flights = 0;  // its loads waiting or running
    std::shared_ptr<Flight> stuck;
    std::vector<Told> told;  // keys whose loads were left out while it was stuck
};

struct Asker {
    std::size_t stuck = 0;
    std::size_t posted = 0;  // its loads on the threads, waiting for one or running
    // Its loads waiting for room among its own (or, while it has some on the threads, for
    // spares to be had), holding no thread, in the order asked.
    std::deque<std::shared_ptr<Flight>> queued;
    std::vector<Told> held;  // keys whose loads were left out past the bound
};

KeyLoads::Settings normalised(KeyLoads::Settings settings) {
    settings.threads = std::max<std::size_t>(settings.threads, 1);
    if (!settings.clock) settings.clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &platform::system_clock());
    if (!settings.stamp) settings.stamp = [](const std::filesystem::path& path) { return platform::file_stamp(path); };
    if (!settings.read)
        settings.read = [](const std::filesystem::path& path, std::uint64_t max_bytes) {
            return platform::read_regular_file(path, max_bytes);
        };
    return settings;
}

JobThreads::Settings thread_settings(const KeyLoads::Settings& settings) {
    // A load's own exceptions go to its askers; only a failing `ended` reaches the reporter.
    // Kept once started (spares end as they come back), so that a key composed after a quiet
    // while waits for no thread's start for its picture's stamp.
    return {.name = "key loads",
            .threads = settings.threads,
            .keep_idle = true,
            .max_waiting = JobThreads::kUnbounded,
            .limit = settings.stuck_after,
            .spare_threads = settings.spare_threads,
            .clock = settings.clock,
            .report = nullptr};
}

}  // namespace

struct KeyLoads::State : std::enable_shared_from_this<State> {
    explicit State(Settings given) : settings(normalised(std::move(given))), threads(thread_settings(settings)) {}

    Settings settings;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Flight>> flights;
    std::map<std::string, Place> places;
    std::map<std::uint64_t, Asker> askers;
    // Loads let go and loads on the threads, over every asker.
    std::size_t stuck_loads = 0;
    std::size_t posted_loads = 0;
    // Keys whose loads were left out while the spares were nearly all taken: told once any
    // stuck load returns.
    std::vector<Told> crowded_out;
    // What came after its askers stopped waiting, kept for them a while: the result, when it
    // came and its cost.
    struct Kept {
        std::shared_ptr<const void> result;
        Clock::MonotonicPoint came;
        std::size_t cost = 0;
    };
    std::map<std::string, Kept> kept;
    std::size_t kept_cost = 0;
    // Last, so that it stops first: the loads it drops find the rest gone and do nothing.
    JobThreads threads;

    // Forgets a place and an asker that hold nothing any more; a lane let go is handed to
    // `closing`, to be closed once the lock is let go (closing it drops nothing then).
    void prune(const std::string& place, std::uint64_t asker, std::vector<JobThreads::Lane>& closing) {
        if (const auto found = places.find(place);
            found != places.end() && found->second.flights == 0 && !found->second.stuck && found->second.told.empty()) {
            if (found->second.lane) closing.push_back(std::move(*found->second.lane));
            places.erase(found);
        }
        if (const auto found = askers.find(asker);
            found != askers.end() && found->second.stuck == 0 && found->second.posted == 0 &&
            found->second.queued.empty() && found->second.held.empty())
            askers.erase(found);
    }

    // How many loads of one asker may be on the threads at once: never every thread, so that
    // another asker's load finds one at once, or once a load that hangs is let go.
    std::size_t most_posted_per_asker() const { return std::max<std::size_t>(settings.threads - 1, 1); }

    // Whether an asker that already holds a stuck load is left out of loads elsewhere: once the
    // loads that may yet be let go (those let go and those on the threads) come near the spares,
    // what is left of them stays for askers that hold none, so the threads never all hang.
    bool crowded() const {
        const std::size_t kept_for_others = std::min(settings.spare_threads, settings.threads);
        return stuck_loads + posted_loads >= settings.spare_threads - kept_for_others;
    }

    // Whether the spares could all be taken by the loads on the threads and those let go.
    bool spares_spoken_for() const { return stuck_loads + posted_loads >= settings.spare_threads; }

    // A load that got no job: its waiters ask again (and are left out, or fetch it themselves).
    void give_up_queued(const std::shared_ptr<Flight>& flight, std::vector<Told>& told_later) {
        flight->done = true;
        flight->given_up = true;
        for (auto* bell : flight->waiters) bell->ring();
        forget(flight);
        auto& place = places[flight->place];
        if (place.flights > 0) --place.flights;
        append(told_later, flight->told);
    }

    // Hands the threads every queued load that may have one now, asker by asker. A load whose
    // place got stuck, or whose asker came to its bound or is crowded out, is given up unrun, its
    // keys told once that changes; one the threads refuse has them added to `told` (told now).
    void post_queued(std::vector<Told>& told, std::vector<JobThreads::Lane>& closing) {
        std::vector<std::pair<std::string, std::uint64_t>> emptied;
        for (auto& [id, asker] : askers) {
            while (!asker.queued.empty()) {
                const auto flight = asker.queued.front();
                auto& place = places[flight->place];
                if (flight->done) {
                    asker.queued.pop_front();
                } else if (place.stuck) {
                    asker.queued.pop_front();
                    give_up_queued(flight, place.told);
                } else if (asker.stuck >= settings.most_stuck_per_asker) {
                    asker.queued.pop_front();
                    give_up_queued(flight, asker.held);
                } else if (asker.stuck > 0 && crowded()) {
                    asker.queued.pop_front();
                    give_up_queued(flight, crowded_out);
                } else if (asker.stuck + asker.posted >= settings.most_stuck_per_asker ||
                           asker.posted >= most_posted_per_asker() || (asker.posted > 0 && spares_spoken_for())) {
                    break;  // waits for room, with no thread
                } else {
                    asker.queued.pop_front();
                    post(flight, place);
                    if (flight->refused) give_up_queued(flight, told);
                    if (flight->posted) {
                        ++asker.posted;
                        ++posted_loads;
                    }
                }
                if (flight->done) emptied.emplace_back(flight->place, id);
            }
        }
        for (const auto& [place, asker] : emptied) prune(place, asker, closing);
    }

    // Gives the threads the job of running `flight` in its place's lane.
    void post(const std::shared_ptr<Flight>& flight, Place& place) {
        if (!place.lane) place.lane.emplace(threads.lane({}));
        const std::weak_ptr<State> weak = weak_from_this();
        const auto posted = place.lane->post(
            [weak, flight] {
                KeyLoads::Made made;
                std::exception_ptr error;
                try {
                    made = flight->load();
                } catch (...) {
                    error = std::current_exception();
                }
                if (const auto state = weak.lock()) {
                    state->finished(flight, std::move(made), std::move(error));
                } else {
                    flight->load = nullptr;
                }
            },
            platform::JobOptions([weak, flight](JobEnd end) {
                if (const auto state = weak.lock()) state->ended(flight, end);
            }));
        if (posted == platform::Posted::taken) {
            flight->posted = true;
        } else {
            flight->refused = posted;
        }
    }

    // The load no longer counts as on the threads for its asker.
    void off_the_threads(const std::shared_ptr<Flight>& flight) {
        if (!flight->posted) return;
        flight->posted = false;
        auto& asker = askers[flight->asker];
        if (asker.posted > 0) --asker.posted;
        if (posted_loads > 0) --posted_loads;
    }

    // Lets go of what was kept longer than `kKeptFor`, and, past `kKeptBytes`, of what came first.
    void age_kept(Clock::MonotonicPoint now) {
        while (!kept.empty()) {
            auto oldest = std::min_element(kept.begin(), kept.end(),
                                           [](const auto& a, const auto& b) { return a.second.came < b.second.came; });
            if (now - oldest->second.came < KeyLoads::kKeptFor && kept_cost <= KeyLoads::kKeptBytes) return;
            kept_cost -= std::min(kept_cost, oldest->second.cost);
            kept.erase(oldest);
        }
    }

    void keep(const std::string& what, std::shared_ptr<const void> result, std::size_t cost) {
        const auto now = settings.clock->monotonic_now();
        if (const auto found = kept.find(what); found != kept.end()) {
            kept_cost -= std::min(kept_cost, found->second.cost);
            kept.erase(found);
        }
        if (cost > KeyLoads::kKeptBytes) return;
        kept.emplace(what, Kept{std::move(result), now, cost});
        kept_cost += cost;
        age_kept(now);
    }

    void forget(const std::shared_ptr<Flight>& flight) {
        if (const auto found = flights.find(flight->what); found != flights.end() && found->second == flight)
            flights.erase(found);
    }

    // The load returned, on its own thread, perhaps long after it was let go.
    void finished(const std::shared_ptr<Flight>& flight, KeyLoads::Made made, std::exception_ptr error) {
        std::vector<Told> told;
        std::vector<JobThreads::Lane> closing;
        {
            std::lock_guard lock(mutex);
            flight->done = true;
            flight->result = std::move(made.first);
            flight->error = std::move(error);
            for (auto* bell : flight->waiters) bell->ring();
            told = std::move(flight->told);
            // Askers stopped waiting for it: kept for them, for when they ask again.
            if (!told.empty() && !flight->error) keep(flight->what, flight->result, made.second);
            forget(flight);
            auto& place = places[flight->place];
            if (place.flights > 0) --place.flights;
            off_the_threads(flight);
            if (flight->stuck) {
                // The place answers again: whatever was left out of it is drawn again.
                if (place.stuck == flight) {
                    place.stuck.reset();
                    append(told, place.told);
                }
                auto& asker = askers[flight->asker];
                if (asker.stuck > 0) --asker.stuck;
                if (stuck_loads > 0) --stuck_loads;
                append(told, asker.held);
                append(told, crowded_out);
            }
            post_queued(told, closing);
            prune(flight->place, flight->asker, closing);
        }
        closing.clear();
        tell(told);
    }

    // What the threads said of the load: let go past its limit, or dropped unrun.
    void ended(const std::shared_ptr<Flight>& flight, JobEnd end) {
        std::vector<Told> told;
        std::vector<JobThreads::Lane> closing;
        {
            std::lock_guard lock(mutex);
            if (flight->done) return;
            auto& place = places[flight->place];
            if (end == JobEnd::overran) {
                // Its place is stuck: what waits there is given up (its lane closed, below),
                // and what asks there from now on is left out at once.
                off_the_threads(flight);
                flight->stuck = true;
                place.stuck = flight;
                ++askers[flight->asker].stuck;
                ++stuck_loads;
                if (place.lane) {
                    closing.push_back(std::move(*place.lane));
                    place.lane.reset();
                }
                for (auto* bell : flight->waiters) bell->ring();
                post_queued(told, closing);
            } else if (end == JobEnd::dropped) {
                flight->done = true;
                flight->given_up = true;
                for (auto* bell : flight->waiters) bell->ring();
                forget(flight);
                if (place.flights > 0) --place.flights;
                off_the_threads(flight);
                // Told once the place answers; with the threads stopped, at once.
                if (place.stuck) {
                    append(place.told, flight->told);
                } else {
                    told = std::move(flight->told);
                }
                post_queued(told, closing);
                prune(flight->place, flight->asker, closing);
            }
        }
        closing.clear();
        tell(told);
    }

    std::optional<std::shared_ptr<const void>> fetch(const std::string& what, const std::string& place_name,
                                                     std::function<KeyLoads::Made()>& load) {
        // A load that needs another (a program's icon read from its theme's folder) fetches it
        // itself: waiting for a thread of its own pool could wait for itself.
        if (threads.running_here()) return load().first;
        const SvgRequestScope* const scope = svg_request_scope();
        const std::uint64_t asker_id = scope != nullptr && scope->requester ? scope->requester->id() : 0;
        std::optional<Clock::MonotonicPoint> deadline = load_deadline;
        if (!deadline)
            if (const auto wait = svg_wait_allowed()) deadline = settings.clock->monotonic_now() + *wait;
        // Keys of loads the threads refused meanwhile, told once the lock is let go.
        struct TellLater {
            std::vector<Told> told;
            ~TellLater() { tell(told); }
        } later;
        std::vector<JobThreads::Lane> closing;
        std::unique_lock lock(mutex);
        const auto left_out = [&](std::vector<Told>& told) {
            add_told(told, scope);
            if (scope != nullptr) scope->wont_come_soon();
            return std::nullopt;
        };
        for (;;) {
            if (!kept.empty()) {
                age_kept(settings.clock->monotonic_now());
                if (const auto found = kept.find(what); found != kept.end()) return found->second.result;
            }
            auto& place = places[place_name];
            if (place.stuck) return left_out(place.told);
            std::shared_ptr<Flight> flight;
            if (const auto found = flights.find(what); found != flights.end()) {
                flight = found->second;
            } else {
                auto& asker = askers[asker_id];
                if (asker.stuck >= settings.most_stuck_per_asker) return left_out(asker.held);
                if (asker.stuck > 0 && crowded()) return left_out(crowded_out);
                flight = std::make_shared<Flight>();
                flight->what = what;
                flight->place = place_name;
                flight->asker = asker_id;
                flight->load = load;
                flights.emplace(what, flight);
                ++place.flights;
                asker.queued.push_back(flight);
                post_queued(later.told, closing);
                if (flight->refused) {
                    lock.unlock();
                    closing.clear();
                    if (flight->refused == platform::Posted::stopped) return std::nullopt;
                    return load().first;  // the system starts no thread: fetched on this one
                }
            }
            platform::Bell bell;
            flight->waiters.push_back(&bell);
            while (!flight->done && !flight->stuck) {
                if (deadline && settings.clock->monotonic_now() >= *deadline) break;
                lock.unlock();
                (void)settings.clock->wait_until(deadline.value_or(Clock::forever), bell);
                lock.lock();
            }
            std::erase(flight->waiters, &bell);
            if (flight->given_up) continue;  // its place got stuck: asked again there
            if (flight->done) {
                if (flight->error) std::rethrow_exception(flight->error);
                return flight->result;
            }
            // Not here by the deadline: the key is drawn without it and told when it comes,
            // which may be within its page's short wait unless the load hangs.
            add_told(flight->told, scope);
            if (scope != nullptr) {
                if (flight->stuck) {
                    scope->wont_come_soon();
                } else {
                    scope->comes_by_then();
                }
            }
            return std::nullopt;
        }
    }
};

KeyLoads::Settings KeyLoads::program_settings() {
    Settings settings;
    settings.threads = std::clamp<std::size_t>(platform::usable_processors(), 2, 4);
    return settings;
}

KeyLoads::KeyLoads(Settings settings) : state_(std::make_shared<State>(std::move(settings))) {}

KeyLoads::~KeyLoads() = default;

std::optional<std::shared_ptr<const void>> KeyLoads::fetch(const std::string& what, const std::string& place,
                                                           std::function<Made()> load) {
    return state_->fetch(what, place, load);
}

std::optional<std::optional<platform::FileStamp>> KeyLoads::stamp(const std::filesystem::path& path) {
    return load<std::optional<platform::FileStamp>>("stamp " + path.string(), load_place(path),
                                                    [stamp = state_->settings.stamp, path] { return stamp(path); });
}

std::optional<FileBytes> KeyLoads::bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return load<FileBytes>(
        "bytes " + std::to_string(max_bytes) + " " + path.string(), load_place(path),
        [stamp = state_->settings.stamp, read = state_->settings.read, path, max_bytes] {
            FileBytes file;
            const auto before = stamp(path);
            if (!before || before->size > max_bytes) return file;
            auto bytes = read(path, max_bytes);
            if (!bytes) return file;
            file.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
            // A file that changed while it was read is no version of it to keep.
            if (const auto after = stamp(path); after && *after == *before) file.stamp = before;
            return file;
        },
        [](const FileBytes& file) { return sizeof file + (file.bytes ? file.bytes->size() : 0); });
}

platform::Clock& KeyLoads::clock() const {
    return *state_->settings.clock;
}

std::size_t KeyLoads::stuck() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->places.begin(), state_->places.end(),
                                                  [](const auto& place) { return place.second.stuck != nullptr; }));
}

std::size_t KeyLoads::waiting_for(const std::string& what) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->flights.find(what);
    return found == state_->flights.end() ? 0 : found->second->waiters.size();
}

std::size_t KeyLoads::let_go() const {
    return state_->threads.census().let_go;
}

void KeyLoads::stop_and_join() {
    state_->threads.stop_and_join();
}

namespace {

std::mutex& installed_mutex() {
    static auto& mutex = *new std::mutex;
    return mutex;
}

// Never destroyed: the drawing threads, which are never joined, may ask while the process ends.
std::shared_ptr<KeyLoads>& installed() {
    static auto& loads = *new std::shared_ptr<KeyLoads>;
    return loads;
}

}  // namespace

std::shared_ptr<KeyLoads> key_loads() {
    std::lock_guard lock(installed_mutex());
    auto& loads = installed();
    if (!loads) loads = std::make_shared<KeyLoads>(KeyLoads::program_settings());
    return loads;
}

void install_key_loads(std::shared_ptr<KeyLoads> loads) {
    std::shared_ptr<KeyLoads> before;
    {
        std::lock_guard lock(installed_mutex());
        before = std::exchange(installed(), std::move(loads));
    }
}

std::string load_place(const std::filesystem::path& file) {
    const auto folder = file.parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

KeyLoadWait::KeyLoadWait(std::chrono::nanoseconds budget) : before_(load_deadline) {
    const auto until = key_loads()->clock().monotonic_now() + budget;
    load_deadline = load_deadline ? std::min(*load_deadline, until) : until;
}

KeyLoadWait::~KeyLoadWait() {
    load_deadline = before_;
}

}  // namespace corvanel::render
