#include "render/key_loads.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "platform/base/job_threads.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {

namespace {

using platform::Clock;
using platform::JobEnd;
using platform::JobThreads;

// A key to tell once what it lacked has come, and the round (its deck's page) it asked in.
struct Told {
    std::weak_ptr<SvgRequester> who;
    std::uint64_t tag = 0;
    std::uint64_t round = 0;
};

bool same_key(const Told& t, const SvgRequestScope& scope) {
    return t.tag == scope.tag && t.who.lock() == scope.requester;
}

void add_told(std::vector<Told>& told, const SvgRequestScope* scope) {
    if (scope == nullptr || !scope->requester) return;
    const auto known = std::find_if(told.begin(), told.end(), [&](const Told& t) { return same_key(t, *scope); });
    if (known == told.end()) {
        told.push_back({scope->requester, scope->tag, scope->round()});
    } else {
        known->round = std::max(known->round, scope->round());
    }
}

// Whether the key asked for a page its deck has left since (or its deck is gone).
bool left_behind(const Told& t) {
    const auto who = t.who.lock();
    return !who || t.round < who->round();
}

void append(std::vector<Told>& to, std::vector<Told>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
}

void tell(const std::vector<Told>& told) {
    for (const auto& t : told) tell_key(t.who, t.tag);
}

// One load being fetched, shared by everyone who asked for it meanwhile.
struct Flight {
    std::string what;
    std::string place;
    std::size_t calls = 1;   // calls to the outside it makes, each allowed `stuck_after`
    bool side_by_side = false;  // may run beside others of its place
    std::string looks_at;    // the file whose stamp it looks at again in the background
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
    std::size_t posted = 0;   // its loads on the threads
    // Whether its last load returned within its limit: only then may several run at once, so
    // a place that hangs, or never answered yet, holds one thread.
    bool answers = false;
    std::shared_ptr<Flight> stuck;
    std::vector<Told> told;  // keys whose loads were left out while it was stuck

    std::size_t room(const Flight& flight) const { return answers && flight.side_by_side ? KeyLoads::kPlaceAtOnce : 1; }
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
    // What came after its askers stopped waiting, kept for them until each has asked again: the
    // result, when it came, its cost and the keys yet to ask.
    struct Kept {
        std::shared_ptr<const void> result;
        Clock::MonotonicPoint came;
        std::size_t cost = 0;
        std::vector<Told> for_whom;
        bool taken = false;  // by the last key it was kept for
    };
    std::map<std::string, Kept> kept;
    std::size_t kept_cost = 0;
    // Files' stamps as last looked at, by path: the stamp, when the look that gave it began,
    // whether a look again is on its way, the keys drawn with it since (told when a look finds
    // the file changed), and its age among the others.
    struct Known {
        std::optional<platform::FileStamp> stamp;
        Clock::MonotonicPoint looked;
        bool looking = false;
        std::vector<Told> drawn;
        std::uint64_t age = 0;
    };
    std::map<std::string, Known> known;
    std::uint64_t known_ages = 0;
    // Places forgotten once nothing was asked of them, whose last load had answered within its
    // limit, and when: one asked of again soon runs its loads side by side from the first, as
    // it did (a folder's next page after a quiet while), not one at a time until one answers.
    std::map<std::string, Clock::MonotonicPoint> answered;

    // The place `name`, made when nothing is asked of it now, answering as it last did lately.
    Place& place_named(const std::string& name) {
        auto [found, added] = places.try_emplace(name);
        if (added) {
            if (const auto was = answered.find(name); was != answered.end()) {
                found->second.answers = settings.clock->monotonic_now() - was->second < KeyLoads::kAnsweredFor;
                answered.erase(was);
            }
        }
        return found->second;
    }
    // Last, so that it stops first: the loads it drops find the rest gone and do nothing.
    JobThreads threads;

    // Forgets a place and an asker that hold nothing any more; a lane let go is handed to
    // `closing`, to be closed once the lock is let go (closing it drops nothing then).
    void prune(const std::string& place, std::uint64_t asker, std::vector<JobThreads::Lane>& closing) {
        if (const auto found = places.find(place);
            found != places.end() && found->second.flights == 0 && !found->second.stuck && found->second.told.empty()) {
            if (found->second.lane) closing.push_back(std::move(*found->second.lane));
            if (found->second.answers) {
                answered[place] = settings.clock->monotonic_now();
                while (answered.size() > KeyLoads::kAnsweredPlaces)
                    answered.erase(std::min_element(answered.begin(), answered.end(), [](const auto& a, const auto& b) {
                        return a.second < b.second;
                    }));
            }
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

    // Whether an asker that already holds a stuck load is left out of loads elsewhere, and one
    // with a load on the threads waits: once the loads that may yet be let go (those let go and
    // those on the threads) come near the spares, what is left of them stays for askers that
    // hold neither, so the threads never all hang.
    bool crowded() const {
        const std::size_t kept_for_others = std::min(settings.spare_threads, settings.threads);
        return stuck_loads + posted_loads >= settings.spare_threads - kept_for_others;
    }


    // A load that got no job: its waiters ask again (and are left out, or fetch it themselves).
    // Its keys are told when `told_later` is; with `others_now`, given up for its asker's sake
    // alone, the keys of other askers (who joined it) are told at once, to ask under their own.
    void give_up_queued(const std::shared_ptr<Flight>& flight, std::vector<Told>& told_later,
                        std::vector<Told>* others_now = nullptr) {
        flight->done = true;
        flight->given_up = true;
        for (auto* bell : flight->waiters) bell->ring();
        forget(flight);
        stop_looking(*flight);
        auto& place = place_named(flight->place);
        if (place.flights > 0) --place.flights;
        if (others_now != nullptr) {
            for (auto& t : flight->told) {
                const auto who = t.who.lock();
                (who && who->lasting_id() != flight->asker ? *others_now : told_later).push_back(std::move(t));
            }
            flight->told.clear();
        }
        append(told_later, flight->told);
    }

    // A look again at a file's stamp that won't run: the next key drawn with it asks another.
    void stop_looking(const Flight& flight) {
        if (flight.looks_at.empty()) return;
        if (const auto found = known.find(flight.looks_at); found != known.end()) found->second.looking = false;
    }

    // Notes the stamp a look that began at `looked` found; the keys drawn with another one are
    // added to `told`. An older look than the one noted changes nothing.
    void note_stamp(const std::string& path, const std::optional<platform::FileStamp>& stamp,
                    Clock::MonotonicPoint looked, bool background, std::vector<Told>& told) {
        auto [found, added] = known.try_emplace(path);
        Known& file = found->second;
        if (background) file.looking = false;
        if (!added && looked < file.looked) return;
        if (!added && file.stamp != stamp) append(told, file.drawn);
        file.drawn.clear();
        file.stamp = stamp;
        file.looked = looked;
        file.age = ++known_ages;
        while (known.size() > KeyLoads::kKnownFiles) {
            const auto oldest = std::min_element(known.begin(), known.end(), [](const auto& a, const auto& b) {
                return a.second.age < b.second.age;
            });
            append(told, oldest->second.drawn);
            known.erase(oldest);
        }
    }

    // A file that changed while it was read: its stamp is looked at again when next asked.
    void forget_stamp(const std::string& path, std::vector<Told>& told) {
        if (const auto found = known.find(path); found != known.end()) {
            append(told, found->second.drawn);
            known.erase(found);
        }
    }

    // Whether the crowding that left keys out has ended: they are told.
    void uncrowd(std::vector<Told>& told) {
        if (!crowded_out.empty() && !crowded()) append(told, crowded_out);
    }

    // Hands the threads every queued load that may have one now, asker by asker. A load whose
    // place got stuck, or whose asker came to its bound or is crowded out, is given up unrun, its
    // keys told once that changes; one the threads refuse has them added to `told` (told now).
    void post_queued(std::vector<Told>& told, std::vector<JobThreads::Lane>& closing) {
        std::vector<std::pair<std::string, std::uint64_t>> emptied;
        // The page shown first: a load that only keys of pages left since asked for (and no
        // one waits for), or a look again at a stamp keys were drawn with, runs once the others
        // have.
        const auto wanted = [](const std::shared_ptr<Flight>& f) {
            if (!f->waiters.empty()) return true;
            if (!f->looks_at.empty()) return false;
            return f->told.empty() || !std::all_of(f->told.begin(), f->told.end(), left_behind);
        };
        for (auto& [id, asker] : askers) {
            for (const bool left_ones : {false, true}) {
                for (auto at = asker.queued.begin(); at != asker.queued.end();) {
                    const auto flight = *at;
                    auto& place = place_named(flight->place);
                    if (flight->done) {
                        at = asker.queued.erase(at);
                        continue;
                    }
                    if (!left_ones && !wanted(flight)) {
                        ++at;
                        continue;
                    }
                    if (place.stuck) {
                        give_up_queued(flight, place.told);
                    } else if (asker.stuck >= settings.most_stuck_per_asker) {
                        give_up_queued(flight, asker.held, &told);
                    } else if (asker.stuck > 0 && crowded()) {
                        give_up_queued(flight, crowded_out, &told);
                    } else if (asker.stuck + asker.posted >= settings.most_stuck_per_asker ||
                               asker.posted >= most_posted_per_asker() || (asker.posted > 0 && crowded())) {
                        break;  // waits for room, with no thread
                    } else if (place.posted >= place.room(*flight)) {
                        ++at;  // waits for its place, with no thread
                        continue;
                    } else {
                        post(flight, place);
                        if (flight->refused) give_up_queued(flight, told);
                        if (flight->posted) {
                            ++asker.posted;
                            ++posted_loads;
                            ++place.posted;
                        }
                    }
                    at = asker.queued.erase(at);
                    if (flight->done) emptied.emplace_back(flight->place, id);
                }
            }
        }
        for (const auto& [place, asker] : emptied) prune(place, asker, closing);
    }

    // Gives the threads the job of running `flight` in its place's lane.
    void post(const std::shared_ptr<Flight>& flight, Place& place) {
        if (!place.lane) place.lane.emplace(threads.lane({.at_once = KeyLoads::kPlaceAtOnce}));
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
            platform::JobOptions(
                [weak, flight](JobEnd end) {
                    if (const auto state = weak.lock()) state->ended(flight, end);
                },
                settings.stuck_after * static_cast<std::int64_t>(std::max<std::size_t>(flight->calls, 1))));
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
        auto& place = place_named(flight->place);
        if (place.posted > 0) --place.posted;
    }

    // Lets go of what was kept longer than `kKeptFor`, and, past `kKeptBytes`, of what came first
    // (what every key told of it has asked for again is let go as it is taken).
    void age_kept(Clock::MonotonicPoint now) {
        for (auto at = kept.begin(); at != kept.end();) {
            const auto kept_for = at->second.for_whom.empty() ? KeyLoads::kKeptAfterTaken : KeyLoads::kKeptFor;
            if (now - at->second.came < kept_for) {
                ++at;
                continue;
            }
            kept_cost -= std::min(kept_cost, at->second.cost);
            at = kept.erase(at);
        }
        while (!kept.empty() && kept_cost > KeyLoads::kKeptBytes) {
            auto oldest = std::min_element(kept.begin(), kept.end(),
                                           [](const auto& a, const auto& b) { return a.second.came < b.second.came; });
            kept_cost -= std::min(kept_cost, oldest->second.cost);
            kept.erase(oldest);
        }
    }

    void keep(const std::string& what, std::shared_ptr<const void> result, std::size_t cost,
              std::vector<Told> for_whom) {
        const auto now = settings.clock->monotonic_now();
        if (const auto found = kept.find(what); found != kept.end()) {
            kept_cost -= std::min(kept_cost, found->second.cost);
            kept.erase(found);
        }
        if (cost > KeyLoads::kKeptBytes) return;
        kept.emplace(what, Kept{std::move(result), now, cost, std::move(for_whom)});
        kept_cost += cost;
        age_kept(now);
    }

    // What was kept of `what` for the key asking, if anything. Once the last key it was kept for
    // has taken it, it stays `kKeptAfterTaken` more for the others that ask (keys of the same
    // file or icon that joined no load).
    std::optional<std::shared_ptr<const void>> take_kept(const std::string& what, const SvgRequestScope* scope) {
        if (kept.empty()) return std::nullopt;
        age_kept(settings.clock->monotonic_now());
        const auto found = kept.find(what);
        if (found == kept.end()) return std::nullopt;
        auto result = found->second.result;
        auto& for_whom = found->second.for_whom;
        if (scope != nullptr && scope->requester)
            std::erase_if(for_whom, [&](const Told& t) { return same_key(t, *scope) || t.who.expired(); });
        if (for_whom.empty() && !found->second.taken) {
            found->second.taken = true;
            found->second.came = settings.clock->monotonic_now();
        }
        return result;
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
            if (!told.empty() && !flight->error) keep(flight->what, flight->result, made.second, told);
            forget(flight);
            auto& place = place_named(flight->place);
            if (place.flights > 0) --place.flights;
            off_the_threads(flight);
            place.answers = !flight->stuck;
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
            uncrowd(told);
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
            auto& place = place_named(flight->place);
            if (end == JobEnd::overran) {
                // Its place is stuck: what waits there is given up (its lane closed, below),
                // and what asks there from now on is left out at once.
                off_the_threads(flight);
                flight->stuck = true;
                if (!place.stuck) place.stuck = flight;  // answers again once this one returns
                place.answers = false;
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
                stop_looking(*flight);
                if (place.flights > 0) --place.flights;
                off_the_threads(flight);
                // Told once the place answers; with the threads stopped, at once.
                if (place.stuck) {
                    append(place.told, flight->told);
                } else {
                    told = std::move(flight->told);
                }
                post_queued(told, closing);
                uncrowd(told);
                prune(flight->place, flight->asker, closing);
            }
        }
        closing.clear();
        tell(told);
    }

    // Has `what` looked at in the background, for no one waiting: the look of a file's stamp
    // `path` that keys were drawn with. Nothing when its place is stuck or its asker at its
    // bound (the keys are drawn with it then, told when a later look finds it changed).
    void look_again(const std::string& what, const std::string& place_name, const std::string& path,
                    std::uint64_t asker_id, std::function<KeyLoads::Made()> load) {
        std::vector<Told> told;
        std::vector<JobThreads::Lane> closing;
        {
            std::lock_guard lock(mutex);
            auto& place = place_named(place_name);
            auto& asker = askers[asker_id];
            const bool room = !place.stuck && asker.stuck < settings.most_stuck_per_asker &&
                              !(asker.stuck > 0 && crowded()) && !flights.contains(what);
            if (room) {
                auto flight = std::make_shared<Flight>();
                flight->what = what;
                flight->place = place_name;
                flight->asker = asker_id;
                flight->looks_at = path;
                flight->side_by_side = true;
                flight->load = std::move(load);
                flights.emplace(what, flight);
                ++place.flights;
                asker.queued.push_back(flight);
                // One the threads refuse is asked again by the next key drawn with the stamp.
                post_queued(told, closing);
            } else if (const auto found = known.find(path); found != known.end()) {
                found->second.looking = false;  // the next key drawn with it asks again
            }
            prune(place_name, asker_id, closing);
        }
        closing.clear();
        tell(told);
    }

    // The stamp known of `path` for a key drawn now (see `KeyLoads::known_stamp`), and whether
    // to look at it again in the background; none: not known, or due a look this thread waits for.
    std::optional<std::optional<platform::FileStamp>> known_for_now(const std::string& path, bool& look, bool& due) {
        const auto now = settings.clock->monotonic_now();
        const SvgRequestScope* const scope = svg_request_scope();
        std::lock_guard lock(mutex);
        const auto found = known.find(path);
        if (found == known.end()) return std::nullopt;
        Known& file = found->second;
        const bool fresh = now - file.looked < KeyLoads::kStampFresh;
        if (!fresh && !KeyLoadWait::allowed()) {
            due = true;
            return std::nullopt;
        }
        add_told(file.drawn, scope);
        if (!fresh && !file.looking) {
            file.looking = true;
            look = true;
        }
        return file.stamp;
    }

    std::optional<std::shared_ptr<const void>> fetch(const std::string& what, const std::string& place_name,
                                                     std::function<KeyLoads::Made()>& load, std::size_t calls,
                                                     bool side_by_side) {
        // A load that needs another (a program's icon read from its theme's folder) fetches it
        // itself: waiting for a thread of its own pool could wait for itself.
        if (threads.running_here()) return load().first;
        const SvgRequestScope* const scope = svg_request_scope();
        const std::uint64_t asker_id = scope != nullptr && scope->requester ? scope->requester->lasting_id() : 0;
        const std::optional<Clock::MonotonicPoint> deadline = KeyLoadWait::until(*settings.clock);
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
            if (auto result = take_kept(what, scope)) return result;
            // A place is made only for a load of it: a key left out makes none.
            if (const auto found = places.find(place_name); found != places.end() && found->second.stuck)
                return left_out(found->second.told);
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
                flight->calls = calls;
                flight->side_by_side = side_by_side;
                flight->load = load;
                flights.emplace(what, flight);
                ++place_named(place_name).flights;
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
                    scope->load_comes();
                }
            }
            return std::nullopt;
        }
    }
};

KeyLoads::Settings KeyLoads::program_settings() {
    Settings settings;
    settings.threads = kProgramThreads;
    return settings;
}

KeyLoads::KeyLoads(Settings settings) : state_(std::make_shared<State>(std::move(settings))) {}

KeyLoads::~KeyLoads() = default;

std::optional<std::shared_ptr<const void>> KeyLoads::fetch(const std::string& what, const std::string& place,
                                                           std::function<Made()> load, std::size_t calls,
                                                           bool side_by_side) {
    return state_->fetch(what, place, load, calls, side_by_side);
}

namespace {

// Looks at a file's stamp and notes what it found (and tells the keys drawn with another).
std::optional<platform::FileStamp> look_at_stamp(const std::weak_ptr<KeyLoads::State>& weak,
                                                 const std::filesystem::path& path, bool background) {
    // The loads aren't held while the file system is asked: a call that hangs past their end
    // keeps nothing of them.
    std::function<std::optional<platform::FileStamp>(const std::filesystem::path&)> look;
    Clock::MonotonicPoint began;
    if (const auto state = weak.lock()) {
        look = state->settings.stamp;
        began = state->settings.clock->monotonic_now();
    } else {
        return std::nullopt;
    }
    auto stamp = look(path);
    std::vector<Told> told;
    if (const auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->note_stamp(path.string(), stamp, began, background, told);
    }
    tell(told);
    return stamp;
}

}  // namespace

std::optional<std::optional<platform::FileStamp>> KeyLoads::stamp(const std::filesystem::path& path) {
    return load<std::optional<platform::FileStamp>>(
        "stamp " + path.string(), load_place(path),
        [weak = std::weak_ptr<State>(state_), path] { return look_at_stamp(weak, path, false); }, {}, 1, true);
}

std::optional<std::optional<platform::FileStamp>> KeyLoads::known_stamp(const std::filesystem::path& path) {
    bool look = false;
    bool due = false;
    const std::string name = path.string();
    auto known = state_->known_for_now(name, look, due);
    if (look) {
        const SvgRequestScope* const scope = svg_request_scope();
        const std::uint64_t asker = scope != nullptr && scope->requester ? scope->requester->lasting_id() : 0;
        state_->look_again("stamp " + name, load_place(path), name, asker,
                           [weak = std::weak_ptr<State>(state_), path]() -> Made {
                               auto value = std::make_shared<const std::optional<platform::FileStamp>>(
                                   look_at_stamp(weak, path, true));
                               return {std::move(value), sizeof(std::optional<platform::FileStamp>)};
                           });
    }
    // Due a look this thread waits for.
    if (due) return stamp(path);
    return known;
}

std::optional<FileBytes> KeyLoads::bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return load<FileBytes>(
        "bytes " + std::to_string(max_bytes) + " " + path.string(), load_place(path),
        [weak = std::weak_ptr<State>(state_), stamp = state_->settings.stamp, read = state_->settings.read, path,
         max_bytes] {
            FileBytes file;
            Clock::MonotonicPoint began;
            if (const auto state = weak.lock()) began = state->settings.clock->monotonic_now();
            const auto before = stamp(path);
            const auto noted = [&](bool stable) {
                const auto state = weak.lock();
                if (!state) return;
                std::vector<Told> told;
                {
                    std::lock_guard lock(state->mutex);
                    if (stable) {
                        state->note_stamp(path.string(), before, began, false, told);
                    } else {
                        state->forget_stamp(path.string(), told);
                    }
                }
                tell(told);
            };
            if (!before || before->size > max_bytes) {
                noted(true);
                return file;
            }
            auto bytes = read(path, max_bytes);
            if (!bytes) return file;
            file.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
            // A file that changed while it was read is no version of it to keep.
            if (const auto after = stamp(path); after && *after == *before) file.stamp = before;
            noted(file.stamp.has_value());
            return file;
        },
        [](const FileBytes& file) { return sizeof file + (file.bytes ? file.bytes->size() : 0); }, kFileLoadCalls,
        true);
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

std::size_t KeyLoads::on_the_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->posted_loads;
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

KeyLoadWait::KeyLoadWait(std::chrono::nanoseconds budget) : WaitBudget(key_loads()->clock().monotonic_now() + budget) {}

std::optional<platform::Clock::MonotonicPoint>& KeyLoadWait::slot() {
    thread_local std::optional<platform::Clock::MonotonicPoint> deadline;
    return deadline;
}

std::optional<platform::Clock::MonotonicPoint> KeyLoadWait::until(platform::Clock& clock) {
    if (auto deadline = allowed()) return deadline;
    if (const auto wait = svg_wait_allowed()) return clock.monotonic_now() + *wait;
    return std::nullopt;
}

}  // namespace corvanel::render
