// The sound system through libpulse: one threaded main loop serves every request, the
// peak meter and the playback streams. Requests are synchronous: the caller takes the
// loop's lock, starts the operation and waits (the wait releases the lock) until its
// callback ran or a time-out passed, then cancels what is left. They refuse to run on
// the loop's own thread, where waiting would never end.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "platform/audio/audio.h"

namespace corvanel::platform {

namespace {

// Limits a single wait, not a whole method: a method that asks the server several things can take
// a multiple of this.
constexpr std::chrono::milliseconds kRequestTimeout{2000};
constexpr std::chrono::microseconds kPlaybackLatency{60000};
// The server resolves these names to its current default, which saves asking for the real name
// first.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected(std::move(text));
}

// Holds the loop's lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The server's 100 % is 1.0; a volume raised above it reads above 1.0, so that writing a
// reading back (a mute, ducking undone) keeps it.
float to_scalar(const pa_cvolume& volume) {
    // Takes the loudest channel, so channels at 100 % and 50 % read as 1.0.
    return static_cast<float>(pa_cvolume_max(&volume)) / static_cast<float>(PA_VOLUME_NORM);
}

// The reverse of to_scalar: 0.5 becomes half of PA_VOLUME_NORM. Values below 0 become 0 and those
// above the library's maximum become that maximum. The sums use double because float can't hold
// the largest volume exactly, and rounding up would leave the valid range.
pa_volume_t from_scalar(float volume) {
    constexpr double kMost = static_cast<double>(PA_VOLUME_MAX) / static_cast<double>(PA_VOLUME_NORM);
    const double clamped = std::clamp(static_cast<double>(volume), 0.0, kMost);
    return static_cast<pa_volume_t>(std::llround(clamped * static_cast<double>(PA_VOLUME_NORM)));
}

// A playback stream: the source is pulled from the loop's write callback.
struct PlaybackState {
    pa_threaded_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    std::shared_ptr<PcmSource> source;
    std::uint32_t channels = 2;
    std::function<void(std::string)> on_error;
    std::vector<float> buffer;
    pa_operation* drain = nullptr;  // the wait for the last samples; its answer points here
    bool ended = false;    // the source gave its last frames
    bool started = false;  // playing was started with the first samples
    // Separates the two ways a failure is reported: until this is set, play() returns the error
    // itself; afterwards on_error gets it.
    bool ready_seen = false;
    // Atomic because finished() reads these flags from other threads without taking the loop's
    // lock.
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
    std::string failure;
};

// A record stream with peak detection.
struct MeterState {
    pa_stream* stream = nullptr;
    // Guards the two fields below between the loop's thread and peak(), which therefore never has
    // to take the loop's lock.
    std::mutex mutex;
    float peak = 0;
    bool failed = false;
};

// Declared early because the handles below own it; their destructors need the complete class and
// so are defined after it.
class PulseAudioSystem;

// Shares ownership of the system, so the loop outlives the stream. The state sits on the heap
// because the callbacks hold its address, which must stay the same when the handle is moved
// around.
class PulseStream final : public OutputStream {
public:
    PulseStream(std::shared_ptr<PulseAudioSystem> owner, std::unique_ptr<PlaybackState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    // Takes the loop's lock, so a stream must not be destroyed on the loop's own thread, for
    // instance from inside on_error.
    ~PulseStream() override;
    // A failed stream counts as finished as well, since its drain will never complete.
    bool finished() const override { return state_->finished.load() || state_->failed.load(); }

private:
    std::shared_ptr<PulseAudioSystem> owner_;
    std::unique_ptr<PlaybackState> state_;
};

class PulseMeter final : public PeakMeter {
public:
    PulseMeter(std::shared_ptr<PulseAudioSystem> owner, std::unique_ptr<MeterState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {}
    ~PulseMeter() override;
    std::optional<float> peak() override {
        std::lock_guard lock(state_->mutex);
        if (state_->failed) return std::nullopt;
        // Reading starts a new period: after levels of 0.2 and 0.7 the first call gives 0.7, and a
        // second one straight after it gives 0.
        return std::exchange(state_->peak, 0.0F);
    }

private:
    std::shared_ptr<PulseAudioSystem> owner_;
    std::unique_ptr<MeterState> state_;
};

class PulseAudioSystem final : public AudioSystem, public std::enable_shared_from_this<PulseAudioSystem> {
public:
    // If the loop can't be created or started, loop_ stays null and the object remains usable:
    // begin() then turns down each request with the "isn't running" text.
    PulseAudioSystem() : loop_(pa_threaded_mainloop_new()) {
        if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    ~PulseAudioSystem() override {
        if (loop_ == nullptr) return;
        {
            // The connection is closed under the lock, but the lock must be gone before the stop
            // below: that waits for the loop's thread to end, and the thread may need the lock to
            // get there.
            LoopLock lock(loop_);
            drop_context();
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }

    std::vector<AudioEndpoint> endpoints(AudioFlow flow) override {
        std::vector<AudioEndpoint> found;
        // The pattern of the requests here: begin() makes the connection and lets go of the lock,
        // then the method takes the lock itself. The server may go away in between, so the
        // connection is checked again under the lock.
        auto ready = begin();
        if (!ready) return {};
        LoopLock lock(loop_);
        if (!connected()) return {};
        const bool listed = query_devices(flow, nullptr, [&](const DeviceInfo& info) {
            if (!info.monitor) found.push_back({info.name, info.description});
        });
        // A list that broke off half-way is dropped, so callers see the whole list or none.
        return listed ? found : std::vector<AudioEndpoint>{};
    }

    std::optional<std::string> default_endpoint(AudioFlow flow) override {
        auto ready = begin();
        if (!ready) return std::nullopt;
        LoopLock lock(loop_);
        return default_device(flow);
    }

    AudioResult set_default_endpoint(AudioFlow flow, const std::string& id) override {
        auto ready = begin();
        if (!ready) return fail(ready.error());
        LoopLock lock(loop_);
        if (!connected()) return fail(std::string(kNoServer));
        Call call{loop_};
        pa_operation* op = flow == AudioFlow::Playback
                               ? pa_context_set_default_sink(context_, id.c_str(), &Call::on_success, &call)
                               : pa_context_set_default_source(context_, id.c_str(), &Call::on_success, &call);
        return outcome(op, call);
    }

    std::optional<VolumeReading> device_volume(AudioFlow flow) override {
        auto ready = begin();
        if (!ready) return std::nullopt;
        LoopLock lock(loop_);
        // Looks the device up by name first, so that an output's monitor as default input gives no
        // reading. The waits let go of the lock, so the device may vanish before the next query;
        // the reading then stays empty.
        const auto id = default_device(flow);
        if (!id) return std::nullopt;
        std::optional<VolumeReading> reading;
        query_devices(flow, id->c_str(), [&](const DeviceInfo& info) {
            reading = VolumeReading{to_scalar(info.volume), info.muted};
        });
        return reading;
    }

    AudioResult set_device_volume(AudioFlow flow, float volume) override {
        // Keeps the balance between the channels: the loudest becomes `volume`.
        auto ready = begin();
        if (!ready) return fail(ready.error());
        LoopLock lock(loop_);
        if (!connected()) return fail(std::string(kNoServer));
        const char* device = flow == AudioFlow::Playback ? kDefaultSink : kDefaultSource;
        std::optional<pa_cvolume> channels;
        query_devices(flow, device, [&](const DeviceInfo& info) { channels = info.volume; });
        if (!channels) return fail("There's no such device");
        // Scales the channels together: 100 % and 50 % set to 0.5 become 50 % and 25 %. If they
        // were all at zero, there is no balance to keep and each gets the new volume.
        pa_cvolume_scale(&*channels, from_scalar(volume));
        Call call{loop_};
        pa_operation* op =
            flow == AudioFlow::Playback
                ? pa_context_set_sink_volume_by_name(context_, device, &*channels, &Call::on_success, &call)
                : pa_context_set_source_volume_by_name(context_, device, &*channels, &Call::on_success, &call);
        return outcome(op, call);
    }

    AudioResult set_device_mute(AudioFlow flow, bool muted) override {
        auto ready = begin();
        if (!ready) return fail(ready.error());
        LoopLock lock(loop_);
        if (!connected()) return fail(std::string(kNoServer));
        Call call{loop_};
        pa_operation* op =
            flow == AudioFlow::Playback
                ? pa_context_set_sink_mute_by_name(context_, kDefaultSink, muted ? 1 : 0, &Call::on_success, &call)
                : pa_context_set_source_mute_by_name(context_, kDefaultSource, muted ? 1 : 0, &Call::on_success,
                                                     &call);
        return outcome(op, call);
    }

    std::vector<ProgramStream> program_streams() override {
        struct Listing {
            Call call;
            std::vector<ProgramStream> found;
        } listing;
        auto ready = begin();
        if (!ready) return {};
        LoopLock lock(loop_);
        if (!connected()) return {};
        // Set before the request is sent, because finish() signals this loop.
        listing.call.loop = loop_;
        pa_operation* op = pa_context_get_sink_input_info_list(
            context_,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                auto* l = static_cast<Listing*>(data);
                // `info` is valid only while eol is 0. A positive eol ends the list and a negative
                // one reports an error, which makes the whole result empty.
                if (eol != 0) return l->call.finish(eol > 0);
                const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                // Streams that don't name their program file can't be matched to a program and are
                // left out.
                if (binary == nullptr || *binary == '\0') return;
                l->found.push_back({info->index, binary, {to_scalar(info->volume), info->mute != 0}});
            },
            &listing);
        if (!wait(op, listing.call)) return {};
        return listing.found;
    }

    AudioResult set_stream_volume(std::uint32_t index, float volume) override {
        struct Query {
            Call call;
            std::optional<pa_cvolume> channels;
        } query;
        auto ready = begin();
        if (!ready) return fail(ready.error());
        LoopLock lock(loop_);
        if (!connected()) return fail(std::string(kNoServer));
        query.call.loop = loop_;
        pa_operation* op = pa_context_get_sink_input_info(
            context_, index,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                auto* q = static_cast<Query*>(data);
                // Both the normal end and an error finish the call as successful; whether the
                // stream exists is judged afterwards by whether `channels` was filled.
                if (eol != 0) return q->call.finish(true);
                q->channels = info->volume;
            },
            &query);
        if (!wait(op, query.call) || !query.channels) return fail("That program's sound has ended");
        pa_cvolume scaled = *query.channels;
        pa_cvolume_scale(&scaled, from_scalar(volume));
        // A fresh Call is needed, as the first is already marked done and the wait would return at
        // once.
        Call call{loop_};
        return outcome(pa_context_set_sink_input_volume(context_, index, &scaled, &Call::on_success, &call), call);
    }

    AudioResult set_stream_mute(std::uint32_t index, bool muted) override {
        auto ready = begin();
        if (!ready) return fail(ready.error());
        LoopLock lock(loop_);
        if (!connected()) return fail(std::string(kNoServer));
        Call call{loop_};
        return outcome(pa_context_set_sink_input_mute(context_, index, muted ? 1 : 0, &Call::on_success, &call),
                       call);
    }

    // Asks the system rather than the sound server, so it works without a connection. If the link
    // can't be read, the result is empty, which matches no entry of program_streams() because
    // empty names are skipped there.
    std::string own_program() override {
        std::error_code ec;
        const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : path.filename().string();
    }

    // Returns without waiting for the server to accept the stream: null means that the request
    // couldn't even be started, while a later refusal sets `failed` and shows as none from peak().
    std::unique_ptr<PeakMeter> open_peak_meter(const std::string& id) override {
        auto ready = begin();
        if (!ready) return nullptr;
        LoopLock lock(loop_);
        if (!connected()) return nullptr;
        // One peak value per fragment, 50 a second.
        const pa_sample_spec samples{PA_SAMPLE_FLOAT32NE, 50, 1};
        auto state = std::make_unique<MeterState>();
        state->stream = pa_stream_new(context_, "Microphone level", &samples, nullptr);
        if (state->stream == nullptr) return nullptr;
        pa_stream_set_read_callback(
            state->stream,
            [](pa_stream* s, std::size_t, void* data) {
                auto* m = static_cast<MeterState*>(data);
                const void* bytes = nullptr;
                std::size_t length = 0;
                while (pa_stream_readable_size(s) > 0) {
                    if (pa_stream_peek(s, &bytes, &length) < 0) return;
                    // A length of zero means that nothing is buffered, and then there is nothing
                    // to drop either.
                    if (length == 0) return;
                    // Null data with a length is a hole in the recording. It carries no samples
                    // but still has to be dropped below, or the loop would meet it again and
                    // again.
                    if (bytes != nullptr) {
                        float highest = 0;
                        const auto* samples = static_cast<const float*>(bytes);
                        for (std::size_t i = 0; i < length / sizeof(float); ++i) {
                            // Samples swing both ways around zero, so a value of -0.8 counts as a
                            // level of 0.8.
                            highest = std::max(highest, std::fabs(samples[i]));
                        }
                        std::lock_guard guard(m->mutex);
                        // Keeps the maximum across fragments until peak() collects it, so short
                        // sounds between two readings aren't lost.
                        m->peak = std::max(m->peak, highest);
                    }
                    pa_stream_drop(s);
                }
            },
            state.get());
        pa_stream_set_state_callback(
            state->stream,
            [](pa_stream* s, void* data) {
                const auto st = pa_stream_get_state(s);
                // The stream ends up here when its device is gone, because PA_STREAM_DONT_MOVE
                // below forbids moving it to another one.
                if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
                    auto* m = static_cast<MeterState*>(data);
                    std::lock_guard guard(m->mutex);
                    m->failed = true;
                }
            },
            state.get());
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // One float per fragment, which at 50 samples a second means a new value about every 20
        // ms.
        attr.fragsize = sizeof(float);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(state->stream, id.c_str(), &attr, flags) < 0) {
            pa_stream_unref(state->stream);
            return nullptr;
        }
        return std::make_unique<PulseMeter>(shared_from_this(), std::move(state));
    }

    tl::expected<std::unique_ptr<OutputStream>, std::string> play(const std::string& device, PcmFormat format,
                                                                  std::shared_ptr<PcmSource> source,
                                                                  std::function<void(std::string)> on_error) override {
        auto ready = begin();
        if (!ready) return fail(ready.error());
        LoopLock lock(loop_);
        if (!connected()) return fail(std::string(kNoServer));
        const pa_sample_spec samples{PA_SAMPLE_FLOAT32NE, format.rate, static_cast<std::uint8_t>(format.channels)};
        // Also turns away a format without channels, which would give on_writable a frame size of
        // zero to divide by.
        if (!pa_sample_spec_valid(&samples)) return fail("The sound's format can't be played");
        auto state = std::make_unique<PlaybackState>();
        state->loop = loop_;
        state->source = std::move(source);
        state->channels = format.channels;
        state->on_error = std::move(on_error);
        state->stream = pa_stream_new(context_, "Sound", &samples, nullptr);
        if (state->stream == nullptr) return fail(pa_strerror(pa_context_errno(context_)));
        // Both callbacks are set before connecting, so no change of state is missed. They get the
        // state's address, which stays valid when the unique_ptr is moved into the handle.
        pa_stream_set_write_callback(state->stream, &PulseAudioSystem::on_writable, state.get());
        pa_stream_set_state_callback(state->stream, &PulseAudioSystem::on_stream_state, state.get());
        // A short buffer, so that samples are pulled just before they are heard: a fade
        // begins at once and the played position stays close to what is heard.
        pa_buffer_attr attr{};
        // The largest value leaves the choice to the server. The target length is the one set
        // here: 60 ms of stereo floats at 48000 are 2880 frames of 8 bytes, or 23040 bytes.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatency.count(), &samples));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // A stream on a named device stays there and fails if the device goes away; one on the
        // default output may be moved by the server.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                          (device.empty() ? 0 : PA_STREAM_DONT_MOVE));
        if (pa_stream_connect_playback(state->stream, device.empty() ? nullptr : device.c_str(), &attr, flags,
                                       nullptr, nullptr) < 0) {
            // The text is fetched before the clean-up, whose own calls could change the context's
            // last error. The callbacks are cleared because the state they point to is freed on
            // return.
            std::string error = pa_strerror(pa_context_errno(context_));
            pa_stream_set_write_callback(state->stream, nullptr, nullptr);
            pa_stream_set_state_callback(state->stream, nullptr, nullptr);
            pa_stream_unref(state->stream);
            return fail(std::move(error));
        }
        // Wait until the server took the stream, so a missing device fails here.
        const bool settled = wait_until([&] {
            // FAILED and TERMINATED end the wait as well, so a refusal is reported at once and not
            // after the time-out.
            const auto st = pa_stream_get_state(state->stream);
            return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        });
        if (!settled || pa_stream_get_state(state->stream) != PA_STREAM_READY) {
            std::string error = settled ? pa_strerror(pa_context_errno(context_)) : "The sound server didn't answer";
            // The variant without locking, since the lock is already held here. It must run before
            // the state is freed.
            close_playback(*state);
            return fail(std::move(error));
        }
        // Set while the lock is held, so the loop's thread can't report a failure between the
        // check above and this line. The source may already have been read by now, as the wait
        // lets the loop run its write callback.
        state->ready_seen = true;
        return std::make_unique<PulseStream>(shared_from_this(), std::move(state));
    }

    // Stops a stream at once. Takes the loop's lock.
    void close_playback_locked(PlaybackState& state) {
        LoopLock lock(loop_);
        close_playback(state);
    }

    void close_meter(MeterState& state) {
        LoopLock lock(loop_);
        // Holding the lock means that no callback is running, and clearing them means that none
        // will start later; after this the caller may free the state.
        pa_stream_set_read_callback(state.stream, nullptr, nullptr);
        pa_stream_set_state_callback(state.stream, nullptr, nullptr);
        pa_stream_disconnect(state.stream);
        pa_stream_unref(state.stream);
    }

private:
    static constexpr std::string_view kNoServer = "The sound server isn't running";

    // One request in flight; lives on the caller's stack.
    struct Call {
        // The default of null lets the local query structs be built before the loop is known to
        // work; they fill in the loop later.
        Call(pa_threaded_mainloop* l = nullptr) : loop(l) {}  // NOLINT: braces from a loop
        pa_threaded_mainloop* loop = nullptr;
        bool done = false;
        bool ok = false;
        std::string error;

        // Runs on the loop's thread, which holds the lock, so the waiting caller sees both flags
        // set when it wakes up.
        void finish(bool success) {
            done = true;
            ok = success;
            pa_threaded_mainloop_signal(loop, 0);
        }
        // The text is empty when no callback ran, as after a time-out; the fallback then explains
        // the failure.
        std::string error_or(std::string fallback) const { return error.empty() ? std::move(fallback) : error; }

        static void on_success(pa_context* context, int success, void* data) {
            auto* call = static_cast<Call*>(data);
            if (success == 0) call->error = pa_strerror(pa_context_errno(context));
            call->finish(success != 0);
        }
    };

    // Connects when there is no working connection. Refuses the loop's own thread.
    tl::expected<void, std::string> begin() {
        // Checked first because the calls below need a loop.
        if (loop_ == nullptr) return fail(std::string(kNoServer));
        if (pa_threaded_mainloop_in_thread(loop_) != 0) {
            return fail("The sound system was asked to wait on its own thread");
        }
        LoopLock lock(loop_);
        if (connected()) return {};
        // Another caller may be connecting right now (its wait let go of the lock): wait for
        // that connection instead of replacing it.
        if (!connecting()) {
            // Clears away a connection that failed or ended, so that a server that was restarted
            // can be reached again.
            drop_context();
            pa_proplist* props = pa_proplist_new();
            pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvanel");
            context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Corvanel", props);
            pa_proplist_free(props);
            if (context_ == nullptr) return fail(std::string(kNoServer));
            pa_context_set_state_callback(
                context_,
                [](pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0); },
                loop_);
            // PA_CONTEXT_NOAUTOSPAWN keeps the library from starting a sound server by itself.
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                drop_context();
                return fail(std::string(kNoServer));
            }
        }
        // The state callback above wakes this wait with every change. After a time-out an attempt
        // that is still under way is kept, and the next request waits for it again.
        wait_until([&] { return !connecting(); });
        if (!connected()) return fail(std::string(kNoServer));
        return {};
    }

    // A connection on its way up.
    bool connecting() const {
        if (context_ == nullptr) return false;
        const auto state = pa_context_get_state(context_);
        // The library's "good" states include READY, so that one is taken out to leave just the
        // steps towards it.
        return PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY;
    }

    bool connected() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // Needs the loop's lock. The callback goes first so that disconnecting doesn't signal waiters,
    // and the null pointer left behind makes connected() and connecting() false.
    void drop_context() {
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    // Waits, with the lock held, until `done` holds or the time-out passes.
    template <typename Done>
    bool wait_until(Done done) {
        // Spares the timer when the condition already holds.
        if (done()) return true;
        // Lives on the stack, which works because the timer event is freed before this function
        // returns. Without the timer, a silent server would hold the caller for ever.
        struct Timer {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } timer{loop_};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(kRequestTimeout).count()));
        pa_time_event* event = api->time_new(
            api, &when,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
                auto* t = static_cast<Timer*>(data);
                t->expired = true;
                pa_threaded_mainloop_signal(t->loop, 0);
            },
            &timer);
        while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
        // The loop above tests again after each wake-up, because one signal serves the whole
        // system and may be meant for another waiter.
        api->time_free(event);
        // Asks the condition once more, so an answer that arrived together with the time-out still
        // counts.
        return done();
    }

    // Waits for an operation's callback; cancels it on time-out so the callback never runs
    // after the caller's state is gone.
    bool wait(pa_operation* op, Call& call) {
        // No operation means that the request couldn't be sent, so no callback will come; the
        // context's last error tells why.
        if (op == nullptr) {
            call.error = pa_strerror(pa_context_errno(context_));
            return false;
        }
        const bool done = wait_until([&] { return call.done; });
        if (!done) pa_operation_cancel(op);
        // Gives back the caller's reference, which is due after a cancel too.
        pa_operation_unref(op);
        return done && call.ok;
    }

    // Turns a finished request into the public result: the server's own error text if there is
    // one, otherwise the sentence about no answer.
    AudioResult outcome(pa_operation* op, Call& call) {
        if (wait(op, call)) return {};
        return fail(call.error_or("The sound server didn't answer"));
    }

    // What both kinds of device tell of themselves.
    struct DeviceInfo {
        // Both pointers belong to the server's reply and last only as long as the callback, so
        // whoever keeps a name must copy it, as endpoints() does.
        const char* name;
        const char* description;
        pa_cvolume volume;
        bool muted;
        bool monitor;  // an output's monitor
    };
    static DeviceInfo device_info(const pa_sink_info& info) {
        return {info.name, info.description ? info.description : "", info.volume, info.mute != 0, false};
    }
    static DeviceInfo device_info(const pa_source_info& info) {
        // A source that monitors an output names that output here; a real input has
        // PA_INVALID_INDEX.
        return {info.name, info.description ? info.description : "", info.volume, info.mute != 0,
                info.monitor_of_sink != PA_INVALID_INDEX};
    }

    template <typename Info, typename Each>
    struct DeviceQuery {
        // Ties the caller's function to a request, with Info choosing between outputs and inputs.
        // Both stay on the stack of query_devices, which doesn't return before the answer came or
        // the request was cancelled.
        Call call;
        Each* each;
        static void callback(pa_context*, const Info* info, int eol, void* data) {
            auto* q = static_cast<DeviceQuery*>(data);
            // As in program_streams(), a negative eol is a failure; an unknown name ends up here
            // without `each` having been called.
            if (eol != 0) return q->call.finish(eol > 0);
            (*q->each)(device_info(*info));
        }
    };

    // Calls `each` for the outputs or inputs (`name` null), or for the one called `name`.
    // False when the server didn't answer. The lock is held.
    template <typename Each>
    bool query_devices(AudioFlow flow, const char* name, Each each) {
        if (!connected()) return false;
        if (flow == AudioFlow::Playback) {
            using Query = DeviceQuery<pa_sink_info, Each>;
            Query query{{loop_}, &each};
            // With a name the reply has at most one device followed by the end mark, so the same
            // callback serves both forms.
            pa_operation* op = name ? pa_context_get_sink_info_by_name(context_, name, &Query::callback, &query)
                                    : pa_context_get_sink_info_list(context_, &Query::callback, &query);
            return wait(op, query.call);
        }
        using Query = DeviceQuery<pa_source_info, Each>;
        Query query{{loop_}, &each};
        pa_operation* op = name ? pa_context_get_source_info_by_name(context_, name, &Query::callback, &query)
                                : pa_context_get_source_info_list(context_, &Query::callback, &query);
        return wait(op, query.call);
    }

    // The default device's name; none when there is none, or when the default input is an
    // output's monitor (that isn't a microphone). The lock is held.
    std::optional<std::string> default_device(AudioFlow flow) {
        if (!connected()) return std::nullopt;
        auto name = default_name(flow);
        if (!name || flow == AudioFlow::Playback) return name;
        // Starts as true so that a query that fails counts as a monitor: a default input that
        // can't be confirmed as a real one is reported as none.
        bool monitor = true;
        query_devices(flow, name->c_str(), [&](const DeviceInfo& info) { monitor = info.monitor; });
        if (monitor) return std::nullopt;
        return name;
    }

    std::optional<std::string> default_name(AudioFlow flow) {
        struct Query {
            Call call;
            AudioFlow flow;
            std::optional<std::string> name;
        } query{{loop_}, flow, std::nullopt};
        pa_operation* op = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* q = static_cast<Query*>(data);
                if (info == nullptr) return q->call.finish(false);  // the server refused the request
                const char* name = q->flow == AudioFlow::Playback ? info->default_sink_name : info->default_source_name;
                // An empty name is treated like a missing one, and the request still counts as
                // answered.
                if (name != nullptr && *name != '\0') q->name = name;
                q->call.finish(true);
            },
            &query);
        if (!wait(op, query.call)) return std::nullopt;
        return query.name;
    }

    // Runs on the loop's thread with its lock held, so a slow source delays the other streams and
    // requests, and a source that makes a request is turned away by begin().
    static void on_writable(pa_stream* stream, std::size_t bytes, void* data) {
        auto* state = static_cast<PlaybackState*>(data);
        // The server may go on asking after the end; the source must not be read again and nothing
        // may be written behind the drain.
        if (state->ended) return;
        const std::size_t frame_bytes = sizeof(float) * state->channels;
        const std::size_t frames = bytes / frame_bytes;
        // A request smaller than a frame must not reach the source.
        if (frames == 0) return;
        state->buffer.resize(frames * state->channels);
        const std::size_t got = std::min(frames, state->source->read(state->buffer.data(), frames));
        // Without a free callback the library copies the samples, so the buffer can be used again
        // for the next request.
        if (got > 0) pa_stream_write(stream, state->buffer.data(), got * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
        if (!state->started) {
            // Play the first samples at once: the server may ask for less than it waits for.
            state->started = true;
            // Nobody waits for this answer, so the reference is given back at once; the operation
            // itself still runs.
            if (pa_operation* op = pa_stream_trigger(stream, nullptr, nullptr)) pa_operation_unref(op);
        }
        // Fewer frames than asked is the end mark: with 2880 wanted and 1000 delivered, the 1000
        // are written and the drain then reports when they have been played. A source that ends
        // exactly on a request is noticed at the next one, which gets 0.
        if (got < frames) {
            state->ended = true;
            state->drain = pa_stream_drain(
                stream,
                [](pa_stream*, int, void* d) { static_cast<PlaybackState*>(d)->finished.store(true); }, state);
        }
    }

    static void on_stream_state(pa_stream* stream, void* data) {
        auto* state = static_cast<PlaybackState*>(data);
        // Wakes play(), which waits for the stream to become ready or fail.
        pa_threaded_mainloop_signal(state->loop, 0);
        if (pa_stream_get_state(stream) != PA_STREAM_FAILED) return;
        // Set before on_error is called, so finished() is already true inside that callback.
        state->failed.store(true);
        if (state->ready_seen && state->on_error) {
            // Called on the loop's thread, where begin() refuses requests; the receiver has to
            // pass the news to another thread before it acts on the sound system.
            state->on_error(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        }
    }

    void close_playback(PlaybackState& state) {
        // The server answers a drain even for a stream that is going away: that answer
        // must not reach the state once it is freed.
        if (state.drain != nullptr) {
            // An operation that has completed needs no cancel, but its reference must be given
            // back in either case.
            if (pa_operation_get_state(state.drain) == PA_OPERATION_RUNNING) pa_operation_cancel(state.drain);
            pa_operation_unref(state.drain);
            state.drain = nullptr;
        }
        // Cleared before disconnecting, so that the stream's own closing doesn't call back into a
        // state about to be freed. The loop's lock must be held.
        pa_stream_set_write_callback(state.stream, nullptr, nullptr);
        pa_stream_set_state_callback(state.stream, nullptr, nullptr);
        pa_stream_disconnect(state.stream);
        pa_stream_unref(state.stream);
        state.stream = nullptr;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;  // under the loop's lock
};

PulseStream::~PulseStream() {
    // The body runs before the members are destroyed, so the stream is closed while its state
    // still exists and the owner still keeps the loop alive.
    owner_->close_playback_locked(*state_);
}

PulseMeter::~PulseMeter() {
    owner_->close_meter(*state_);
}

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio_system() {
    // Has to be a shared_ptr, because play() and open_peak_meter() hand shares of it to their
    // handles. No connection is made yet; the first request does that in begin().
    return std::make_shared<PulseAudioSystem>();
}

}  // namespace corvanel::platform
