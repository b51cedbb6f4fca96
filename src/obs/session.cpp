#include "obs/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>

#include "log/log.h"
#include "obs/catalog.h"
#include "obs/client.h"
#include "obs/link.h"
#include "obs/live.h"
#include "obs/runtime.h"
#include "render/codec.h"

namespace corvanel::obs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kEvents = 0xFFF;
constexpr std::uint32_t kMeterEvents = 0x10000;
constexpr std::size_t kPreviewsPerTick = 5;
constexpr std::size_t kMaxPreviewText = 4 * 1024 * 1024;
// A preview is asked for at 192 x 108; a picture far beyond that isn't decoded.
constexpr std::uint64_t kMaxPreviewBytes = 1920ull * 1080 * 4;
constexpr auto kWantedFor = std::chrono::seconds(3);
// After events were lost to a full queue, the catalog is loaded again, but no sooner than
// this after the last load ended: a peer that floods the queue costs a load per gap at most.
// Events that ask for a new catalog while they keep coming cost a load per gap too: a load
// they ask for begins no sooner than this after the session's last reload began.
constexpr auto kReloadGap = std::chrono::seconds(10);
// Events that ask for a new catalog are answered together: the load waits until the queued
// events are read (so a burst of them costs one load), but never longer than this.
constexpr auto kReloadWaitsAtMost = std::chrono::seconds(1);
// The items of a scene put on air or in preview are asked at most this often, and only for
// the scene shown once the queue has been read (or once they have been owed this long).
constexpr auto kItemsGap = std::chrono::milliseconds(250);
constexpr auto kItemsOwedAtMost = std::chrono::seconds(1);
// The decks are told of what OBS's events changed at once, and then no sooner than this
// after: a storm of changes costs each deck a look per gap, not one per event.
constexpr auto kEventRedrawGap = std::chrono::milliseconds(20);

std::mutex timings_mutex;
ObsTimings timings_value;
std::atomic<int> running_tasks{0};

using Status = std::optional<std::string>;

const Json* field(const Json& data, std::string_view name) {
    if (!data.is_object()) return nullptr;
    const auto found = data.find(name);
    return found == data.end() ? nullptr : &*found;
}
double number_or(const Json& data, std::string_view name, double fallback) {
    const Json* v = field(data, name);
    return v && v->is_number() ? v->get<double>() : fallback;
}
bool flag_or(const Json& data, std::string_view name, bool fallback) {
    const Json* v = field(data, name);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}
std::uint32_t counter(const Json& data, std::string_view name) {
    const double v = number_or(data, name, 0);
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

std::array<std::uint32_t, 4> frame_counters(const Json& stats) {
    return {counter(stats, "renderTotalFrames"), counter(stats, "renderSkippedFrames"),
            counter(stats, "outputTotalFrames"), counter(stats, "outputSkippedFrames")};
}

// A preview answer's picture: the Base64 after "base64," decoded, then the JPEG.
std::optional<render::SharedImage> preview_picture(const Json& answer) {
    const Json* data = field(answer, "imageData");
    if (!data || !data->is_string()) return std::nullopt;
    const auto& text = data->get_ref<const std::string&>();
    const auto start = text.find("base64,");
    if (start == std::string::npos) return std::nullopt;
    const auto bytes = decode_base64(std::string_view(text).substr(start + 7), kMaxPreviewText);
    if (!bytes) return std::nullopt;
    auto image = render::decode_jpeg(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), kMaxPreviewBytes);
    if (!image) return std::nullopt;
    return render::share(std::move(*image));
}

class Session {
public:
    Session(std::shared_ptr<core::Shared> shared, std::shared_ptr<ObsConnection> connection)
        : shared_(std::move(shared)), connection_(std::move(connection)), clock_(shared_->action().clock) {}

    // Whether the session got through to OBS, so that what it learnt has to be let go.
    bool reached() const { return reached_; }
    // Whether OBS sent something the client refused, which ended the session.
    bool refused() const { return refused_; }
    // Whether the catalog loaded and nothing was refused.
    bool went_well() const { return loaded_ && !refused_; }

    asio::awaitable<Status> run() {
        auto& connection = *connection_;
        if (!obs_connection_wanted(connection, *shared_)) co_return std::string(kObsUnwantedStatus);
        ConnectOptions options;
        options.timeout = obs_timings().connect_timeout;
        options.request_timeout = obs_timings().request_timeout;
        options.clock = clock_;
        options.source_states = obs_source_states(kObsCatalogCaps);
        // A removed connection ends its session at once, also in the middle of a request.
        options.abandoned = [connection = std::weak_ptr(connection_)] {
            const auto held = connection.lock();
            return !held || held->stop;
        };
        if (connection.host.empty()) {
            if (!local_obs_running(*shared_->action().processes)) co_return std::string("OBS isn't running");
            auto settings = read_obs_websocket_settings(obs_websocket_settings_path(*shared_));
            if (!settings) co_return settings.error();
            options.host = "127.0.0.1";
            options.port = settings->port;
            options.password = settings->password;
        } else {
            options.host = connection.host;
            options.port = connection.port;
            // The keyring may wait on the user to unlock it: asked off the runtime's thread.
            auto lookup = [secrets = shared_->action().secrets, target = obs_credential_target(connection.name)] {
                return secrets->lookup(target);
            };
            auto found = co_await detail::run_blocking(lookup);
            if (found) options.password = std::move(*found);
            // Removed while the keyring kept it waiting: OBS isn't to be logged in to.
            if (connection.stop) co_return std::string(kObsUnwantedStatus);
        }
        host_ = options.host;
        port_ = options.port;

        auto connected = co_await ObsClient::connect(std::move(options));
        if (!connected) {
            const auto& failure = connected.error();
            refused_ = failure.refused;
            switch (failure.kind) {
                case ConnectFailureKind::Unreachable:
                    co_return fmt::format("Couldn't reach OBS at {}:{}", host_, port_);
                case ConnectFailureKind::TurnedAway:
                    co_return fmt::format(
                        "OBS at {}:{} turned Corvanel away. Check the password, and that OBS is 30.2 or newer", host_,
                        port_);
                case ConnectFailureKind::Other:
                    break;
            }
            co_return fmt::format("Couldn't connect to OBS at {}:{}: {}", host_, port_, failure.text);
        }
        client_ = std::move(*connected);
        reached_ = true;
        auto status = co_await serve();
        refused_ = client_->refused();
        client_->close();
        co_return status;
    }

private:
    // Loads the catalog; the first time OBS has more than is kept, the log says so. A load
    // reads everything anew: events that asked for it or were lost before it began, and
    // items owed to a scene shown, are then owed no more.
    asio::awaitable<tl::expected<void, std::string>> load_catalog() {
        (void)client_->take_dropped_events();
        reload_owed_ = false;
        reload_asked_ = false;
        items_owed_.clear();
        auto refreshed = co_await refresh_obs_catalog(*client_, *connection_);
        if (!refreshed) co_return tl::unexpected(std::move(refreshed.error()));
        reload_at_ = clock_->monotonic_now() + kReloadGap;
        if (refreshed->trimmed && !told_trimmed_) {
            told_trimmed_ = true;
            const auto& caps = kObsCatalogCaps;
            log::write_log_line(fmt::format(
                "OBS at {}:{} has more than Corvanel keeps; it uses the first {} scenes, {} inputs, {} scene items "
                "and {} filters",
                host_, port_, caps.scenes, caps.inputs, caps.items, caps.filters));
        }
        co_return tl::expected<void, std::string>{};
    }

    asio::awaitable<Status> serve() {
        auto& connection = *connection_;
        if (auto refreshed = co_await load_catalog(); !refreshed) {
            co_return fmt::format("OBS didn't answer: {}", refreshed.error());
        }
        loaded_ = true;
        *connection.client.lock() = client_;
        std::string line;
        {
            auto live = connection.live.lock();
            line = fmt::format("{} at {}:{}", live->status_text, host_, port_);
        }
        log::write_log_line(line);
        std::optional<QueuedObsAction> queued = std::exchange(*connection.queued_action.lock(), std::nullopt);
        if (queued && queued->deadline > clock_->monotonic_now()) {
            run_obs_action(*shared_, connection_, std::move(queued->action));
        }

        auto next_tick = clock_->monotonic_now();
        const auto period = obs_timings().tick;
        bool took_event = false;
        for (;;) {
            if (auto ended = co_await catch_up()) co_return *ended;
            // A tick due and events queued are served in turn; queued events are taken without
            // a wait. Otherwise the event is taken only after the wait, so that a tick that
            // wins the race leaves it queued.
            bool tick = clock_->monotonic_now() >= next_tick;
            const bool queued = client_->events_waiting();
            if (tick && queued) tick = !took_event;
            if (!tick && !queued) {
                auto ready = co_await (client_->event_ready() || detail::wait_until(*clock_, std::min(next_tick, owed_at())));
                tick = ready.index() == 1 && clock_->monotonic_now() >= next_tick;
                if (ready.index() == 1 && !tick) continue;  // woken for what is owed
            }
            took_event = !tick;
            if (tick) {
                next_tick += period;
                if (auto ended = co_await on_tick()) co_return *ended;
                // A tick between two status checks only serves previews and meters: while
                // neither is wanted nor subscribed, an idle connection looks once a second.
                if (tick_ % 2 == 0 && !between_ticks_wanted()) {
                    ++tick_;
                    next_tick += period;
                }
                continue;
            }
            auto event = client_->take_event();
            if (!event) {
                if (client_->closed()) co_return std::nullopt;
                continue;
            }
            if (event->type == "ExitStarted") co_return std::nullopt;
            if (auto ended = co_await on_event(*event)) co_return *ended;
            // Events were lost: what OBS has may differ from what we kept.
            if (client_->take_dropped_events()) reload_owed_ = true;
        }
    }

    // When the next thing owed comes due: the decks' look at what events changed, a load
    // events asked for or one after lost events, or a shown scene's items (while events wait,
    // their arrival wakes the session anyway).
    platform::Clock::MonotonicPoint owed_at() {
        auto at = platform::Clock::MonotonicPoint::max();
        if (redraw_owed_) at = redraw_at_;
        if (reload_owed_) at = std::min(at, reload_at_);
        if (reload_asked_) at = std::min(at, std::max(reload_asked_since_, reloaded_at_ + kReloadGap));
        if (!items_owed_.empty()) {
            const auto items = client_->events_waiting() ? std::max(items_at_, items_owed_since_ + kItemsOwedAtMost)
                                                         : items_at_;
            at = std::min(at, items);
        }
        return at;
    }

    // Does what is owed and due: the decks' look; the load events asked for, once the queue
    // is read and the gap since the last reload has passed, or the load after lost events;
    // then the items of the scenes shown, once the queue is read. Ends the session when the
    // load fails.
    asio::awaitable<std::optional<Status>> catch_up() {
        const auto begin = clock_->monotonic_now();
        if (redraw_owed_ && begin >= redraw_at_) bump_for_event();
        const bool asked = reload_asked_ && begin >= reloaded_at_ + kReloadGap &&
                           (!client_->events_waiting() || begin >= reload_asked_since_ + kReloadWaitsAtMost);
        if (asked || (reload_owed_ && begin >= reload_at_)) {
            reloaded_at_ = begin;
            if (auto refreshed = co_await load_catalog(); !refreshed) co_return Status(refreshed.error());
        }
        const auto now = clock_->monotonic_now();
        if (items_owed_.empty() || now < items_at_) co_return std::nullopt;
        if (client_->events_waiting() && now < items_owed_since_ + kItemsOwedAtMost) co_return std::nullopt;
        std::vector<std::string> shown;
        {
            auto live = connection_->live.lock();
            for (const auto& uuid : items_owed_) {
                if (uuid == live->program_scene_uuid || uuid == live->preview_scene_uuid) shown.push_back(uuid);
            }
        }
        items_owed_.clear();
        items_at_ = now + kItemsGap;
        for (auto& uuid : shown) co_await ask_switched_scene_items(*client_, *connection_, std::move(uuid));
        co_return std::nullopt;
    }

    void bump() {
        connection_->signal->bump();
        redraw_owed_ = false;
    }

    // Tells the decks of what an event changed: at once after a quiet spell, else at the
    // end of the gap since the last time (`catch_up`).
    void bump_for_event() {
        const auto now = clock_->monotonic_now();
        if (now < redraw_at_) {
            redraw_owed_ = true;
            return;
        }
        bump();
        redraw_at_ = now + kEventRedrawGap;
    }

    // Ends the session (with its status) when the event asks for it.
    asio::awaitable<std::optional<Status>> on_event(const ObsEvent& event) {
        auto& connection = *connection_;
        if (event.type == "InputVolumeMeters") {
            auto levels = meter_levels(event.data);
            {
                auto live = connection.live.lock();
                if (live->meters == levels) co_return std::nullopt;
                live->meters = std::move(levels);
            }
            bump_for_event();
            co_return std::nullopt;
        }
        EventOutcome outcome;
        {
            auto live = connection.live.lock();
            outcome = apply_obs_event(*live, event, clock_->monotonic_now());
            if (outcome == EventOutcome::AskSceneItems) {
                // Asked once the queue is read, if the scene is still shown then.
                if (items_owed_.empty()) items_owed_since_ = clock_->monotonic_now();
                items_owed_.insert(event.type == "CurrentProgramSceneChanged" ? live->program_scene_uuid
                                                                              : live->preview_scene_uuid);
            }
        }
        bump_for_event();
        // Loaded once the queue is read (`catch_up`): the events waiting with this one, and
        // their changes made in place meanwhile, are all in that one load.
        if (outcome == EventOutcome::ReloadCatalog && !reload_asked_) {
            reload_asked_ = true;
            reload_asked_since_ = clock_->monotonic_now();
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Status>> on_tick() {
        ++tick_;
        if (tick_ % 2 == 0) {
            co_await poll_outputs();
            if (!obs_connection_wanted(*connection_, *shared_) || connection_->stop) {
                co_return Status(std::string(kObsUnwantedStatus));
            }
        }
        co_await fetch_previews();
        bool meters = false;
        bool stats = false;
        {
            const auto now = clock_->monotonic_now();
            auto live = connection_->live.lock();
            meters = live->meters_wanted_until && *live->meters_wanted_until > now;
            stats = live->stats_wanted_until && *live->stats_wanted_until > now;
        }
        if (meters != meters_subscribed_) {
            auto changed = co_await client_->reidentify(meters ? kEvents | kMeterEvents : kEvents);
            if (!changed) co_return Status(changed.error());
            meters_subscribed_ = meters;
            if (!meters) {
                connection_->live.lock()->meters.clear();
                bump();
            }
        }
        if (stats && tick_ % 4 == 0) co_await poll_stats();
        co_return std::nullopt;
    }

    // Whether a preview is wanted, or meters are wanted or still subscribed.
    bool between_ticks_wanted() {
        if (meters_subscribed_) return true;
        const auto now = clock_->monotonic_now();
        auto live = connection_->live.lock();
        return !live->previews_wanted.empty() || (live->meters_wanted_until && *live->meters_wanted_until > now);
    }

    asio::awaitable<void> poll_outputs() {
        auto& connection = *connection_;
        bool recording = false;
        bool streaming = false;
        bool sampled = false;
        {
            auto live = connection.live.lock();
            recording = live->record_state.active;
            streaming = live->stream_state.active;
            sampled = live->stream_sample.has_value();
        }
        if (recording) {
            if (auto answer = co_await client_->request("GetRecordStatus", Json::object())) {
                {
                    auto live = connection.live.lock();
                    live->record_state.secs = duration_secs(number_or(*answer, "outputDuration", 0));
                    live->record_state.paused = flag_or(*answer, "outputPaused", live->record_state.paused);
                }
                bump();
            }
        }
        if (streaming) {
            if (auto answer = co_await client_->request("GetStreamStatus", Json::object())) {
                const auto now = clock_->monotonic_now();
                const double bytes = number_or(*answer, "outputBytes", 0);
                const std::uint64_t total =
                    bytes > 0 ? (bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes)) : 0;
                {
                    auto live = connection.live.lock();
                    live->stream_state.secs = duration_secs(number_or(*answer, "outputDuration", 0));
                    live->stream_state.warning = number_or(*answer, "outputCongestion", 0) > 0.5 ||
                                                 flag_or(*answer, "outputReconnecting", false);
                    if (live->stream_sample) {
                        const std::chrono::duration<double> since = now - live->stream_sample->second;
                        live->bitrate = stream_bitrate(total, live->stream_sample->first, since.count());
                    }
                    live->stream_sample = std::pair{total, now};
                }
                bump();
            }
        } else if (sampled) {
            {
                auto live = connection.live.lock();
                live->bitrate.reset();
                live->stream_sample.reset();
            }
            bump();
        }
    }

    asio::awaitable<void> fetch_previews() {
        std::vector<ObsScene> scenes;
        {
            const auto now = clock_->monotonic_now();
            auto live = connection_->live.lock();
            std::erase_if(live->previews_wanted, [&](const auto& entry) { return !(entry.second > now); });
            scenes = wanted_preview_scenes(*live);
        }
        if (scenes.empty()) co_return;
        std::rotate(scenes.begin(), scenes.begin() + static_cast<std::ptrdiff_t>((tick_ * kPreviewsPerTick) % scenes.size()),
                    scenes.end());
        if (scenes.size() > kPreviewsPerTick) scenes.resize(kPreviewsPerTick);
        for (const auto& scene : scenes) {
            const std::string uuid = uuid_text(scene.uuid);
            Json data = Json::object();
            data["sourceUuid"] = uuid;
            data["imageFormat"] = "jpg";
            data["imageWidth"] = 192;
            data["imageHeight"] = 108;
            data["imageCompressionQuality"] = 80;
            auto answer = co_await client_->request("GetSourceScreenshot", std::move(data));
            if (!answer) continue;
            auto picture = preview_picture(*answer);
            if (!picture) continue;
            connection_->live.lock()->previews[uuid] = std::move(*picture);
            bump();
        }
    }

    asio::awaitable<void> poll_stats() {
        auto answer = co_await client_->request("GetStats", Json::object());
        if (!answer) co_return;
        const auto counters = frame_counters(*answer);
        {
            auto live = connection_->live.lock();
            const auto& previous = live->frame_counters;
            const double render = skipped_share(counters[0], counters[1], previous[0], previous[1]);
            const double output = skipped_share(counters[2], counters[3], previous[2], previous[3]);
            live->stats = ObsStatsSample{number_or(*answer, "activeFps", 0), std::max(render, output),
                                         number_or(*answer, "cpuUsage", 0),
                                         number_or(*answer, "availableDiskSpace", 0) / 1024.0};
            live->frame_counters = counters;
        }
        bump();
    }

    std::shared_ptr<core::Shared> shared_;
    std::shared_ptr<ObsConnection> connection_;
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<ObsClient> client_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::uint64_t tick_ = 0;
    bool meters_subscribed_ = false;
    bool reached_ = false;
    bool refused_ = false;
    bool loaded_ = false;
    bool told_trimmed_ = false;
    // A look owed to the decks for what events changed, and the earliest it may be.
    bool redraw_owed_ = false;
    platform::Clock::MonotonicPoint redraw_at_{};
    // A load owed since events were lost, and the earliest it may begin.
    bool reload_owed_ = false;
    platform::Clock::MonotonicPoint reload_at_{};
    // A load events asked for since the last one began, and since when.
    bool reload_asked_ = false;
    platform::Clock::MonotonicPoint reload_asked_since_{};
    // When the last load after the session's first began. The first load doesn't count:
    // events that come while it runs are answered at once.
    platform::Clock::MonotonicPoint reloaded_at_ = platform::Clock::MonotonicPoint::min();
    // Scenes put on air or in preview whose items are still to be asked, since when, and
    // the earliest the next ask may be.
    std::set<std::string> items_owed_;
    platform::Clock::MonotonicPoint items_owed_since_{};
    platform::Clock::MonotonicPoint items_at_{};
};

asio::awaitable<void> obs_client_task(std::shared_ptr<core::Shared> shared, std::shared_ptr<ObsConnection> connection) {
    auto& clock = *shared->action().clock;
    // A peer whose messages were refused is tried again less and less often, until a
    // session with it goes well: each refusal costs reading and parsing what it sent.
    std::chrono::milliseconds backoff{0};
    while (!connection->stop) {
        Status status;
        bool reached = false;
        bool refused = false;
        {
            Session session(shared, connection);
            status = co_await session.run();
            reached = session.reached();
            refused = session.refused();
            if (session.went_well()) backoff = std::chrono::milliseconds(0);
        }
        const auto timings = obs_timings();
        if (refused) {
            backoff = std::min(backoff.count() > 0 ? backoff * 2 : timings.retry * 2, timings.longest_retry);
        }
        const bool was_connected = connection->live.lock()->connected;
        *connection->client.lock() = nullptr;
        bool changed = reached || was_connected;
        {
            auto live = connection->live.lock();
            changed = changed || live->status_text != status.value_or("");
            *live = new_obs_live();
            live->status_text = status.value_or("");
        }
        // A session that didn't get through to OBS and ends as the last one did changes
        // nothing anybody shows: the decks needn't look again every few seconds.
        if (changed) connection->signal->bump();
        if (was_connected) log::write_log_line(fmt::format("Lost OBS {}", connection->name));
        if (connection->stop) break;
        co_await detail::wait_until(clock, clock.monotonic_now() + (refused ? backoff : timings.retry));
    }
}

}  // namespace

void set_obs_timings(ObsTimings timings) {
    std::lock_guard lock(timings_mutex);
    timings_value = timings;
}

ObsTimings obs_timings() {
    std::lock_guard lock(timings_mutex);
    return timings_value;
}

void spawn_obs_client(const std::shared_ptr<core::Shared>& shared, const std::shared_ptr<ObsConnection>& connection) {
    ++running_tasks;
    asio::co_spawn(detail::task_strand(), obs_client_task(shared, connection), [](std::exception_ptr error) {
        --running_tasks;
        if (error) log::write_log_line("An OBS client task stopped on an unexpected error");
    });
}

void spawn_obs_clients(const std::shared_ptr<core::Shared>& shared) {
    const auto list = *shared->action().obs_connections.lock();
    for (const auto& connection : list) spawn_obs_client(shared, connection);
}

int running_obs_client_tasks() { return running_tasks.load(); }

}  // namespace corvanel::obs
