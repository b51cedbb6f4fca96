/*
 * Keeps the state of a pretend sound server in maps and lists behind one mutex. Requests that
 * change a default, a volume or a mute go through change(), which either records them or uses up a
 * planned failure, and the state is altered after it succeeds. Playback and meter handles share
 * ownership of the fake and lock the same mutex. Time moves in advance(), which pulls samples on
 * the calling thread. The mutex isn't recursive, so a source must not call back into the fake
 * while it is being read.
 */
#include "platform/audio/audio_fake.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvanel::platform {

// Shared between playing_ and the handle, so the recorded samples can still be inspected after the
// handle is destroyed.
struct FakeAudioSystem::Stream {
    Played played;
    std::shared_ptr<PcmSource> source;
    std::function<void(std::string)> on_error;
    bool broken = false;
};

struct FakeAudioSystem::Meter {
    std::string id;
};

class FakeAudioSystem::StreamHandle final : public OutputStream {
public:
    StreamHandle(std::shared_ptr<FakeAudioSystem> owner, std::shared_ptr<Stream> stream)
        : owner_(std::move(owner)), stream_(std::move(stream)) {}
    // Marks the stream closed, and advance() then stops pulling from it. The lock is released at
    // the end of this body, before owner_ is let go, so the mutex is still there to unlock even if
    // this handle was the last owner.
    ~StreamHandle() override {
        std::lock_guard lock(owner_->mutex_);
        stream_->played.open = false;
    }
    bool finished() const override {
        std::lock_guard lock(owner_->mutex_);
        // A broken stream counts as finished too, so code waiting for the end doesn't wait for
        // ever.
        return stream_->played.finished || stream_->broken;
    }

private:
    std::shared_ptr<FakeAudioSystem> owner_;
    std::shared_ptr<Stream> stream_;
};

class FakeAudioSystem::MeterHandle final : public PeakMeter {
public:
    MeterHandle(std::shared_ptr<FakeAudioSystem> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
    ~MeterHandle() override {
        std::lock_guard lock(owner_->mutex_);
        --owner_->open_meters_;
    }
    // An input without a set peak reads as silence (0), while one set to none reports loss.
    // Reading doesn't reset the value: it stays until set_peak() changes it.
    std::optional<float> peak() override {
        std::lock_guard lock(owner_->mutex_);
        const auto found = owner_->peaks_.find(id_);
        return found == owner_->peaks_.end() ? std::optional<float>(0.0F) : found->second;
    }

private:
    std::shared_ptr<FakeAudioSystem> owner_;
    std::string id_;
};

std::vector<AudioEndpoint> FakeAudioSystem::endpoints(AudioFlow flow) {
    std::lock_guard lock(mutex_);
    return endpoints_[flow];
}

std::optional<std::string> FakeAudioSystem::default_endpoint(AudioFlow flow) {
    std::lock_guard lock(mutex_);
    return defaults_[flow];
}

// Called with the mutex held. A planned failure is taken out as it is returned, so it hits one
// change and the next one succeeds; the failed change isn't added to the record.
AudioResult FakeAudioSystem::change(std::string record) {
    if (next_failure_) return tl::unexpected(*std::exchange(next_failure_, std::nullopt));
    changes_.push_back(std::move(record));
    return {};
}

AudioResult FakeAudioSystem::set_default_endpoint(AudioFlow flow, const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto& list = endpoints_[flow];
    // An unknown id is refused before change() is reached, so it neither appears in the record nor
    // uses up a planned failure.
    if (std::none_of(list.begin(), list.end(), [&](const AudioEndpoint& e) { return e.id == id; })) {
        return tl::unexpected(std::string("No such entity"));
    }
    auto done = change(fmt::format("default {} {}", static_cast<int>(flow), id));
    if (done) defaults_[flow] = id;
    return done;
}

std::optional<VolumeReading> FakeAudioSystem::device_volume(AudioFlow flow) {
    std::lock_guard lock(mutex_);
    const auto& id = defaults_[flow];
    if (!id) return std::nullopt;
    // Volumes are kept per flow and id, so an id used for both an output and an input has two
    // readings. An id that was never given a volume reads as 0, unmuted.
    return volumes_[{flow, *id}];
}

AudioResult FakeAudioSystem::set_device_volume(AudioFlow flow, float volume) {
    std::lock_guard lock(mutex_);
    const auto& id = defaults_[flow];
    if (!id) return tl::unexpected(std::string("No such entity"));
    // Recorded as "volume 0 0.5" for an output set to half. The value is stored as given, without
    // clamping.
    auto done = change(fmt::format("volume {} {}", static_cast<int>(flow), volume));
    if (done) volumes_[{flow, *id}].volume = volume;
    return done;
}

AudioResult FakeAudioSystem::set_device_mute(AudioFlow flow, bool muted) {
    std::lock_guard lock(mutex_);
    const auto& id = defaults_[flow];
    if (!id) return tl::unexpected(std::string("No such entity"));
    auto done = change(fmt::format("mute {} {}", static_cast<int>(flow), muted ? "on" : "off"));
    if (done) volumes_[{flow, *id}].muted = muted;
    return done;
}

std::vector<ProgramStream> FakeAudioSystem::program_streams() {
    std::lock_guard lock(mutex_);
    return streams_;
}

AudioResult FakeAudioSystem::set_stream_volume(std::uint32_t index, float volume) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(streams_.begin(), streams_.end(), [&](const ProgramStream& s) { return s.index == index; });
    if (found == streams_.end()) return tl::unexpected(std::string("No such entity"));
    auto done = change(fmt::format("stream {} volume {}", index, volume));
    if (done) found->volume.volume = volume;
    return done;
}

AudioResult FakeAudioSystem::set_stream_mute(std::uint32_t index, bool muted) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(streams_.begin(), streams_.end(), [&](const ProgramStream& s) { return s.index == index; });
    if (found == streams_.end()) return tl::unexpected(std::string("No such entity"));
    auto done = change(fmt::format("stream {} mute {}", index, muted ? "on" : "off"));
    if (done) found->volume.muted = muted;
    return done;
}

std::string FakeAudioSystem::own_program() {
    std::lock_guard lock(mutex_);
    return own_program_;
}

// Looks among the inputs only; an unknown id gives null and leaves the meter count alone. The
// count goes up here and down in the handle's destructor.
std::unique_ptr<PeakMeter> FakeAudioSystem::open_peak_meter(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto& list = endpoints_[AudioFlow::Recording];
    if (std::none_of(list.begin(), list.end(), [&](const AudioEndpoint& e) { return e.id == id; })) return nullptr;
    ++open_meters_;
    // Needs the fake to be owned by a shared_ptr, as play() does; otherwise shared_from_this()
    // throws.
    return std::make_unique<MeterHandle>(shared_from_this(), id);
}

tl::expected<std::unique_ptr<OutputStream>, std::string> FakeAudioSystem::play(
    const std::string& device, PcmFormat format, std::shared_ptr<PcmSource> source,
    std::function<void(std::string)> on_error) {
    std::lock_guard lock(mutex_);
    std::string id = device;
    // The default is resolved once, here: changing it later doesn't move a stream that is already
    // playing. Without a default the id stays empty and is refused below.
    if (id.empty()) id = defaults_[AudioFlow::Playback].value_or("");
    const auto& list = endpoints_[AudioFlow::Playback];
    if (id.empty() || std::none_of(list.begin(), list.end(), [&](const AudioEndpoint& e) { return e.id == id; })) {
        return tl::unexpected(std::string("No such entity"));
    }
    auto stream = std::make_shared<Stream>();
    stream->played.device = id;
    stream->played.format = format;
    stream->source = std::move(source);
    stream->on_error = std::move(on_error);
    playing_.push_back(stream);
    return std::make_unique<StreamHandle>(shared_from_this(), std::move(stream));
}

void FakeAudioSystem::add_endpoint(AudioFlow flow, AudioEndpoint endpoint) {
    std::lock_guard lock(mutex_);
    // Must come before the push, which moves the endpoint and its id away. Adding an id again
    // resets its volume.
    volumes_[{flow, endpoint.id}] = VolumeReading{1.0F, false};
    endpoints_[flow].push_back(std::move(endpoint));
}

// Clears the default if it was this device, but leaves its volume entry and its streams alone;
// break_streams() is the separate step that ends the sound.
void FakeAudioSystem::remove_endpoint(AudioFlow flow, const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_[flow], [&](const AudioEndpoint& e) { return e.id == id; });
    if (defaults_[flow] == id) defaults_[flow].reset();
}

// Unlike set_default_endpoint(), this neither checks the id, nor records a change, nor meets a
// planned failure.
void FakeAudioSystem::set_default(AudioFlow flow, std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    defaults_[flow] = std::move(id);
}

VolumeReading FakeAudioSystem::volume_of(AudioFlow flow, const std::string& id) {
    std::lock_guard lock(mutex_);
    return volumes_[{flow, id}];
}

void FakeAudioSystem::set_volume_of(AudioFlow flow, const std::string& id, VolumeReading reading) {
    std::lock_guard lock(mutex_);
    volumes_[{flow, id}] = reading;
}

// Numbers start at 1 and aren't reused after remove_stream(), so an old number can't come to mean
// another stream.
std::uint32_t FakeAudioSystem::add_stream(std::string program, VolumeReading volume) {
    std::lock_guard lock(mutex_);
    streams_.push_back({next_index_, std::move(program), volume});
    return next_index_++;
}

void FakeAudioSystem::remove_stream(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [&](const ProgramStream& s) { return s.index == index; });
}

std::optional<VolumeReading> FakeAudioSystem::stream_volume(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    for (const auto& s : streams_) {
        if (s.index == index) return s.volume;
    }
    return std::nullopt;
}

void FakeAudioSystem::set_own_program(std::string name) {
    std::lock_guard lock(mutex_);
    own_program_ = std::move(name);
}

// Stays pending until a request reaches change(); a second call before that replaces the text.
void FakeAudioSystem::fail_next_change(std::string text) {
    std::lock_guard lock(mutex_);
    next_failure_ = std::move(text);
}

void FakeAudioSystem::set_peak(const std::string& id, std::optional<float> peak) {
    std::lock_guard lock(mutex_);
    peaks_[id] = peak;
}

int FakeAudioSystem::open_meters() const {
    std::lock_guard lock(mutex_);
    return open_meters_;
}

std::vector<std::string> FakeAudioSystem::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void FakeAudioSystem::advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    for (const auto& stream : playing_) {
        if (!stream->played.open || stream->played.finished || stream->broken) continue;
        const auto& format = stream->played.format;
        // Rounds down: 10 ms at 48000 gives 480 frames, or 960 floats in stereo, while 1 ms at
        // 44100 gives 44.
        const auto frames = static_cast<std::size_t>(format.rate * duration.count() / 1000);
        std::vector<float> buffer(frames * format.channels);
        // Capped in case the source claims more than was asked for.
        const std::size_t got = std::min(frames, stream->source->read(buffer.data(), frames));
        stream->played.samples.insert(stream->played.samples.end(), buffer.begin(),
                                      buffer.begin() + static_cast<std::ptrdiff_t>(got * format.channels));
        // A source holding exactly 480 frames isn't finished after that first 10 ms; the next
        // advance gets 0 frames and marks the end.
        if (got < frames) stream->played.finished = true;
    }
}

void FakeAudioSystem::break_streams(const std::string& device) {
    // The callbacks are collected under the lock and run after it is released, so they may use the
    // fake or destroy their stream. The captured pointer keeps the stream's data alive meanwhile.
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        for (const auto& stream : playing_) {
            if (!stream->played.open || stream->broken || stream->played.device != device) continue;
            stream->broken = true;
            calls.push_back([stream] { stream->on_error("Connection terminated"); });
        }
    }
    for (auto& call : calls) call();
}

// Returns copies in the order of the play() calls, closed and broken streams included.
std::vector<FakeAudioSystem::Played> FakeAudioSystem::played() const {
    std::lock_guard lock(mutex_);
    std::vector<Played> all;
    for (const auto& stream : playing_) all.push_back(stream->played);
    return all;
}

}  // namespace corvanel::platform
