#include "render/key_loads.h"

#include <algorithm>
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
    bool given_up = false;  // it never ran: its place got stuck meanwhile
    bool stuck = false;     // it ran past the limit and hasn't returned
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
    return {.name = "key loads",
            .threads = settings.threads,
            .keep_idle = false,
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
            found != askers.end() && found->second.stuck == 0 && found->second.held.empty())
            askers.erase(found);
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
            if (flight->stuck) {
                // The place answers again: whatever was left out of it is drawn again.
                if (place.stuck == flight) {
                    place.stuck.reset();
                    append(told, place.told);
                }
                auto& asker = askers[flight->asker];
                if (asker.stuck > 0) --asker.stuck;
                append(told, asker.held);
            }
            prune(flight->place, flight->asker, closing);
        }
        closing.clear();
        tell(told);
    }

    // A load about to run whose asker has come to its bound of stuck loads since it asked: given
    // up unrun, so that loads that waited for a thread don't take one each past the bound. Its
    // keys are told now and ask again, each under its own asker: the asker at its bound is left
    // out at once (and told once one of its stuck loads returns), another has it fetched.
    bool give_up_past_bound(const std::shared_ptr<Flight>& flight) {
        std::vector<Told> told;
        std::vector<JobThreads::Lane> closing;
        {
            std::lock_guard lock(mutex);
            const auto asker = askers.find(flight->asker);
            if (asker == askers.end() || asker->second.stuck < settings.most_stuck_per_asker) return false;
            flight->done = true;
            flight->given_up = true;
            for (auto* bell : flight->waiters) bell->ring();
            forget(flight);
            told = std::move(flight->told);
            auto& place = places[flight->place];
            if (place.flights > 0) --place.flights;
            prune(flight->place, flight->asker, closing);
        }
        closing.clear();
        tell(told);
        return true;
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
                flight->stuck = true;
                place.stuck = flight;
                ++askers[flight->asker].stuck;
                if (place.lane) {
                    closing.push_back(std::move(*place.lane));
                    place.lane.reset();
                }
                for (auto* bell : flight->waiters) bell->ring();
            } else if (end == JobEnd::dropped) {
                flight->done = true;
                flight->given_up = true;
                for (auto* bell : flight->waiters) bell->ring();
                forget(flight);
                if (place.flights > 0) --place.flights;
                // Told once the place answers; with the threads stopped, at once.
                if (place.stuck) {
                    append(place.told, flight->told);
                } else {
                    told = std::move(flight->told);
                }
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
                flight = std::make_shared<Flight>();
                flight->what = what;
                flight->place = place_name;
                flight->asker = asker_id;
                flight->load = load;
                if (!place.lane) place.lane.emplace(threads.lane({}));
                const std::weak_ptr<State> weak = weak_from_this();
                const auto posted = place.lane->post(
                    [weak, flight] {
                        if (const auto state = weak.lock(); state && state->give_up_past_bound(flight)) {
                            flight->load = nullptr;
                            return;
                        }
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
                if (posted != platform::Posted::taken) {
                    prune(place_name, asker_id, closing);
                    lock.unlock();
                    closing.clear();
                    if (posted == platform::Posted::stopped) return std::nullopt;
                    return load().first;  // the system starts no thread: fetched on this one
                }
                flights.emplace(what, flight);
                ++place.flights;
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
