#include "render/svg_queue.h"

#include "platform/base/job_threads.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanel::render {

namespace {

using TimePoint = platform::Clock::MonotonicPoint;

// Who asked for a drawing without anyone of its own: the editor's threads and the like.
constexpr std::uint64_t anyone = 0;

// One thread waiting for a drawing.
struct Waiter {
    platform::Bell bell;
    std::optional<SvgDrawing> drawing;  // set under the queue's lock
};

// One request of one requester that doesn't wait: told when the drawing comes.
struct Wait {
    std::weak_ptr<SvgRequester> requester;  // empty for anyone
    std::uint64_t id = anyone;
    std::uint64_t round = 0;
    std::uint64_t tag = 0;

    // Whether the requester still wants it: it is there and hasn't left since.
    bool wanted() const {
        if (id == anyone) return true;
        const auto alive = requester.lock();
        return alive && alive->round() == round;
    }
    // Whether the requester may still ask for it again: it is there and has left at most twice
    // since (to another page and back).
    bool may_return() const {
        if (id == anyone) return true;
        const auto alive = requester.lock();
        return alive && alive->round() - round <= 2;
    }
};

// The requesters a finished drawing is kept for, each by its latest request.
using Lacking = std::map<std::uint64_t, Wait>;

struct Request {
    std::uint32_t w = 0, h = 0;
    SvgPlacement placement = SvgPlacement::fit;
    std::size_t document_at = 0;  // where the document starts in the request's key
    std::uint64_t serial = 0;
    std::size_t document_hash = 0;
    std::vector<Wait> waits;
    // Threads waiting for it, each with the requester it asked for.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Waiter>>> waiters;
    // The requesters in whose turn it stands.
    std::set<std::uint64_t> lanes;
    bool drawing = false;
    // While it is drawn, the requester whose turn it took: charged with its time.
    std::uint64_t turn_of = anyone;
    TimePoint retry_at{};
    std::chrono::milliseconds retry_after = SvgDrawingQueue::first_retry;

    bool asked_by(std::uint64_t id) const {
        return std::any_of(waits.begin(), waits.end(), [&](const Wait& w) { return w.id == id && w.wanted(); }) ||
               std::any_of(waiters.begin(), waiters.end(), [&](const auto& w) { return w.first == id; });
    }
};

// One requester's requests in the order it asked for them, by serial, and the drawing time its
// turns took, on the queue's scale (`State::turns_at`).
struct Lane {
    std::deque<std::uint64_t> serials;
    std::chrono::nanoseconds spent{0};
    // Its drawings handed to the drawer and not back yet.
    std::size_t out = 0;
};

struct Kept {
    SharedImage picture;  // null: no picture
    Lacking lacking;
    std::size_t cost = 0;
    std::uint64_t age = 0;
};

SvgDrawing copy_of(const SharedImage& picture) {
    return picture ? SvgDrawing::drawn(picture->clone()) : SvgDrawing::none();
}

std::size_t hash_of_document(std::string_view key, std::size_t document_at) {
    return std::hash<std::string_view>{}(key.substr(document_at));
}

}  // namespace

struct SvgDrawingQueue::State : std::enable_shared_from_this<SvgDrawingQueue::State> {
    std::shared_ptr<SvgRasterizer> drawer;
    std::shared_ptr<platform::Clock> clock;
    std::chrono::milliseconds deadline{};

    mutable std::mutex mutex;
    // One per place for a job that hands the drawer its drawings (a serve-job): rung for a new
    // request, for a drawing another serve-job may hand over, and for stopping; which places
    // have a serve-job out, and which of those wait. A serve-job ends once nothing is left to
    // draw or try again, so an idle queue has none.
    std::vector<platform::Bell> wakes;
    std::vector<bool> idle;
    std::vector<bool> serving;
    bool stop = false;
    // Where serve-jobs run; null once the queue is gone.
    platform::JobThreads* threads = nullptr;
    // Per thread, when the drawing it handed to the drawer was handed over, while that is out;
    // how many are out; and when drawings came back since the oldest out was handed over (room
    // made once, so that taking a drawing back allocates nothing). A drawing's own time counts
    // from when it was handed over or, if later, from when the last other drawing that came
    // back before it did so: a drawer that draws one at a time began it then.
    std::vector<std::optional<TimePoint>> handed;
    // Per thread, whether the drawing it handed over is of a document known to draw quickly.
    std::vector<bool> handed_quick;
    std::size_t out = 0;
    std::vector<TimePoint> backs;
    static constexpr std::size_t max_backs = 64;
    std::unordered_map<std::string, Request> requests;
    std::unordered_map<std::uint64_t, std::pair<const std::string, Request>*> by_serial;
    std::uint64_t next_serial = 1;
    std::size_t waiting_bytes = 0;
    // Each requester's requests and the drawing time its turns took. The next turn goes to the
    // requester that took the least; among equals to the one after the requester served last.
    // `turns_at` is where the turn given last started: a requester below it (one that asks
    // again after a while) starts its turn there, with no credit for the while.
    std::map<std::uint64_t, Lane> lanes;
    std::chrono::nanoseconds turns_at{0};
    std::uint64_t last_lane = 0;
    // Whether the drawer was seen not ready (a helper starting, ended after a quiet while, or
    // held back) and has drawn nothing since: a helper that has just started has begun no
    // drawing yet, so what is asked of it counts as asked of a drawer still starting, however
    // soon it said it was ready (a press starts it, and the page it turns to may ask only
    // after that).
    std::atomic<bool> cold{false};
    // Documents that ran to the deadline, by hash, oldest first.
    std::deque<std::size_t> slow_order;
    std::unordered_set<std::size_t> slow_documents;
    // How long each document's last drawing took, by hash, oldest first.
    std::unordered_map<std::size_t, std::chrono::nanoseconds> drawn_in;
    std::deque<std::size_t> timed_order;
    // Requests refused while the queue was full: told once there is room, to ask again.
    std::vector<Wait> refused;
    bool refused_anyone = false;
    // What was drawn, by key, for the requesters that still lack it.
    std::unordered_map<std::string, Kept> kept;
    std::map<std::uint64_t, const std::string*> kept_by_age;
    std::uint64_t next_age = 0;
    std::size_t kept_bytes = 0;

    static std::size_t cost_of(const std::string& key, const SharedImage& picture) {
        return key.size() + (picture ? picture->bytes().size() : 0);
    }

    void forget_kept(std::unordered_map<std::string, Kept>::iterator found) {
        kept_bytes -= std::min(kept_bytes, found->second.cost);
        kept_by_age.erase(found->second.age);
        kept.erase(found);
    }

    // Keeps a drawing for the requesters that lack it. What no requester may ask for again goes
    // first (a requester that is gone or left more often since, and one that found the drawing
    // in a cache of its own, as a deck of the same model as the one that took it first); past
    // the bounds the oldest go, one at a time, and the newest is always kept.
    void keep(const std::string& key, const SharedImage& picture, Lacking lacking) {
        if (lacking.empty()) return;
        for (auto at = kept.begin(); at != kept.end();) {
            const auto next = std::next(at);
            std::erase_if(at->second.lacking, [](const auto& entry) { return !entry.second.may_return(); });
            if (at->second.lacking.empty()) forget_kept(at);
            at = next;
        }
        const std::size_t cost = cost_of(key, picture);
        while (!kept.empty() && (kept.size() >= max_kept || kept_bytes + cost > max_kept_bytes))
            forget_kept(kept.find(*kept_by_age.begin()->second));
        const auto [at, added] = kept.try_emplace(key, Kept{picture, std::move(lacking), cost, next_age});
        if (!added) return;
        kept_by_age.emplace(next_age++, &at->first);
        kept_bytes += cost;
    }

    void remember_slow(std::size_t document) {
        if (!slow_documents.insert(document).second) return;
        slow_order.push_back(document);
        if (slow_order.size() > max_slow_documents) {
            slow_documents.erase(slow_order.front());
            slow_order.pop_front();
        }
    }

    void remember_time(std::size_t document, std::chrono::nanoseconds took) {
        if (drawn_in.insert_or_assign(document, took).second) {
            timed_order.push_back(document);
            if (timed_order.size() > max_timed_documents) {
                drawn_in.erase(timed_order.front());
                timed_order.pop_front();
            }
        }
    }

    // The drawer's state as what is asked of it now finds it: a cold drawer counts as starting.
    SvgDrawerState drawer_state() {
        const SvgDrawerState state = drawer->state();
        if (state != SvgDrawerState::ready) {
            cold = true;
            return state;
        }
        return cold ? SvgDrawerState::starting : state;
    }

    enum class Comes { no, by_then };

    // Whether a drawing of `request`, asked for now, can come within `soon`: the drawer isn't
    // held back by a start that failed, the document never ran to the deadline and waits for no
    // retry, and the drawings that may go before it take no longer with it, each counted for what
    // its document's last drawing took (a document never drawn for nothing). Those are the
    // drawings out, less what the drawer has spent on the one it is on, but at least as long
    // again as that (one that runs long is taken for costly), then every other drawing waiting
    // that is still wanted and may be drawn by then, except those that ran to the deadline (they
    // go behind what is ready). A drawer that must start first (`SvgDrawerState::starting`), or
    // has just started and drawn nothing yet (`cold`), draws them once started: what it has
    // spent on a drawing out is its start, not the drawing, and the start itself counts for
    // nothing (it is waited for only as long as the requester waits anyway).
    Comes comes_within(const Request& request, std::chrono::nanoseconds soon, TimePoint now) {
        const SvgDrawerState state = drawer_state();
        if (state == SvgDrawerState::held_back || slow_documents.contains(request.document_hash) ||
            request.retry_at > now)
            return Comes::no;
        const bool starting = state == SvgDrawerState::starting;
        const auto took = [&](const Request& drawing) {
            const auto found = drawn_in.find(drawing.document_hash);
            return found == drawn_in.end() ? std::chrono::nanoseconds::zero() : found->second;
        };
        const auto wanted = [](const Request& drawing) {
            return !drawing.waiters.empty() ||
                   std::any_of(drawing.waits.begin(), drawing.waits.end(), [](const Wait& w) { return w.wanted(); });
        };
        std::chrono::nanoseconds out_took{0}, before{0};
        for (const auto& [key, other] : requests) {
            if (other.drawing) {
                out_took += took(other);
            } else if (&other != &request && !request.drawing && !slow_documents.contains(other.document_hash) &&
                       other.retry_at <= now + soon && wanted(other)) {
                before += took(other);
            }
        }
        if (!request.drawing) before += took(request);
        std::optional<TimePoint> begun;
        for (const auto& at : handed)
            if (at && (!begun || *at < *begun)) begun = at;
        if (starting) {
            before += out_took;
        } else if (begun) {
            for (const auto back : backs) begun = std::max(*begun, back);
            const auto on_it = std::max(now - *begun, std::chrono::nanoseconds::zero());
            before += std::max(out_took - on_it, on_it);
        }
        return before > soon ? Comes::no : Comes::by_then;
    }

    void erase_request(std::unordered_map<std::string, Request>::iterator at) {
        waiting_bytes -= std::min(waiting_bytes, at->first.size());
        by_serial.erase(at->second.serial);
        requests.erase(at);
    }

    // Drops from each turn what its requester no longer wants, and the requests nobody wants.
    // A requester with nothing left to draw and out is forgotten once what it took counts for
    // nothing more (others caught up with it), and every one once the queue has nothing to do.
    void sweep() {
        for (auto lane = lanes.begin(); lane != lanes.end();) {
            auto& serials = lane->second.serials;
            std::erase_if(serials, [&](std::uint64_t serial) {
                const auto found = by_serial.find(serial);
                if (found == by_serial.end()) return true;
                Request& request = found->second->second;
                if (request.asked_by(lane->first)) return false;
                request.lanes.erase(lane->first);
                return true;
            });
            const bool done = serials.empty() && lane->second.out == 0 && lane->second.spent <= turns_at;
            lane = done ? lanes.erase(lane) : std::next(lane);
        }
        for (auto at = requests.begin(); at != requests.end();) {
            const auto next = std::next(at);
            if (!at->second.drawing && at->second.lanes.empty()) erase_request(at);
            at = next;
        }
        if (requests.empty() && out == 0) {
            lanes.clear();
            turns_at = std::chrono::nanoseconds::zero();
        }
    }

    // Whether `request`'s document drew quickly the last time.
    bool quick(const Request& request) const {
        const auto took = drawn_in.find(request.document_hash);
        return took != drawn_in.end() && took->second < quick_drawing;
    }

    struct Pick {
        std::uint64_t lane = 0;
        std::uint64_t serial = 0;
    };

    // The next request to draw: the oldest ready request of the requester whose drawings took
    // the least (`lanes`), so that one whose drawing was costly lets the others' drawings go
    // first until they took as long. A document that ran to the deadline comes only when
    // nothing else is ready, its requester's other requests keeping their turn, and is never
    // handed over behind another drawing; any other document goes behind another only when one
    // of the two drew quickly before (`quick_drawing`), so that what is asked for meanwhile
    // waits for one costly drawing at most (a requester whose next can't go yet offers nothing
    // until then). Sets `until` to when a request backing off is next ready when none is now.
    std::optional<Pick> pick(TimePoint now, TimePoint& until) {
        until = platform::Clock::forever;
        if (lanes.empty()) return std::nullopt;
        bool out_quick = true;
        for (std::size_t thread = 0; thread < handed.size(); ++thread)
            if (handed[thread] && !handed_quick[thread]) out_quick = false;
        for (const bool costly : {false, true}) {
            if (costly && out > 0) break;
            // Each requester once, from the one after the last served, so that the first of
            // equals wins (nothing allocated: a queue thread can't fail here).
            std::optional<Pick> best;
            std::chrono::nanoseconds best_spent{0};
            auto lane = lanes.upper_bound(last_lane);
            for (std::size_t left = lanes.size(); left > 0; --left, ++lane) {
                if (lane == lanes.end()) lane = lanes.begin();
                const auto spent = std::max(lane->second.spent, turns_at);
                if (best && spent >= best_spent) continue;
                for (const auto serial : lane->second.serials) {
                    // What was drawn since the last sweep is still in its turn.
                    const auto found = by_serial.find(serial);
                    if (found == by_serial.end()) continue;
                    const Request& request = found->second->second;
                    if (request.drawing) continue;
                    if (request.retry_at > now) {
                        until = std::min(until, request.retry_at);
                        continue;
                    }
                    if (slow_documents.contains(request.document_hash) != costly) continue;
                    if (!costly && !out_quick && !quick(request)) break;
                    best = Pick{lane->first, serial};
                    best_spent = spent;
                    break;
                }
            }
            if (best) return best;
        }
        return std::nullopt;
    }

    // Gives requester `id`'s turn the time its drawing took, once back.
    void charge(std::uint64_t id, std::chrono::nanoseconds took) {
        const auto lane = lanes.find(id);
        if (lane == lanes.end()) return;
        lane->second.spent += std::max(took, std::chrono::nanoseconds::zero());
        --lane->second.out;
    }

    // Tells each requester that waits for `request` that its drawing came, and gives it to
    // the threads that wait. Gives the requesters that lack it now.
    Lacking hand_out(Request& request, const SharedImage& picture,
                     std::vector<std::pair<std::shared_ptr<SvgRequester>, std::vector<std::uint64_t>>>& tell,
                     bool& tell_anyone) {
        Lacking lacking;
        const auto lacks = [&](const Wait& wait) {
            const auto [at, added] = lacking.try_emplace(wait.id, wait);
            if (!added && at->second.round < wait.round) at->second = wait;
        };
        for (const auto& wait : request.waits) {
            if (wait.id == anyone) {
                lacks(wait);
                tell_anyone = true;
                continue;
            }
            auto requester = wait.requester.lock();
            if (!requester) continue;
            // A requester that left since is not told, but the drawing is kept for it: the
            // page it left may be shown again before the drawing is let go.
            lacks(wait);
            if (requester->round() != wait.round) continue;
            auto told = std::find_if(tell.begin(), tell.end(), [&](const auto& t) { return t.first == requester; });
            if (told == tell.end()) {
                tell.emplace_back(std::move(requester), std::vector<std::uint64_t>{});
                told = std::prev(tell.end());
            }
            told->second.push_back(wait.tag);
        }
        for (const auto& [id, waiter] : request.waiters) {
            try {
                waiter->drawing = copy_of(picture);
            } catch (const std::bad_alloc&) {
                waiter->drawing = SvgDrawing::unavailable();
            }
            waiter->bell.ring();
        }
        return lacking;
    }

    // Once there is room again, whoever was refused is told to ask again.
    void tell_refused(std::vector<std::pair<std::shared_ptr<SvgRequester>, std::vector<std::uint64_t>>>& tell,
                      bool& tell_anyone) {
        if (refused.empty() && !refused_anyone) return;
        if (requests.size() >= max_waiting) return;
        tell_anyone = tell_anyone || refused_anyone;
        refused_anyone = false;
        for (const auto& wait : refused) {
            auto requester = wait.requester.lock();
            if (!requester || requester->round() != wait.round) continue;
            tell.emplace_back(std::move(requester), std::vector<std::uint64_t>{wait.tag});
        }
        refused.clear();
    }

    void ring_all() {
        for (auto& bell : wakes) bell.ring();
    }

    // Wakes one serve-job that waits, or else posts one more while there is a place for it:
    // one serve-job looks at what is new (the others draw or look on their own once done), so
    // that a request costs whoever asks one ring at most. Called under the lock.
    void wake_one() {
        for (std::size_t other = 0; other < wakes.size(); ++other) {
            if (!idle[other]) continue;
            idle[other] = false;
            wakes[other].ring();
            return;
        }
        if (stop || threads == nullptr) return;
        for (std::size_t place = 0; place < wakes.size(); ++place) {
            if (serving[place]) continue;
            serving[place] = true;
            const auto posted = threads->post([self = shared_from_this(), place] { self->serve_job(place); });
            if (posted != platform::Posted::taken) serving[place] = false;  // the next request tries again
            return;
        }
    }

    // A serve-job: serves until nothing is left to draw or try again, then gives its place up.
    void serve_job(std::size_t self) {
        try {
            serve(self);
        } catch (...) {
            std::lock_guard lock(mutex);
            serving[self] = false;
            idle[self] = false;
            throw;
        }
    }

    // Takes back the drawing thread `self` handed over, which came back at `ended`: gives when
    // its own time began.
    TimePoint came_back(std::size_t self, TimePoint ended) {
        TimePoint from = *handed[self];
        // The last other drawing back before this one (another thread may take its own back
        // later than this one, though it came back earlier).
        for (const auto back : backs)
            if (back <= ended) from = std::max(from, back);
        handed[self].reset();
        --out;
        // What came back before every drawing still out was handed over tells none of them
        // anything; past the bound the oldest goes (a time then counts from earlier, never later).
        std::optional<TimePoint> oldest;
        for (const auto& at : handed)
            if (at && (!oldest || *at < *oldest)) oldest = at;
        std::erase_if(backs, [&](TimePoint back) { return !oldest || back < *oldest; });
        if (oldest) {
            if (backs.size() >= max_backs) backs.erase(std::min_element(backs.begin(), backs.end()));
            backs.push_back(ended);
        }
        return std::min(from, ended);
    }

    // What a serve-job in place `self` does, each waiting on `wakes[self]`.
    void serve(std::size_t self) {
        std::unique_lock lock(mutex);
        while (!stop) {
            sweep();
            TimePoint until;
            const auto now = clock->monotonic_now();
            const auto picked = pick(now, until);
            if (!picked) {
                if (until == platform::Clock::forever) break;  // nothing to draw nor to try again
                idle[self] = true;
                lock.unlock();
                (void)clock->wait_until(until, wakes[self]);
                lock.lock();
                idle[self] = false;
                continue;
            }
            last_lane = picked->lane;
            // The turn starts where the turns are, or later when this requester took more.
            Lane& lane = lanes.at(picked->lane);
            lane.spent = std::max(lane.spent, turns_at);
            turns_at = lane.spent;
            ++lane.out;
            // Nodes of the map stay where they are: the key (and the document in it) outlives
            // the unlocked drawing, as a request being drawn is never removed.
            auto* const entry = by_serial.at(picked->serial);
            const std::string& stored_key = entry->first;
            Request& request = entry->second;
            request.drawing = true;
            request.turn_of = picked->lane;
            handed[self] = clock->monotonic_now();
            handed_quick[self] = quick(request);
            // Handed to a drawer that must start first, or has drawn nothing since it started,
            // its time is mostly the start's: not the document's to remember.
            const bool timed = drawer_state() == SvgDrawerState::ready;
            ++out;
            if (out < wakes.size()) {
                TimePoint next_until;
                if (pick(now, next_until)) wake_one();
            }
            const std::span<const std::uint8_t> document(
                reinterpret_cast<const std::uint8_t*>(stored_key.data()) + request.document_at,
                stored_key.size() - request.document_at);
            const auto w = request.w, h = request.h;
            const auto placement = request.placement;
            lock.unlock();
            SvgDrawing drawing;
            try {
                drawing = drawer->rasterize(document, w, h, placement);
            } catch (const std::bad_alloc&) {
                drawing = SvgDrawing::unavailable();  // memory short: tried again later
            } catch (...) {
                drawing = SvgDrawing::none();
            }
            // Taken back under the lock as it comes, before its picture is copied: a drawing
            // back later never counts from before this one came back, and the next turn is
            // given knowing what this one took.
            lock.lock();
            const auto ended = clock->monotonic_now();
            const auto drawn_from = came_back(self, ended);
            charge(request.turn_of, ended - drawn_from);
            if (!drawing.for_now()) cold = false;
            if (!drawing.for_now() && timed) {
                try {
                    remember_time(request.document_hash, ended - drawn_from);
                } catch (const std::bad_alloc&) {
                    // Not remembered: the document counts as never drawn.
                }
            }
            if (ended - drawn_from >= deadline) {
                try {
                    remember_slow(request.document_hash);
                } catch (const std::bad_alloc&) {
                    // Not remembered: it merely keeps its place.
                }
            }
            {
                // Another thread may hand the helper its next drawing meanwhile.
                TimePoint next_until;
                if (pick(ended, next_until)) wake_one();
            }
            lock.unlock();
            SharedImage picture;
            if (drawing.picture) {
                try {
                    picture = share(std::move(*drawing.picture));
                } catch (const std::bad_alloc&) {
                    drawing = SvgDrawing::unavailable();
                }
            }
            std::vector<std::pair<std::shared_ptr<SvgRequester>, std::vector<std::uint64_t>>> tell;
            bool tell_anyone = false;
            lock.lock();
            request.drawing = false;
            if (drawing.for_now()) {
                // Whoever waits for it is told now rather than kept for the retries.
                for (const auto& [id, waiter] : request.waiters) {
                    waiter->drawing = SvgDrawing::unavailable();
                    waiter->bell.ring();
                }
                request.waiters.clear();
                request.retry_at = clock->monotonic_now() + request.retry_after;
                request.retry_after = std::min(request.retry_after * 2, last_retry);
                continue;
            }
            auto lacking = hand_out(request, picture, tell, tell_anyone);
            try {
                keep(stored_key, picture, std::move(lacking));
            } catch (const std::bad_alloc&) {
                // Not kept: a later request draws it again.
            }
            erase_request(requests.find(stored_key));
            tell_refused(tell, tell_anyone);
            lock.unlock();
            for (const auto& [requester, tags] : tell) requester->arrived(tags);
            if (tell_anyone) svg_drawings_signal().bump();
            lock.lock();
        }
        serving[self] = false;
        idle[self] = false;
    }
};

namespace {

platform::JobThreads::Settings serve_threads(std::size_t at_once) {
    // A serve-job that throws is written to standard error (this layer has no log).
    return {.name = "svg queue",
            .threads = at_once,
            .keep_idle = false,
            .max_waiting = platform::JobThreads::kUnbounded,
            .limit = std::nullopt,
            .spare_threads = 0,
            .clock = nullptr,
            .report = nullptr};
}

}  // namespace

SvgDrawingQueue::SvgDrawingQueue(std::shared_ptr<SvgRasterizer> drawer, std::shared_ptr<platform::Clock> clock,
                                 std::chrono::milliseconds deadline, std::size_t at_once)
    : state_(std::make_shared<State>()), threads_(serve_threads(std::max<std::size_t>(at_once, 1))) {
    state_->drawer = std::move(drawer);
    state_->clock = std::move(clock);
    state_->deadline = deadline;
    state_->wakes.resize(std::max<std::size_t>(at_once, 1));
    state_->idle.assign(state_->wakes.size(), false);
    state_->serving.assign(state_->wakes.size(), false);
    state_->handed.resize(state_->wakes.size());
    state_->handed_quick.assign(state_->wakes.size(), false);
    state_->backs.reserve(State::max_backs);
    state_->threads = &threads_;
}

SvgDrawingQueue::~SvgDrawingQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->threads = nullptr;
    }
    state_->ring_all();
}

void SvgDrawingQueue::stop_and_join() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->threads = nullptr;
    }
    state_->ring_all();
    threads_.stop_and_join();
}

SvgDrawing SvgDrawingQueue::rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                      SvgPlacement placement) {
    std::string key = fmt::format("{} {}x{} ", static_cast<int>(placement), w, h);
    const std::size_t document_at = key.size();
    key.append(reinterpret_cast<const char*>(document.data()), document.size());
    const auto limit = svg_wait_allowed();
    const SvgRequestScope* scope = svg_request_scope();
    Wait wait;
    if (scope != nullptr && scope->requester) {
        wait = Wait{scope->requester, scope->requester->id(), scope->round(), scope->tag};
    }
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (const auto found = s.kept.find(key); found != s.kept.end()) {
        // A thread that may wait has its copy; a requester that lacked it has it from now on
        // (its own caches keep it), and once none lacks it, it goes.
        SharedImage picture = found->second.picture;
        if (!limit && found->second.lacking.erase(wait.id) != 0 && found->second.lacking.empty())
            s.forget_kept(found);
        lock.unlock();
        return copy_of(picture);
    }
    auto request = s.requests.find(key);
    if (request == s.requests.end()) {
        if (s.requests.size() >= max_waiting || s.waiting_bytes + key.size() > max_waiting_bytes) s.sweep();
        if (s.stop || s.requests.size() >= max_waiting || s.waiting_bytes + key.size() > max_waiting_bytes) {
            // Asked again once there is room.
            if (scope != nullptr) scope->wont_come_soon();
            if (!s.stop && !limit) {
                if (wait.id == anyone) {
                    s.refused_anyone = true;
                } else if (s.refused.size() < max_waiting * 16) {
                    s.refused.push_back(wait);
                }
            }
            return SvgDrawing::unavailable();
        }
        Request fresh;
        fresh.w = w;
        fresh.h = h;
        fresh.placement = placement;
        fresh.document_at = document_at;
        fresh.serial = s.next_serial++;
        fresh.document_hash = hash_of_document(key, document_at);
        s.waiting_bytes += key.size();
        request = s.requests.try_emplace(std::move(key), std::move(fresh)).first;
        s.by_serial.emplace(request->second.serial, &*request);
    }
    Request& entry = request->second;
    if (entry.lanes.insert(wait.id).second) s.lanes[wait.id].serials.push_back(entry.serial);
    s.wake_one();
    if (!limit) {
        const bool known = std::any_of(entry.waits.begin(), entry.waits.end(), [&](const Wait& w) {
            return w.id == wait.id && w.round == wait.round && w.tag == wait.tag;
        });
        if (!known) entry.waits.push_back(wait);
        if (scope != nullptr && scope->soon > std::chrono::nanoseconds::zero()) {
            switch (s.comes_within(entry, scope->soon, s.clock->monotonic_now())) {
                case State::Comes::by_then: scope->comes_by_then(); break;
                case State::Comes::no: scope->wont_come_soon(); break;
            }
        }
        return SvgDrawing::unavailable();
    }
    auto waiter = std::make_shared<Waiter>();
    // Stays in place until the drawing is made, which the waiter is told under the lock.
    Request* const waited = &entry;
    waited->waiters.emplace_back(wait.id, waiter);
    const auto deadline = s.clock->monotonic_now() + *limit;
    while (!waiter->drawing && s.clock->monotonic_now() < deadline) {
        lock.unlock();
        (void)s.clock->wait_until(deadline, waiter->bell);
        lock.lock();
    }
    if (waiter->drawing) return std::move(*waiter->drawing);
    // Given up: the request stays queued for whoever else waits for it.
    std::erase_if(waited->waiters, [&](const auto& w) { return w.second == waiter; });
    return SvgDrawing::unavailable();
}

SvgDrawerState SvgDrawingQueue::state() const {
    return state_->drawer->state();
}

void SvgDrawingQueue::warm_up() {
    // Without the lock: a press warms the drawer up, and waits for no drawing being handed out.
    if (state_->drawer->state() != SvgDrawerState::ready) state_->cold = true;
    state_->drawer->warm_up();
}

std::size_t SvgDrawingQueue::waiting() const {
    std::lock_guard lock(state_->mutex);
    state_->sweep();
    return state_->requests.size();
}

std::size_t SvgDrawingQueue::kept() const {
    std::lock_guard lock(state_->mutex);
    return state_->kept.size();
}

}  // namespace corvanel::render
