#pragma once

// What the media players of the desktop are playing, over MPRIS (D-Bus). Every call is
// bounded by a short time-out, so a player that doesn't answer can't hold up the caller.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::platform {

struct MediaInfo {
    std::string title;
    std::string artist;   // the artists joined with ", "
    std::string art_url;  // the cover's address as the player gave it; may be empty
    bool playing = false;
};

class MediaSessions {
public:
    virtual ~MediaSessions() = default;
    // The player that is playing, else the first paused one, else the first that has a
    // track; none when no player answers.
    virtual std::optional<MediaInfo> current() = 0;
};

// MPRIS players on the session bus, or on the bus at `bus_address` (tests run a private
// one). The connection is made on the first call and made again after it drops. A player
// that doesn't answer a call within `call_timeout` is passed over for that call.
class MprisMediaSessions final : public MediaSessions {
public:
    explicit MprisMediaSessions(std::optional<std::string> bus_address = std::nullopt,
                                std::chrono::milliseconds call_timeout = std::chrono::milliseconds(500));
    ~MprisMediaSessions() override;
    MprisMediaSessions(const MprisMediaSessions&) = delete;
    MprisMediaSessions& operator=(const MprisMediaSessions&) = delete;

    std::optional<MediaInfo> current() override;

private:
    struct Connection;
    std::optional<std::string> bus_address_;
    std::chrono::milliseconds call_timeout_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

// A player the test sets.
class FakeMediaSessions final : public MediaSessions {
public:
    std::optional<MediaInfo> current() override;
    void set(std::optional<MediaInfo> info);
    int calls() const;

private:
    mutable std::mutex mutex_;
    std::optional<MediaInfo> info_;
    int calls_ = 0;
};

// The local file a "file://" address names (percent escapes decoded; no host other than
// "localhost"); none for every other address, so a cover is never fetched from a network.
std::optional<std::filesystem::path> local_file_of_uri(std::string_view uri);

}  // namespace corvanel::platform
