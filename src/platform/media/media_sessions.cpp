#include "platform/media/media_sessions.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/base/environment.h"

namespace corvanel::platform {

namespace {

constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";
// Players looked at per call at most; a bus full of them can't stretch a tick.
constexpr std::size_t kMaxPlayers = 16;
constexpr std::chrono::milliseconds kAllPlayersTime{1000};
// Artists past this length are left off.
constexpr std::size_t kMaxArtistBytes = 4096;

template <class T, void (*Free)(T*)>
struct GFree {
    void operator()(T* p) const {
        if (p != nullptr) Free(p);
    }
};
void unref_object(GDBusConnection* c) {
    g_object_unref(c);
}
using ConnectionPtr = std::unique_ptr<GDBusConnection, GFree<GDBusConnection, unref_object>>;
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;
void free_error(GError* e) {
    g_error_free(e);
}
using ErrorPtr = std::unique_ptr<GError, GFree<GError, free_error>>;
void free_chars(gchar* p) {
    g_free(p);
}
using CharsPtr = std::unique_ptr<gchar, GFree<gchar, free_chars>>;

VariantPtr call(GDBusConnection* bus, std::chrono::milliseconds timeout, const char* name, const char* path,
                const char* interface, const char* method, GVariant* parameters, const char* reply_type) {
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<gint>(timeout.count()), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    return VariantPtr(reply);
}

std::string variant_text(GVariant* value) {
    if (value == nullptr) return {};
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        gsize length = 0;
        const gchar* text = g_variant_get_string(value, &length);
        return std::string(text, length);
    }
    return {};
}

// "xesam:artist" is a list of texts; some players send one text.
std::string artist_text(GVariant* value) {
    if (value == nullptr) return {};
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        std::string out;
        const gsize count = g_variant_n_children(value);
        for (gsize i = 0; i < count && out.size() < kMaxArtistBytes; ++i) {
            VariantPtr child(g_variant_get_child_value(value, i));
            if (!out.empty()) out += ", ";
            out += variant_text(child.get());
        }
        return out;
    }
    return variant_text(value);
}

struct Player {
    MediaInfo info;
    int rank = 0;  // 0 playing, 1 paused, 2 anything else
};

std::optional<Player> read_player(GDBusConnection* bus, std::chrono::milliseconds timeout, const char* name) {
    VariantPtr reply = call(bus, timeout, name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "GetAll",
                            g_variant_new("(s)", "org.mpris.MediaPlayer2.Player"), "(a{sv})");
    if (!reply) return std::nullopt;
    VariantPtr properties(g_variant_get_child_value(reply.get(), 0));
    VariantPtr status(g_variant_lookup_value(properties.get(), "PlaybackStatus", G_VARIANT_TYPE_STRING));
    VariantPtr metadata(g_variant_lookup_value(properties.get(), "Metadata", G_VARIANT_TYPE("a{sv}")));
    if (!metadata) return std::nullopt;
    VariantPtr title(g_variant_lookup_value(metadata.get(), "xesam:title", G_VARIANT_TYPE_STRING));
    if (!title) return std::nullopt;  // nothing loaded
    VariantPtr artist(g_variant_lookup_value(metadata.get(), "xesam:artist", nullptr));
    VariantPtr art(g_variant_lookup_value(metadata.get(), "mpris:artUrl", G_VARIANT_TYPE_STRING));

    Player player;
    player.info.title = variant_text(title.get());
    player.info.artist = artist_text(artist.get());
    player.info.art_url = variant_text(art.get());
    const std::string state = variant_text(status.get());
    player.info.playing = state == "Playing";
    player.rank = state == "Playing" ? 0 : state == "Paused" ? 1 : 2;
    return player;
}

// The session bus named by DBUS_SESSION_BUS_ADDRESS, else the user's bus socket. Never
// GLib's fallback, which would start a bus of its own on every try.
std::optional<std::string> session_bus_address() {
    ProcessEnvironment environment;
    if (auto address = environment.get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
        return address;
    const auto runtime = environment.get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    const std::filesystem::path socket = std::filesystem::path(*runtime) / "bus";
    std::error_code ec;
    if (!std::filesystem::is_socket(socket, ec)) return std::nullopt;
    CharsPtr escaped(g_dbus_address_escape_value(socket.c_str()));
    return "unix:path=" + std::string(escaped.get());
}

}  // namespace

struct MprisMediaSessions::Connection {
    ConnectionPtr bus;
};

MprisMediaSessions::MprisMediaSessions(std::optional<std::string> bus_address,
                                       std::chrono::milliseconds call_timeout)
    : bus_address_(std::move(bus_address)), call_timeout_(call_timeout) {}

MprisMediaSessions::~MprisMediaSessions() = default;

std::optional<MediaInfo> MprisMediaSessions::current() {
    std::lock_guard lock(mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_->bus.get())) connection_.reset();
    if (!connection_) {
        const auto address = bus_address_ ? bus_address_ : session_bus_address();
        if (!address) return std::nullopt;
        GError* raw_error = nullptr;
        // A connection of our own, not GLib's shared one, so its life is ours.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error);
        ErrorPtr error(raw_error);
        if (bus == nullptr) return std::nullopt;
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        connection_ = std::make_unique<Connection>(Connection{ConnectionPtr(bus)});
    }
    GDBusConnection* bus = connection_->bus.get();

    VariantPtr names_reply = call(bus, call_timeout_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
    if (!names_reply) return std::nullopt;
    std::vector<std::string> players;
    {
        VariantPtr names(g_variant_get_child_value(names_reply.get(), 0));
        const gsize count = g_variant_n_children(names.get());
        for (gsize i = 0; i < count; ++i) {
            VariantPtr child(g_variant_get_child_value(names.get(), i));
            std::string name = variant_text(child.get());
            if (name.starts_with(kPlayerPrefix)) players.push_back(std::move(name));
        }
    }
    std::sort(players.begin(), players.end());
    if (players.size() > kMaxPlayers) players.resize(kMaxPlayers);

    std::optional<Player> best;
    // Players that answer slowly can't hold the caller for more than about a second.
    const auto deadline = std::chrono::steady_clock::now() + kAllPlayersTime;
    for (const auto& name : players) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto player = read_player(bus, call_timeout_, name.c_str());
        if (player && (!best || player->rank < best->rank)) best = std::move(player);
        if (best && best->rank == 0) break;
    }
    if (!best) return std::nullopt;
    return std::move(best->info);
}

std::optional<MediaInfo> FakeMediaSessions::current() {
    std::lock_guard lock(mutex_);
    ++calls_;
    return info_;
}

void FakeMediaSessions::set(std::optional<MediaInfo> info) {
    std::lock_guard lock(mutex_);
    info_ = std::move(info);
}

int FakeMediaSessions::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::filesystem::path> local_file_of_uri(std::string_view uri) {
    if (!uri.starts_with("file://")) return std::nullopt;
    const std::string text(uri);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    gchar* raw_host = nullptr;
    GError* raw_error = nullptr;
    CharsPtr file(g_filename_from_uri(text.c_str(), &raw_host, &raw_error));
    CharsPtr host(raw_host);
    ErrorPtr error(raw_error);
    if (!file) return std::nullopt;
    if (host && std::string_view(host.get()) != "localhost") return std::nullopt;
    return std::filesystem::path(file.get());
}

}  // namespace corvanel::platform
