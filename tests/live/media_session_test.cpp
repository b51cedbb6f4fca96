// Now playing over a private D-Bus: Debian's mpv with its MPRIS plug-in, and a hostile
// player of our own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "../actions/world.h"
#include "dbus.h"
#include "live/faces.h"
#include "live/live_state.h"
#include "live/poller.h"
#include "platform/media/media_sessions.h"
#include "platform/process/spawn_setup.h"
#include "render/codec.h"

// Runs the now-playing path from a player on a private D-Bus through MprisMediaSessions and
// LivePoller to the face of a key. One test writes a tagged WAV and a cover, starts mpv on them
// and waits until the bus reports both. The other puts FakePlayer on the bus three times over,
// with a 4 MiB title and a cover address that must not be used. FakePlayer serves its D-Bus object
// from its own thread, so the test thread is free to tick the poller.
extern char** environ;

namespace corvanel::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A short tone as WAV with its title and artist in a LIST/INFO chunk.
std::string tone_wav(const std::string& title, const std::string& artist) {
    // RIFF numbers are little-endian, so the lowest byte goes first: 8000, which is 0x1F40,
    // becomes the bytes 40 1F 00 00.
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    // Each text ends in a NUL and is padded to an even length, since RIFF chunks start at even
    // offsets. "Corvanel Test Tone" has 18 characters, 19 with its NUL and 20 with the padding;
    // "Test Band" comes to 10 and needs none.
    auto info = [&](const char* id, std::string text) {
        text.push_back('\0');
        if (text.size() % 2 != 0) text.push_back('\0');
        return std::string(id) + u32(static_cast<std::uint32_t>(text.size())) + text;
    };
    const std::string list_body = "INFO" + info("INAM", title) + info("IART", artist);
    std::string samples;
    // One second at 8000 Hz: a square wave that repeats every 40 samples, so 200 Hz, in 16000
    // bytes.
    for (int i = 0; i < 8000; ++i)
        samples += u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 40 < 20 ? 3000 : -3000)));
    const std::string fmt_chunk =
        "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) + u16(2) + u16(16);
    const std::string body = "WAVE" + fmt_chunk + "LIST" + u32(static_cast<std::uint32_t>(list_body.size())) +
                             list_body + "data" + u32(static_cast<std::uint32_t>(samples.size())) + samples;
    return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string png_of(std::uint32_t w, std::uint32_t h) {
    render::Image picture(w, h, render::Image::rgb);
    picture.fill(20, 120, 220);
    const auto bytes = render::encode_png(picture);
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

struct MediaSession : ::testing::Test {
    testing::World world;
    std::unique_ptr<testing::PrivateBus> bus;

    void SetUp() override {
        std::string error;
        bus = testing::PrivateBus::start(error);
        ASSERT_TRUE(bus) << "a private D-Bus is needed: " << error;
        install_live_state(*world.shared);
    }
    // The face of a now-playing key after one poller tick over the private bus.
    render::KeyFace face_after_tick(LivePoller& poller) {
        const auto key = testing::action(R"({"type": "nowPlaying"})");
        // Building the face tells the live state that the key is shown, and the poller samples
        // only for shown keys. Without this first call the tick would leave the track unread.
        live_key_face(*world.shared, &key, 0, 1);
        world.clock->advance(1s);
        poller.tick();
        return live_key_face(*world.shared, &key, 0, 1);
    }
};

TEST_F(MediaSession, MpvWithItsMprisPluginShowsTheTrackAndCover) {
    const fs::path music = world.dir / "music";
    testing::write_file(music / "tone.wav", tone_wav("Corvanel Test Tone", "Test Band"));
    testing::write_file(music / "cover.png", png_of(300, 300));

    // The tone lasts one second, so it loops for as long as the test needs it; with --idle=no mpv
    // would otherwise quit at its end.
    std::vector<std::string> words = {"mpv",
                                      "--no-config",
                                      "--script=/usr/lib/mpv-mpris/mpris.so",
                                      "--ao=null",
                                      "--vo=null",
                                      "--no-video",
                                      "--loop-file=inf",
                                      "--idle=no",
                                      "--no-terminal",
                                      (music / "tone.wav").string()};
    std::vector<char*> argv = platform::argv_pointers(words);
    // mpv gets these variables and nothing from the test's own environment, so its plug-in reaches
    // the private bus and not the desktop's. posix_spawnp itself finds mpv through the caller's
    // PATH.
    std::vector<std::string> environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                                            "HOME=" + world.dir.path().string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp = platform::argv_pointers(environment);
    pid_t mpv = 0;
    ASSERT_EQ(::posix_spawnp(&mpv, "mpv", nullptr, nullptr, argv.data(), envp.data()), 0) << "mpv is needed";
    // Stops mpv when the test ends, also when a failed ASSERT returns early, and waits for it so
    // that no zombie is left. It is made only after the spawn worked, so pid is valid.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{mpv};

    auto sessions = std::make_shared<platform::MprisMediaSessions>(bus->address());
    std::optional<platform::MediaInfo> info;
    // The player shows up with the file's name first and its tags a moment later.
    const auto complete = [&] {
        return info && info->title == "Corvanel Test Tone" && info->playing && !info->art_url.empty();
    };
    // Waits up to 15 seconds, in 300 rounds of 50 ms. If the tags or the cover never come, the
    // checks below tell which one is missing.
    for (int i = 0; i < 300 && !complete(); ++i) {
        std::this_thread::sleep_for(50ms);
        info = sessions->current();
    }
    ASSERT_TRUE(info) << "mpv never showed up on the bus";
    EXPECT_EQ(info->title, "Corvanel Test Tone");
    EXPECT_EQ(info->artist, "Test Band");
    EXPECT_TRUE(info->playing);
    EXPECT_EQ(platform::local_file_of_uri(info->art_url), music / "cover.png");

    LivePoller poller(world.shared, PollerSources{nullptr, sessions, nullptr, nullptr});
    const auto face = face_after_tick(poller);
    EXPECT_EQ(face.face_title, "Corvanel Test Tone");
    EXPECT_FALSE(face.dimmed);
    ASSERT_TRUE(face.face_picture);
    // The 300 by 300 cover is scaled down to 128 by 128, and channel 2 of its middle pixel still
    // holds the blue that png_of() filled in.
    EXPECT_EQ(face.face_picture->width(), 128u);
    EXPECT_EQ(face.face_picture->height(), 128u);
    EXPECT_EQ(face.face_picture->pixel(64, 64)[2], 220);
}

// A player on the bus that answers with whatever the test puts in it.
class FakePlayer {
public:
    // The thread starts in the body, after all members exist, since serve() uses mutex_ and
    // ready_, which are declared below thread_. The wait makes loop_ and registered_ ready to read
    // once the constructor returns.
    FakePlayer(const std::string& address, std::string title, std::string art_url)
        : title_(std::move(title)), art_url_(std::move(art_url)) {
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        ready_changed_.wait(lock, [&] { return ready_; });
    }
    ~FakePlayer() {
        g_main_loop_quit(loop_);
        // The join has to come before the members are destroyed, because serve() and
        // get_property() use them from the other thread.
        thread_.join();
    }
    bool registered() const { return registered_; }

private:
    // GDBus calls this on the serve() thread for the two properties named in the XML, so whatever
    // isn't PlaybackStatus is Metadata. It takes over the floating reference that is returned.
    // title_ and art_url_ need no lock: they are set before the thread starts and don't change.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError**, gpointer self_pointer) {
        auto* self = static_cast<FakePlayer*>(self_pointer);
        if (std::strcmp(name, "PlaybackStatus") == 0) return g_variant_new_string("Playing");
        GVariantBuilder metadata;
        g_variant_builder_init(&metadata, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&metadata, "{sv}", "xesam:title", g_variant_new_string(self->title_.c_str()));
        const gchar* artists[] = {"Hostile", nullptr};
        g_variant_builder_add(&metadata, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
        g_variant_builder_add(&metadata, "{sv}", "mpris:artUrl",
                              g_variant_new_string(self->art_url_.c_str()));
        return g_variant_builder_end(&metadata);
    }

    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers an object's calls to the context that was the thread's default when it
        // was registered. Without this push they would go to the global context, which nothing
        // here runs.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.mpris.MediaPlayer2.Player'>"
            "<property name='PlaybackStatus' type='s' access='read'/>"
            "<property name='Metadata' type='a{sv}' access='read'/>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {nullptr, &FakePlayer::get_property, nullptr, {}};
        if (connection != nullptr && node != nullptr) {
            // The object is put in place before the name is requested, so a client that sees the
            // name can already ask for its properties. id is 0 when the registration fails.
            const guint id = g_dbus_connection_register_object(
                connection, "/org/mpris/MediaPlayer2", node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.mpris.MediaPlayer2.hostile", 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            registered_ = id != 0 && reply != nullptr;
            if (reply != nullptr) g_variant_unref(reply);
        }
        {
            // ready_ is set even when the connection or the name failed; otherwise the constructor
            // would wait for ever. The test finds out through registered().
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_changed_.notify_all();
        g_main_loop_run(loop_);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            // Closing the connection gives up the bus name, which the next FakePlayer in the test
            // asks for again.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string title_;
    std::string art_url_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    bool registered_ = false;
    std::mutex mutex_;
    std::condition_variable ready_changed_;
    bool ready_ = false;
};

TEST_F(MediaSession, AHostilePlayerGetsNoFetchAndAShortTitle) {
    // A listening socket that would see any attempt to fetch the cover.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, and getsockname() below tells
    // which.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof local;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string cover_url = "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "/cover.png";

    // Moving a 4 MiB answer through the bus can take a loaded machine longer than the half
    // second a player normally gets; the check here is what is done with it, not how fast.
    auto sessions = std::make_shared<platform::MprisMediaSessions>(bus->address(), 30s);
    LivePoller poller(world.shared, PollerSources{nullptr, sessions, nullptr, nullptr});
    for (const std::string& address :
         {cover_url, std::string("file:///dev/zero"), std::string("file:///proc/self/mem")}) {
        FakePlayer player(bus->address(), std::string(4 << 20, 'x'), address);
        ASSERT_TRUE(player.registered());
        // The list of players follows the bus's signals: wait until this one is on it.
        for (int i = 0; i < 300 && !sessions->current(); ++i) std::this_thread::sleep_for(50ms);
        const auto face = face_after_tick(poller);
        EXPECT_EQ(face.face_title, std::string(max_track_title_chars, 'x')) << address;
        EXPECT_FALSE(face.face_picture) << address;
    }
    // A connection attempt would stay in the listener's queue without accept(), so one poll after
    // all three rounds is enough; 0 means that nothing came within 200 ms.
    pollfd entry{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 200), 0) << "something tried to fetch the cover";
    ::close(listener);
}

}  // namespace
}  // namespace corvanel::live
