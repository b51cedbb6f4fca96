// What bench/deck_pages.sh can't see from a shell: the simulated decks of a running release
// program, pressed through their control sockets and watched through their capture files,
// to the millisecond.
//
//   corvanel_bench_deck_probe pngs DIR COUNT SIDE
//       Writes COUNT PNG pictures DIR/p<i>.png of SIDE × SIDE pixels, each of a look of its own.
//   corvanel_bench_deck_probe svgs DIR COUNT
//       Writes COUNT small SVG documents DIR/s<i>.svg, each of a look of its own.
//   corvanel_bench_deck_probe costly-svgs DIR COUNT
//       Writes COUNT SVG documents DIR/c<i>.svg, each of its own, that take the SVG helper far
//       longer than its drawing deadline to draw into a key (thousands of filtered shapes).
//   corvanel_bench_deck_probe switch FOLDER QUIET_MS DECK...
//       Presses and lets go of key 0 of each simulated DECK (a name such as
//       "ajazz-akp153e-rev2-1", its files in FOLDER) at once and prints one line per deck:
//       "DECK FIRST_MS FINAL_MS": from the press until key 1 first shows something else (the
//       new page reaches the deck), and until the deck's last picture change before QUIET_MS
//       passed without one (its final picture); "DECK - - " when key 1 never changed.
//   corvanel_bench_deck_probe paging FOLDER PID SECONDS
//       For SECONDS, presses key 0 of deck A ("ajazz-akp153e-rev2-1") every 100 ms, and
//       every 400 ms key 0 of deck B ("mirabox-n3-v3-1"), timing each of deck B's page
//       switches as `switch` does its first appearance. Then samples the CPU time of process
//       PID for the 10 s after the last press. Prints deck B's switch times (median, worst)
//       and the CPU share of each of those seconds.
//   corvanel_bench_deck_probe costly FOLDER RUNS
//       RUNS times: presses key 0 of deck A ("ajazz-akp153e-rev2-1"), then, a while later (0.2
//       to 16 s, a different while each run), key 0 of deck B ("mirabox-n3-v3-1"), and times
//       until each of deck B's keys 1 to 5 shows a new picture of more than one colour (its
//       icon drawn). Prints each run and the median and worst.
//   corvanel_bench_deck_probe big DIR COUNT SIDE
//       Writes COUNT PNG pictures DIR/b<i>.png of SIDE × SIDE RGBA pixels, each of one colour
//       of its own: large decoded, small on disk.
//   corvanel_bench_deck_probe pressing FOLDER PID SECONDS PERIOD_MS DECK...
//       For SECONDS, presses key 0 of every DECK every PERIOD_MS, the decks in turn. Then,
//       once every deck's pictures have rested for 2 s (or after 60 s), prints the colour in
//       the middle of each deck's key 1, and holds key 2 of each deck in turn until it shows
//       something else, at most 30 s: prints each deck's answer time and the peak of process
//       PID's resident memory (VmHWM).
//   corvanel_bench_deck_probe looks FOLDER QUIET_MS DECK...
//       Presses and lets go of key 0 of the first DECK once and prints for each DECK "DECK LOOK_MS
//       FIRST_MS FINAL_MS PICTURES WRITES STALE": from the press until key 0 first shows something
//       else (the pressed key's look, or what replaced it; "-" on the decks not pressed), until
//       key 1 first does (the new page), until the deck's last picture change before QUIET_MS
//       passed without one on any of them, the key pictures and the writes ("STP") sent
//       meanwhile, and how many of its keys then still show what they showed before the press,
//       or a single colour (for pages whose every key shows an icon of its own: a key left
//       without its icon or with a stale look).
//   corvanel_bench_deck_probe photos DIR COUNT
//       Writes COUNT photos, each of a colour of its own under noise that doesn't compress, by
//       turns DIR/k<i>.png of 1600 × 1600 (about 4 MB) and DIR/k<i>.jpg of 3000 × 2000 (about
//       2.6 MB).
//   corvanel_bench_deck_probe photo-looks FOLDER QUIET_MS DECK...
//       As looks, with key 0 of every DECK pressed at once (LOOK_MS on each), the decks at rest
//       only once every deck's key 1 has changed too (60 s at most), and STALE the keys that
//       don't show their photo: key i (from 1) whose mean colour isn't photo i - 1's, and key 0
//       as looks judges it.
//   corvanel_bench_deck_probe order FOLDER DECK
//       What DECK was sent from its start up to its first keep-alive ("CONNECT"), in short: runs
//       of key pictures as "BATxN", then "STP", "CLE", "LIG n", "DIS".
//   corvanel_bench_deck_probe stuck FOLDER PID ROUNDS five|twelve reference SNAPSHOT
//   corvanel_bench_deck_probe stuck FOLDER PID ROUNDS five|twelve release FILE SNAPSHOT
//       Decks A ("ajazz-akp153e-rev2-1"), B ("mirabox-n3-v3-1") and C ("mirabox-153-v1-1") of
//       process PID. "five": A and B have pages Home, Stuck, whose keys 1 to 5 show pictures
//       that don't load, and Last, whose key 1 is plain #30C060; C two plain pages whose keys 1
//       differ. "twelve": A has such pages with twelve pictures that don't load; B and C two
//       pages whose keys 1 differ and whose keys 2 show pictures that load. Each 2.5 s round,
//       each deck with stuck pictures turns to page Stuck (key 0; timed: key 1 shows something),
//       holds key 1 down once that shows, 200 ms after the turn at the earliest (its pressed look
//       timed: key 1 turns darker), lets go 80 ms later, turns to page Last 1.5 s after the turn
//       (timed: key 1 shows #30C060) and back to Home 2 s after it; all along the other decks
//       turn their pages every 400 ms (timed: key 1 changes, and on "twelve" key 2 shows its
//       new picture). Then, the folder still stuck, the decks with stuck pictures turn to page
//       Stuck and hold key 1 down once more, the others turn to their second page. Prints the
//       figures with their targets, and the most `key loads` threads PID had at once.
//       "reference" (a run without the stuck folder): writes what every key of each deck shows
//       once the decks rest into SNAPSHOT (DECK-KEY.jpg). "release": creates FILE (the folder
//       answers again) and times until every deck shows, pixel for pixel, what SNAPSHOT holds.
//       Targets: the clean decks' switches median <= 50 ms ("five") and each within 1 s, each
//       page key within 1 s, each pressed look within 50 ms, every deck as in the reference
//       within 8 s; key loads threads: one per processor PID may use (2 to 4), one keeping
//       their time and at most four let go per deck with stuck pictures.
//   corvanel_bench_deck_probe resumes FOLDER BUS_ADDRESS PID SECONDS DECK EVERY_US KEY
//       Stands in for logind on the bus at BUS_ADDRESS (owns its name) and says the system has
//       resumed (PrepareForSleep, false) every EVERY_US microseconds (0: one on another's heels, as
//       fast as the bus takes them), while key KEY of DECK is pressed every 5 s (none when KEY is
//       -1). Prints, for each 5 s window,
//       the key pictures DECK was sent and the CPU share of process PID, and in how many windows
//       the whole page was among them.
//   corvanel_bench_deck_probe disk-slow FOLDER SWITCHES EXPECT
//       Deck A ("ajazz-akp153e-rev2-1", key 0 its profile key, key 1 its brightness key)
//       presses its profile and brightness keys by turns once a second, each after the last
//       has shown, while deck B ("mirabox-n3-v3-1") turns its page (key 0) SWITCHES times, each
//       500 ms after the last at the earliest and once it has shown. Prints deck B's switch
//       times (until its key 1 changes) and deck A's press times (until its key 2 or its
//       backlight changes; median, worst, each), and writes deck A's last change as shown,
//       "BRIGHTNESS PROFILE" (A or A2), to EXPECT.
//   corvanel_bench_deck_probe disk-presses FOLDER WAIT_MS TARGET_MS STEP...
//       Presses each STEP ("a:K:W" or "b:K:W": key K of deck A or B, shown once that deck's key
//       W changes, or with W "light" its backlight) in turn, each once the last has shown or
//       WAIT_MS have passed; prints each press's time until its deck showed it, and per deck
//       and key how many showed within TARGET_MS.
//   corvanel_bench_deck_probe dark FOLDER DECK...
//       Whether each DECK was left dark (screen off, keys cleared or backlight 0) by a program
//       that has ended, from its capture file, and its last command.
//   corvanel_bench_deck_probe first-page FOLDER PID FROM_NS TIMEOUT_S DECK...
//       Waits up to TIMEOUT_S for each DECK's first page (its key 1 shows a picture) and for the
//       notification-area icon of process PID on the session bus; prints each one's time since
//       FROM_NS (nanoseconds of the realtime clock).
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "devices/device_models.h"
#include "devices/sim/fake_deck.h"
#include "picture_fixtures.h"
#include "render/codec.h"
#include "render/image.h"

namespace {

using namespace corvanel;
using namespace std::chrono;
using Steady = steady_clock;

double ms_since(Steady::time_point from, Steady::time_point to) {
    return duration<double, std::milli>(to - from).count();
}

// One simulated deck of the running program: its control socket and its capture file, read
// as it grows into a deck that keeps what each key shows.
class Deck {
public:
    // Without `control`, only its capture file is read (say, once the program has ended).
    Deck(const std::filesystem::path& folder, const std::string& name, bool keep_log = false, bool control = true)
        : name_(name) {
        const auto model_id = name.substr(0, name.rfind('-'));
        for (const auto& model : devices::builtin_device_models())
            if (model->id == model_id) model_ = model;
        if (!model_) throw std::runtime_error("no model " + model_id);
        const std::size_t packet = model_->protocol == 1 ? 512 : 1024;
        deck_ = std::make_unique<devices::sim::FakeDeck>(packet, packet + 1);
        deck_->keep_log(keep_log);
        capture_ = ::open((folder / (name + ".capture")).c_str(), O_RDONLY | O_CLOEXEC);
        if (capture_ < 0) throw std::runtime_error("no capture for " + name);
        if (!control) {
            read_new();
            return;
        }
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A program whose decks stopped answering holds up no run for good.
        const timeval limit{10, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder / (name + ".sock")).string();
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("can't connect to " + path);
        read_new();
    }
    ~Deck() {
        ::close(capture_);
        if (socket_ >= 0) ::close(socket_);
    }

    const std::string& name() const { return name_; }

    // Reads what was written since; true when a key picture changed.
    bool read_new() {
        std::uint8_t chunk[1 << 16];
        for (;;) {
            const auto n = ::read(capture_, chunk, sizeof chunk);
            if (n <= 0) break;
            pending_.insert(pending_.end(), chunk, chunk + n);
        }
        bool changed = false;
        std::size_t at = 0;
        while (pending_.size() - at >= 4) {
            const std::uint32_t length = pending_[at] | (pending_[at + 1] << 8) | (pending_[at + 2] << 16) |
                                         (std::uint32_t{pending_[at + 3]} << 24);
            if (pending_.size() - at - 4 < length) break;
            if (length == 0) {
                ++connection_;
            } else {
                const auto before = deck_->shows();
                const std::span<const std::uint8_t> report(pending_.data() + at + 4, length);
                static constexpr std::uint8_t kBat[] = {0, 'C', 'R', 'T', 0, 0, 'B', 'A', 'T'};
                if (report.size() >= sizeof kBat && std::equal(std::begin(kBat), std::end(kBat), report.begin()))
                    ++pictures_;
                deck_->feed(connection_, report);
                if (deck_->shows() != before) changed = true;
                if (deck_->last_command().rfind("CLE", 0) == 0) changed = true;
            }
            at += 4 + length;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        return changed;
    }

    // Reports read so far.
    std::size_t reports() const { return deck_->reports_read(); }
    // Key pictures sent so far (each "BAT").
    std::uint64_t pictures() const { return pictures_; }
    // Writes so far (each "STP", which shows the pictures sent since the last).
    std::size_t writes() const { return deck_->shows(); }
    // The backlight level last sent; none before the first.
    std::optional<int> brightness() const { return deck_->brightness(); }
    // Whether the deck is dark: its screen switched off, its keys cleared or its backlight at 0.
    bool dark() const { return deck_->screen_off() || deck_->screen().empty() || deck_->brightness() == 0; }
    const std::string& last_command() const { return deck_->last_command(); }
    // What every key shows now, and the backlight: what a press that shows changes.
    std::pair<std::map<std::uint8_t, std::vector<std::uint8_t>>, std::optional<int>> seen() const {
        return {deck_->screen(), deck_->brightness()};
    }
    const std::vector<std::string>& log() const { return deck_->log(); }
    // Screen keys of the deck.
    std::size_t keys() const { return model_->key_order.size(); }

    // What key `position` shows now (its picture's bytes; empty when blank).
    std::vector<std::uint8_t> key(std::size_t position) const {
        return deck_->shown(model_->key_order.at(position)).value_or(std::vector<std::uint8_t>{});
    }

    // Writes a control line and waits for its answer.
    void send(const std::string& line) {
        const std::string text = line + "\n";
        (void)::write(socket_, text.data(), text.size());
        char answer[64];
        while (true) {
            const auto n = ::read(socket_, answer, sizeof answer);
            if (n <= 0 || std::count(answer, answer + n, '\n') > 0) break;
        }
    }

    void press(std::size_t position) {
        const std::string lines = fmt::format("press {0}\nrelease {0}\n", position);
        (void)::write(socket_, lines.data(), lines.size());
        // Two answers ("ok").
        char answer[64];
        std::size_t newlines = 0;
        while (newlines < 2) {
            const auto n = ::read(socket_, answer, sizeof answer);
            if (n <= 0) break;
            newlines += static_cast<std::size_t>(std::count(answer, answer + n, '\n'));
        }
    }

private:
    std::string name_;
    devices::SharedDeviceDef model_;
    std::unique_ptr<devices::sim::FakeDeck> deck_;
    int capture_ = -1;
    int socket_ = -1;
    std::vector<std::uint8_t> pending_;
    std::uint64_t connection_ = 1;
    std::uint64_t pictures_ = 0;
};

bool write_png(const std::filesystem::path& file, const render::Image& picture) {
    const auto png = render::encode_png(picture);
    if (!png) {
        std::fprintf(stderr, "deck_probe: %s\n", png.error().c_str());
        return false;
    }
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    return true;
}

int big_pngs(const std::filesystem::path& dir, int count, std::uint32_t side) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        auto bytes = std::vector<std::uint8_t>(std::size_t{side} * side * 4);
        const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(40 + i * 25), static_cast<std::uint8_t>(200 - i * 20),
                                      static_cast<std::uint8_t>(90 + i * 13), 255};
        for (std::size_t at = 0; at < bytes.size(); at += 4) std::copy(rgba, rgba + 4, bytes.begin() + at);
        const render::Image picture(side, side, render::Image::rgba, std::move(bytes));
        if (!write_png(dir / fmt::format("b{}.png", i), picture)) return 1;
    }
    return 0;
}

// With `noise`, every pixel is drawn at random, so the files don't compress: a picture of 600 ×
// 600 is about 1 MiB.
int pngs(const std::filesystem::path& dir, int count, std::uint32_t side, bool noise) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        render::Image picture(side, side, render::Image::rgb);
        auto bytes = picture.bytes();
        if (noise) {
            std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
            for (auto& byte : bytes) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                byte = static_cast<std::uint8_t>(state >> 32);
            }
        }
        // Stripes and a gradient of the picture's own: compressible, yet every row decodes.
        for (std::uint32_t y = 0; !noise && y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x) {
                std::uint8_t* p = bytes.data() + (std::size_t{y} * side + x) * 3;
                p[0] = static_cast<std::uint8_t>((x * 255 / side + i * 37) & 0xFF);
                p[1] = static_cast<std::uint8_t>((y * 255 / side + i * 71) & 0xFF);
                p[2] = static_cast<std::uint8_t>(((x / 16 + y / 16 + i) % 2) * 200);
            }
        if (!write_png(dir / fmt::format("p{}.png", i), picture)) return 1;
    }
    return 0;
}

// The colour of photo `i`: hues 360/17 degrees apart (a little further on each round of 17),
// each channel between 60 and 190, so noise of +-50 around it never clips.
std::array<int, 3> photo_colour(int i) {
    const double hue = std::fmod(i * 360.0 / 17.0 + (i / 17) * 7.0, 360.0) / 60.0;
    const double f = hue - std::floor(hue);
    const double rise = f, fall = 1.0 - f;
    std::array<double, 3> rgb{};
    switch (static_cast<int>(hue)) {
        case 0: rgb = {1, rise, 0}; break;
        case 1: rgb = {fall, 1, 0}; break;
        case 2: rgb = {0, 1, rise}; break;
        case 3: rgb = {0, fall, 1}; break;
        case 4: rgb = {rise, 0, 1}; break;
        default: rgb = {1, 0, fall}; break;
    }
    return {static_cast<int>(60 + 130 * rgb[0]), static_cast<int>(60 + 130 * rgb[1]), static_cast<int>(60 + 130 * rgb[2])};
}

// Photo `i`'s colour under noise of +-`spread` in every byte, which doesn't compress.
render::Image photo(int i, std::uint32_t width, std::uint32_t height, int spread) {
    render::Image picture(width, height, render::Image::rgb);
    auto bytes = picture.bytes();
    const auto colour = photo_colour(i);
    std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const int noise = static_cast<int>((state >> 32) % static_cast<std::uint64_t>(2 * spread + 1)) - spread;
        bytes[at] = static_cast<std::uint8_t>(colour[at % 3] + noise);
    }
    return picture;
}

// Photos as a camera or an editor leaves them, by turns: k<i>.png of 1600 × 1600 (about 4 MB)
// for even i, k<i>.jpg of 3000 × 2000 (about 2.6 MB) for odd i, each photo_colour(i) under noise.
int photos(const std::filesystem::path& dir, int count) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            if (!write_png(dir / fmt::format("k{}.png", i), photo(i, 1600, 1600, 7))) return 1;
        } else {
            const auto jpeg = render::fixtures::jpeg_of(photo(i, 3000, 2000, 40), 85);
            std::ofstream(dir / fmt::format("k{}.jpg", i), std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        }
    }
    return 0;
}

int svgs(const std::filesystem::path& dir, int count) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        std::ofstream(dir / fmt::format("s{}.svg", i))
            << fmt::format("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100' id='s{0}'>"
                           "<circle cx='50' cy='50' r='{1}' fill='#{2:06x}'/>"
                           "<path d='M10 {3} L90 {4} L50 90 Z' fill='#{5:06x}' opacity='0.6'/></svg>\n",
                           i, 20 + i % 25, (i * 2654435761u) & 0xFFFFFF, 10 + i % 40, 60 - i % 30,
                           (i * 40503u) & 0xFFFFFF);
    }
    return 0;
}

int costly_svgs(const std::filesystem::path& dir, int count) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        std::ofstream out(dir / fmt::format("c{}.svg", i));
        out << fmt::format(
            "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100' id='c{}'><defs>"
            "<filter id='f' x='0' y='0' width='100' height='100' filterUnits='userSpaceOnUse'>"
            "<feTurbulence baseFrequency='0.05' numOctaves='10'/><feGaussianBlur stdDeviation='2'/>"
            "<feMorphology operator='dilate' radius='6'/></filter></defs>",
            i);
        for (int k = 0; k < 2000; ++k)
            out << fmt::format("<rect x='{}' y='{}' width='10' height='10' fill='#{:06x}' filter='url(#f)'/>", k % 50,
                               k % 40, (static_cast<std::uint32_t>(k + i) * 2654435761u) & 0xFFFFFF);
        out << "</svg>\n";
    }
    return 0;
}

// Whether a key's picture holds more than one colour (more than the encoding's noise).
bool more_than_one_colour(const std::vector<std::uint8_t>& jpeg) {
    if (jpeg.empty()) return false;
    const auto picture = render::decode_jpeg(jpeg);
    if (!picture || picture->channels() < 3) return false;
    std::uint8_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
    for (std::uint32_t y = 0; y < picture->height(); ++y)
        for (std::uint32_t x = 0; x < picture->width(); ++x) {
            const std::uint8_t* p = picture->pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                low[c] = std::min(low[c], p[c]);
                high[c] = std::max(high[c], p[c]);
            }
        }
    for (int c = 0; c < 3; ++c)
        if (high[c] - low[c] > 24) return true;
    return false;
}

int costly(const std::filesystem::path& folder, int runs) {
    Deck a(folder, "ajazz-akp153e-rev2-1");
    Deck b(folder, "mirabox-n3-v3-1");
    // Whiles spread over the time deck A's five documents take, in an order of their own.
    const double whiles[] = {0.2, 9.0, 3.0, 14.0, 6.0, 1.0, 11.5, 4.5, 16.0, 7.5, 2.0, 12.5};
    std::vector<double> times;
    int never = 0;
    for (int run = 0; run < runs; ++run) {
        a.press(0);
        const auto turned = Steady::now();
        const auto b_at = turned + duration_cast<Steady::duration>(duration<double>(whiles[run % std::size(whiles)]));
        while (Steady::now() < b_at) {
            a.read_new();
            b.read_new();
            std::this_thread::sleep_for(1ms);
        }
        std::vector<std::vector<std::uint8_t>> before;
        for (std::size_t key = 1; key <= 5; ++key) before.push_back(b.key(key));
        const auto pressed = Steady::now();
        b.press(0);
        std::optional<double> complete;
        while (!complete && Steady::now() - pressed < 60s) {
            a.read_new();
            if (b.read_new()) {
                bool all = true;
                for (std::size_t key = 1; key <= 5 && all; ++key) {
                    const auto shows = b.key(key);
                    all = shows != before[key - 1] && more_than_one_colour(shows);
                }
                if (all) complete = ms_since(pressed, Steady::now());
            }
            std::this_thread::sleep_for(200us);
        }
        const double after_a = ms_since(turned, pressed) / 1000.0;
        if (complete) {
            times.push_back(*complete);
            std::printf("run %d: deck B pressed %.1f s after deck A turned; its icons complete after %.0f ms\n", run + 1,
                        after_a, *complete);
        } else {
            ++never;
            std::printf("run %d: deck B pressed %.1f s after deck A turned; its icons not complete after 60 s\n",
                        run + 1, after_a);
        }
        std::fflush(stdout);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        const auto within = std::count_if(times.begin(), times.end(), [](double t) { return t <= 12000; });
        std::printf("deck B's icons complete: median %.0f ms, worst %.0f ms, %zd of %d runs within 12 s (target: all)",
                    times[times.size() / 2], times.back(), within, runs);
    }
    if (never > 0) std::printf(", %d never complete", never);
    std::printf("\n");
    return 0;
}

struct Timed {
    std::optional<double> first;
    std::optional<double> last;
};

// Presses key 0 of every deck at once and watches them until `quiet` passes without a change.
std::vector<Timed> time_switch(std::vector<std::unique_ptr<Deck>>& decks, milliseconds quiet) {
    std::vector<std::vector<std::uint8_t>> before;
    for (auto& deck : decks) {
        deck->read_new();
        before.push_back(deck->key(1));
    }
    std::vector<Timed> timed(decks.size());
    const auto pressed = Steady::now();
    for (auto& deck : decks) deck->press(0);
    auto last_change = pressed;
    while (Steady::now() - last_change < quiet) {
        for (std::size_t i = 0; i < decks.size(); ++i) {
            if (!decks[i]->read_new()) continue;
            const auto now = Steady::now();
            last_change = now;
            timed[i].last = ms_since(pressed, now);
            if (!timed[i].first && decks[i]->key(1) != before[i]) timed[i].first = ms_since(pressed, now);
        }
        std::this_thread::sleep_for(200us);
    }
    return timed;
}

int switch_pages(const std::filesystem::path& folder, int quiet_ms, const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<Deck>> decks;
    for (const auto& name : names) decks.push_back(std::make_unique<Deck>(folder, name));
    const auto timed = time_switch(decks, milliseconds(quiet_ms));
    for (std::size_t i = 0; i < decks.size(); ++i) {
        const auto& t = timed[i];
        if (t.first) {
            std::printf("%s %.1f %.1f\n", decks[i]->name().c_str(), *t.first, t.last.value_or(*t.first));
        } else {
            std::printf("%s - -\n", decks[i]->name().c_str());
        }
    }
    return 0;
}

// Whether a key picture at rest shows the wrong thing, from what it shows now and before the
// press, by its position.
using WrongKey = std::function<bool(std::size_t position, const std::vector<std::uint8_t>& shows,
                                    const std::vector<std::uint8_t>& before)>;

// A key that shows what it showed before the press, or a single colour: a stale look, or
// an icon or picture left out (for pages whose every key shows an icon of its own).
bool stale_or_plain(std::size_t, const std::vector<std::uint8_t>& shows, const std::vector<std::uint8_t>& before) {
    return shows == before || !more_than_one_colour(shows);
}

// For a page whose key 0 turns the page and whose keys 1 and on show photos 0 and on: key 0
// as stale_or_plain, every other key wrong unless its mean colour is its photo's.
bool not_its_photo(std::size_t position, const std::vector<std::uint8_t>& shows,
                   const std::vector<std::uint8_t>& before) {
    if (position == 0) return stale_or_plain(position, shows, before);
    if (shows.empty()) return true;
    const auto picture = render::decode_jpeg(shows);
    if (!picture || picture->channels() < 3 || picture->width() == 0 || picture->height() == 0) return true;
    std::array<double, 3> sum{};
    for (std::uint32_t y = 0; y < picture->height(); ++y)
        for (std::uint32_t x = 0; x < picture->width(); ++x)
            for (int c = 0; c < 3; ++c) sum[static_cast<std::size_t>(c)] += picture->pixel(x, y)[c];
    const double pixels = double(picture->width()) * picture->height();
    const auto colour = photo_colour(static_cast<int>(position) - 1);
    for (std::size_t c = 0; c < 3; ++c)
        if (std::abs(sum[c] / pixels - colour[c]) > 20) return true;
    return false;
}

// Presses key 0 of the first deck once (of every deck with `press_all`); the times of each
// deck's first changes, its final picture, the key pictures and writes sent, and its keys
// at rest that show the wrong thing. The decks rest once `quiet_ms` pass without a change;
// with `await_page`, only once every deck's key 1 has changed too (60 s at most).
int looks(const std::filesystem::path& folder, int quiet_ms, const std::vector<std::string>& names, bool press_all,
          bool await_page, const WrongKey& wrong) {
    struct Watched {
        std::unique_ptr<Deck> deck;
        std::vector<std::uint8_t> key0, key1;
        std::vector<std::vector<std::uint8_t>> before;  // every key's
        std::uint64_t pictures = 0;
        std::size_t writes = 0;
        std::optional<double> look, first, last;
    };
    std::vector<Watched> decks;
    for (const auto& name : names) {
        Watched w;
        w.deck = std::make_unique<Deck>(folder, name);
        w.deck->read_new();
        w.key0 = w.deck->key(0);
        w.key1 = w.deck->key(1);
        for (std::size_t key = 0; key < w.deck->keys(); ++key) w.before.push_back(w.deck->key(key));
        w.pictures = w.deck->pictures();
        w.writes = w.deck->writes();
        decks.push_back(std::move(w));
    }
    const auto pressed = Steady::now();
    for (auto& w : decks) {
        w.deck->press(0);
        if (!press_all) break;
    }
    auto last_change = pressed;
    const auto quiet = milliseconds(quiet_ms);
    const auto awaited = [&] {
        return !await_page || Steady::now() - pressed > 60s ||
               std::all_of(decks.begin(), decks.end(), [](const Watched& w) { return w.first.has_value(); });
    };
    while (Steady::now() - last_change < quiet || !awaited()) {
        for (auto& w : decks) {
            if (!w.deck->read_new()) continue;
            const auto now = Steady::now();
            last_change = now;
            w.last = ms_since(pressed, now);
            if (!w.look && w.deck->key(0) != w.key0) w.look = ms_since(pressed, now);
            if (!w.first && w.deck->key(1) != w.key1) w.first = ms_since(pressed, now);
        }
        std::this_thread::sleep_for(200us);
    }
    const auto text = [](const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : std::string("-"); };
    for (std::size_t i = 0; i < decks.size(); ++i) {
        const auto& w = decks[i];
        std::size_t wrong_keys = 0;
        for (std::size_t key = 0; key < w.deck->keys(); ++key)
            if (wrong(key, w.deck->key(key), w.before[key])) ++wrong_keys;
        std::printf("%s %s %s %s %llu %zu %zu\n", w.deck->name().c_str(),
                    i == 0 || press_all ? text(w.look).c_str() : "-", text(w.first).c_str(), text(w.last).c_str(),
                    static_cast<unsigned long long>(w.deck->pictures() - w.pictures), w.deck->writes() - w.writes,
                    wrong_keys);
    }
    return 0;
}

// What the deck was sent up to its first keep-alive, runs of pictures counted.
int order(const std::filesystem::path& folder, const std::string& name) {
    Deck deck(folder, name, true);
    std::string line;
    int run = 0;
    for (const auto& command : deck.log()) {
        if (command.rfind("BAT", 0) == 0) {
            ++run;
            continue;
        }
        if (run > 0) line += fmt::format(" BATx{}", run);
        run = 0;
        line += " " + (command.rfind("CLE ", 0) == 0 ? std::string("CLE") : command);
        if (command == "CONNECT") break;
    }
    if (run > 0) line += fmt::format(" BATx{}", run);
    std::printf("%s:%s\n", name.c_str(), line.c_str());
    return 0;
}

// Whether the middle of a key's picture is near `rgb`.
bool middle_is(const std::vector<std::uint8_t>& jpeg, const std::array<int, 3>& rgb) {
    if (jpeg.empty()) return false;
    const auto picture = render::decode_jpeg(jpeg);
    if (!picture || picture->channels() < 3) return false;
    const std::uint8_t* p = picture->pixel(picture->width() / 2, picture->height() / 2);
    for (int c = 0; c < 3; ++c)
        if (std::abs(int{p[c]} - rgb[static_cast<std::size_t>(c)]) > 24) return false;
    return true;
}

// The mean of a key picture's channels; none when it shows nothing that decodes.
std::optional<double> mean_brightness(const std::vector<std::uint8_t>& jpeg) {
    if (jpeg.empty()) return std::nullopt;
    const auto picture = render::decode_jpeg(jpeg);
    if (!picture || picture->bytes().empty()) return std::nullopt;
    double sum = 0;
    for (const auto byte : picture->bytes()) sum += byte;
    return sum / static_cast<double>(picture->bytes().size());
}

// Whether two key pictures show the same pixels (both blank counts as the same).
bool same_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a == b) return true;
    if (a.empty() || b.empty()) return false;
    const auto left = render::decode_jpeg(a);
    const auto right = render::decode_jpeg(b);
    return left && right && left->width() == right->width() && left->height() == right->height() &&
           left->channels() == right->channels() &&
           std::equal(left->bytes().begin(), left->bytes().end(), right->bytes().begin(),
                      right->bytes().end());
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Figures {
    std::vector<double> times;
    int late = 0;       // never answered within 20 s
    bool each = false;  // each time printed too, in the order they came
};

void print_figures(const char* what, Figures figures, double median_target, double worst_target) {
    auto& times = figures.times;
    std::string each;
    for (const double t : times) each += fmt::format(" {:.0f}", t);
    std::sort(times.begin(), times.end());
    std::printf("%s: %zu", what, times.size());
    if (!times.empty()) {
        std::printf(", median %.1f ms, worst %.1f ms", times[times.size() / 2], times.back());
        const auto within =
            std::count_if(times.begin(), times.end(), [&](double t) { return t <= worst_target; });
        if (worst_target > 0 && within != static_cast<std::ptrdiff_t>(times.size()))
            std::printf(", %td over %.0f ms", static_cast<std::ptrdiff_t>(times.size()) - within,
                        worst_target);
    }
    if (figures.late > 0) std::printf(", %d not within 20 s", figures.late);
    if (worst_target <= 0) {
        std::printf(" (no target)\n");
    } else if (median_target > 0) {
        std::printf(" (target: median <= %.0f ms, worst <= %.0f ms)\n", median_target, worst_target);
    } else {
        std::printf(" (target: each <= %.0f ms)\n", worst_target);
    }
    if (figures.each) std::printf("  each, in ms:%s\n", each.c_str());
}

// Threads of process `pid` named `name` now.
int threads_named(int pid, const std::string& name) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) ++count;
    }
    return count;
}

// The processors process `pid` may run on.
int processors_of(int pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(pid, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

// Decks A ("ajazz-akp153e-rev2-1"), B ("mirabox-n3-v3-1") and C ("mirabox-153-v1-1") of process
// `pid`. "five": A and B have pages Home, Stuck (keys 1 to 5 showing pictures that never load)
// and Last (key 1 plain, #30C060); C two plain pages whose keys 1 differ. "twelve": A has such
// pages with twelve stuck pictures; B and C two pages whose keys 1 differ and whose keys 2 show
// pictures that load.
int stuck(const std::filesystem::path& folder, int pid, int rounds, const std::string& layout,
          const std::string& how, const std::filesystem::path& release,
          const std::filesystem::path& snapshot) {
    Deck a(folder, "ajazz-akp153e-rev2-1");
    Deck b(folder, "mirabox-n3-v3-1");
    Deck c(folder, "mirabox-153-v1-1");
    const int stuck_decks = layout == "five" ? 2 : 1;
    const bool clean_pictures = layout == "twelve";
    std::vector<Deck*> all{&a, &b, &c}, stuck_ones, clean;
    for (std::size_t i = 0; i < all.size(); ++i)
        (static_cast<int>(i) < stuck_decks ? stuck_ones : clean).push_back(all[i]);
    // A press whose answer is timed, on key 1 of its deck: showing something else (and, on
    // decks whose pages show pictures, key 2 another picture), a darker picture (the pressed
    // look), or the colour of page Last.
    enum class Wait { change, darker, last_page };
    struct Timing {
        Deck* deck;
        Steady::time_point pressed;
        std::vector<std::uint8_t> before, before_2;
        Wait wait;
        Figures* into;
    };
    std::vector<Timing> waiting;
    Figures switches, page_keys, looks, turns;
    page_keys.each = looks.each = turns.each = true;
    std::map<Deck*, int> page_presses;  // key 0 presses of each clean deck
    const auto timed = [&](Deck& deck, Wait wait, Figures& into) {
        deck.read_new();
        waiting.push_back({&deck, Steady::now(), deck.key(1), deck.key(2), wait, &into});
    };
    const auto answered = [&](const Timing& t) {
        const auto now = t.deck->key(1);
        switch (t.wait) {
            case Wait::change:
                if (now == t.before) return false;
                if (!clean_pictures || t.into != &switches) return true;
                return t.deck->key(2) != t.before_2 && more_than_one_colour(t.deck->key(2));
            case Wait::darker: {
                const auto before = mean_brightness(t.before), after = mean_brightness(now);
                return before && after && *after < *before * 0.7;
            }
            case Wait::last_page:
                return middle_is(now, {0x30, 0xC0, 0x60});
        }
        return false;
    };
    int most_loads = 0;  // the most `key loads` threads seen at once
    auto next_count = Steady::now();
    // Reads every deck and takes the answers that came; false once nothing waits.
    const auto watch = [&] {
        const auto now = Steady::now();
        if (now >= next_count) {
            most_loads = std::max(most_loads, threads_named(pid, "key loads"));
            next_count = now + 20ms;
        }
        for (Deck* deck : all) {
            if (!deck->read_new()) continue;
            std::erase_if(waiting, [&](const Timing& t) {
                if (t.deck != deck || !answered(t)) return false;
                t.into->times.push_back(ms_since(t.pressed, Steady::now()));
                return true;
            });
        }
        std::erase_if(waiting, [&](const Timing& t) {
            if (now - t.pressed < 20s) return false;
            ++t.into->late;
            return true;
        });
        return !waiting.empty();
    };
    const auto busy = [&](Deck* deck) {
        return std::any_of(waiting.begin(), waiting.end(), [&](const Timing& t) { return t.deck == deck; });
    };
    // The round of each deck with stuck pictures: to page Stuck (timed: key 1 shows something),
    // key 1 held down once that page shows, 200 ms after the turn at the earliest (its pressed
    // look timed) and let go 80 ms later, to page Last 1.5 s after the turn (timed), back to
    // Home 2 s after it.
    enum class Stage { turn, hold, let_go, last, home, done };
    struct Round {
        Stage stage = Stage::turn;
        Steady::time_point began{}, held{};
    };
    std::map<Deck*, Round> going;
    const auto turn_to_stuck = [&](Deck& deck) {
        timed(deck, Wait::change, turns);
        deck.press(0);
    };
    const auto hold_key_1 = [&](Deck& deck) {
        timed(deck, Wait::darker, looks);
        deck.send("press 1");
    };
    // Moves the deck's round on as far as it is due; true once it is done.
    const auto step = [&](Deck& deck, Round& r, Steady::time_point now) {
        switch (r.stage) {
            case Stage::turn:
                turn_to_stuck(deck);
                r.began = now;
                r.stage = Stage::hold;
                return false;
            case Stage::hold:
                // Held once the page shows; a page not shown within 1.2 s is timed as such.
                if (now - r.began < 200ms || (deck.key(1).empty() && now - r.began < 1200ms)) return false;
                if (!deck.key(1).empty()) hold_key_1(deck);
                r.held = now;
                r.stage = Stage::let_go;
                return false;
            case Stage::let_go:
                if (now - r.held < 80ms) return false;
                deck.send("release 1");
                r.stage = Stage::last;
                return false;
            case Stage::last:
                if (now - r.began < 1500ms) return false;
                timed(deck, Wait::last_page, page_keys);
                deck.press(0);
                r.stage = Stage::home;
                return false;
            case Stage::home:
                if (now - r.began < 2000ms) return false;
                deck.press(0);
                r.stage = Stage::done;
                return true;
            case Stage::done:
                return true;
        }
        return true;
    };
    const auto turn_clean = [&](Deck& deck, bool timing) {
        if (timing) timed(deck, Wait::change, switches);
        deck.press(0);
        ++page_presses[&deck];
    };
    // Every round is played out, however late, so that each run makes the same presses.
    constexpr auto kRound = 2500ms;
    const auto start = Steady::now();
    auto next_clean = start + 100ms;
    int round = 0;
    while (round < rounds) {
        const auto now = Steady::now();
        watch();
        if (now >= start + kRound * round) {
            bool done = true;
            for (Deck* deck : stuck_ones) done = step(*deck, going[deck], now) && done;
            if (done) {
                going.clear();
                ++round;
            }
        }
        if (now >= next_clean) {
            for (Deck* deck : clean)
                if (!busy(deck)) turn_clean(*deck, true);
            next_clean += 400ms;
        }
        std::this_thread::sleep_for(200us);
    }
    // The last presses, all while the folder doesn't answer: the decks with the stuck pictures
    // turn to page Stuck and hold key 1 down once it shows; the others turn to their second page.
    while (watch()) std::this_thread::sleep_for(200us);
    going.clear();
    const auto last_turn = Steady::now();
    for (Deck* deck : stuck_ones) step(*deck, going[deck], last_turn);
    for (Deck* deck : clean)
        for (int i = 0; i < 1 + page_presses[deck] % 2; ++i) turn_clean(*deck, false);
    while (std::any_of(stuck_ones.begin(), stuck_ones.end(),
                       [&](Deck* deck) { return going[deck].stage == Stage::hold; })) {
        watch();
        for (Deck* deck : stuck_ones) step(*deck, going[deck], Steady::now());
        std::this_thread::sleep_for(200us);
    }
    while (watch()) std::this_thread::sleep_for(200us);
    for (Deck* deck : stuck_ones) deck->send("release 1");

    const std::string names = clean.size() == 1 ? "deck C's" : "decks B's and C's";
    print_figures(fmt::format("{} page switches", names).c_str(), switches, clean.size() == 1 ? 50 : 0, 1000);
    print_figures(stuck_decks == 1 ? "deck A's page key, after its stuck page"
                                   : "decks A's and B's page keys, after their stuck pages",
                  page_keys, 0, 1000);
    print_figures(how == "reference" ? "pressed look of key 1" : "pressed look of key 1, whose picture hangs",
                  looks, 0, 50);
    print_figures(
        stuck_decks == 1 ? "deck A's turn to its stuck page" : "decks A's and B's turns to their stuck pages",
        turns, 0, 0);
    // The threads that fetch may be as many as the processors (2 to 4), beside one keeping their
    // time and at most four let go for each deck whose pictures hang.
    const int most = std::clamp(processors_of(pid), 2, 4) + 1 + (how == "reference" ? 0 : 4 * stuck_decks);
    std::printf("key loads threads at once: at most %d (target <= %d)\n", most_loads, most);
    std::fflush(stdout);

    // What every deck shows once it rests.
    if (how == "reference") {
        const auto from = Steady::now();
        auto last_change = from;
        while (Steady::now() - last_change < 2s && Steady::now() - from < 30s) {
            for (Deck* deck : all)
                if (deck->read_new()) last_change = Steady::now();
            std::this_thread::sleep_for(1ms);
        }
        std::filesystem::create_directories(snapshot);
        for (Deck* deck : all)
            for (std::size_t k = 0; k < deck->keys(); ++k) {
                const auto shows = deck->key(k);
                std::ofstream(snapshot / fmt::format("{}-{}.jpg", deck->name(), k), std::ios::binary)
                    .write(reinterpret_cast<const char*>(shows.data()),
                           static_cast<std::streamsize>(shows.size()));
            }
        return 0;
    }
    // The folder answers again: from then, until every deck shows what the same presses show
    // without a stuck folder.
    std::map<Deck*, std::vector<std::vector<std::uint8_t>>> expected;
    for (Deck* deck : all)
        for (std::size_t k = 0; k < deck->keys(); ++k)
            expected[deck].push_back(read_bytes(snapshot / fmt::format("{}-{}.jpg", deck->name(), k)));
    const auto differing = [&](Deck* deck) {
        std::vector<std::size_t> keys;
        for (std::size_t k = 0; k < deck->keys(); ++k)
            if (!same_pixels(deck->key(k), expected[deck][k])) keys.push_back(k);
        return keys;
    };
    std::ofstream(release).put('\n');
    const auto released = Steady::now();
    std::map<Deck*, std::optional<double>> same_at;
    bool reported = false;
    while (Steady::now() - released < 20s) {
        for (Deck* deck : all) {
            if (!deck->read_new() && same_at.contains(deck)) continue;
            const bool same = differing(deck).empty();
            if (same && !same_at[deck]) same_at[deck] = ms_since(released, Steady::now());
            if (!same) same_at[deck].reset();
        }
        if (!reported && Steady::now() - released >= 8s) {
            reported = true;
            for (Deck* deck : all) {
                if (same_at[deck]) continue;
                std::string keys;
                for (const auto k : differing(deck)) keys += fmt::format(" {}", k);
                std::printf("%s 8 s after the folder answered: keys%s differ from the run without it\n",
                            deck->name().c_str(), keys.c_str());
            }
        }
        if (std::all_of(all.begin(), all.end(), [&](Deck* deck) { return same_at[deck].has_value(); })) break;
        std::this_thread::sleep_for(1ms);
    }
    // Stays so a while longer: nothing else comes.
    const auto settle = Steady::now() + 2s;
    while (Steady::now() < settle) {
        for (Deck* deck : all)
            if (deck->read_new() && !differing(deck).empty()) same_at[deck].reset();
        std::this_thread::sleep_for(1ms);
    }
    double worst = 0;
    bool every = true;
    for (Deck* deck : all) {
        if (same_at[deck]) {
            std::printf(
                "%s shows what the run without the stuck folder shows, %.0f ms after the folder answered\n",
                deck->name().c_str(), *same_at[deck]);
            worst = std::max(worst, *same_at[deck]);
        } else {
            every = false;
            std::string keys;
            for (const auto k : differing(deck)) keys += fmt::format(" {}", k);
            std::printf(
                "%s: keys%s still differ from the run without the stuck folder 20 s after it answered\n",
                deck->name().c_str(), keys.c_str());
        }
    }
    if (every) {
        std::printf("every deck as without the stuck folder after %.0f ms (target <= 8000 ms)\n", worst);
    } else {
        std::printf("not every deck as without the stuck folder (target: within 8000 ms)\n");
    }
    return 0;
}

std::uint64_t cpu_ticks(int pid);

// logind's part on a bus of the bench's own: its name, and PrepareForSleep (false).
class Logind {
public:
    explicit Logind(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) throw std::runtime_error(std::string("no bus: ") + (error ? error->message : "?"));
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, &error);
        if (!owned) throw std::runtime_error(std::string("can't own logind's name: ") + (error ? error->message : "?"));
        g_variant_unref(owned);
    }
    ~Logind() { g_object_unref(bus_); }
    void resumed() {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
    }
    void flush() { g_dbus_connection_flush_sync(bus_, nullptr, nullptr); }

private:
    GDBusConnection* bus_ = nullptr;
};

int resumes(const std::filesystem::path& folder, const std::string& address, int pid, int seconds,
            const std::string& name, int every_us, int key) {
    Logind logind(address);
    Deck deck(folder, name);
    deck.read_new();
    // The pictures of a whole page: every key of the page shown now.
    std::size_t page = 0;
    for (std::size_t k = 0; k < deck.keys(); ++k)
        if (!deck.key(k).empty()) ++page;
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto start = Steady::now();
    auto next_resume = start;
    auto next_press = start + 2500ms;
    auto window_end = start + 5s;
    auto window_pictures = deck.pictures();
    auto window_cpu = cpu_ticks(pid);
    int windows = 0, whole = 0;
    std::uint64_t said = 0, said_in_window = 0;
    while (Steady::now() < start + std::chrono::seconds(seconds)) {
        const auto now = Steady::now();
        deck.read_new();
        if (now >= next_resume) {
            logind.resumed();
            ++said;
            ++said_in_window;
            logind.flush();
            if (every_us > 0) next_resume += microseconds(every_us);
        }
        if (now >= next_press && key >= 0) {
            deck.press(static_cast<std::size_t>(key));
            next_press += 5s;
        }
        if (now >= window_end) {
            logind.flush();
            deck.read_new();
            const auto sent = deck.pictures() - window_pictures;
            const auto cpu = cpu_ticks(pid);
            const double share = 100.0 * static_cast<double>(cpu - window_cpu) / static_cast<double>(hz) / 5.0;
            ++windows;
            if (sent >= page) ++whole;
            std::printf("window %d: %llu resumes said, %llu pictures (a page is %zu), CPU %.1f %%\n", windows,
                        static_cast<unsigned long long>(said_in_window), static_cast<unsigned long long>(sent), page,
                        share);
            window_pictures = deck.pictures();
            window_cpu = cpu;
            said_in_window = 0;
            window_end += 5s;
        }
        if (every_us > 0) std::this_thread::sleep_until(std::min(next_resume, Steady::now() + 200us));
    }
    std::printf("%s: the whole page sent in %d of %d windows, %llu resumes said\n", name.c_str(), whole, windows,
                static_cast<unsigned long long>(said));
    return 0;
}

// User and system time of a process, in clock ticks.
std::uint64_t cpu_ticks(int pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return utime + stime;
}

int paging(const std::filesystem::path& folder, int pid, int seconds) {
    Deck a(folder, "ajazz-akp153e-rev2-1");
    Deck b(folder, "mirabox-n3-v3-1");
    std::vector<double> switches;
    const auto start = Steady::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto next_a = start;
    auto next_b = start + 50ms;
    // Deck B's switch being timed: pressed then, showing that before.
    bool b_waiting = false;
    Steady::time_point b_pressed{};
    std::vector<std::uint8_t> b_before;
    Steady::time_point last_press = start;
    int missed = 0;
    while (Steady::now() < end || b_waiting) {
        const auto now = Steady::now();
        a.read_new();
        if (b.read_new() && b_waiting && b.key(1) != b_before) {
            switches.push_back(ms_since(b_pressed, Steady::now()));
            b_waiting = false;
        }
        if (now < end && now >= next_a) {
            a.press(0);
            last_press = Steady::now();
            next_a += 100ms;
        }
        if (now >= next_b && now < end) {
            if (b_waiting) ++missed;  // the last switch never showed: counted apart
            b_before = b.key(1);
            b_pressed = Steady::now();
            b_waiting = true;
            b.press(0);
            last_press = std::max(last_press, b_pressed);
            next_b += 400ms;
        }
        if (b_waiting && now - b_pressed > 20s) {
            ++missed;
            b_waiting = false;
        }
        std::this_thread::sleep_for(200us);
    }
    std::sort(switches.begin(), switches.end());
    const double median = switches.empty() ? NAN : switches[switches.size() / 2];
    const double worst = switches.empty() ? NAN : switches.back();
    std::printf("deck B page switches while deck A pages: %zu, median %.1f ms, worst %.1f ms (target <= 50, <= 250)",
                switches.size(), median, worst);
    if (missed > 0) std::printf(", %d never shown before the next press", missed);
    std::printf("\n");
    // The resident's CPU in the seconds after the last press.
    const long hz = ::sysconf(_SC_CLK_TCK);
    std::this_thread::sleep_until(last_press);
    std::printf("CPU in each second after the last press (%% of a core; target < 2 %% within 5 s):");
    auto previous = cpu_ticks(pid);
    auto at = last_press;
    int calm_from = 0;  // the first second from which on every one was calm
    for (int s = 1; s <= 10; ++s) {
        at += 1s;
        std::this_thread::sleep_until(at);
        const auto ticks = cpu_ticks(pid);
        const double share = 100.0 * static_cast<double>(ticks - previous) / static_cast<double>(hz);
        previous = ticks;
        std::printf(" %.1f", share);
        if (share >= 2.0) calm_from = s;
    }
    std::printf("\n");
    if (calm_from < 10) {
        std::printf("under 2 %% of a core from %d s after the last press on\n", calm_from);
    } else {
        std::printf("still at 2 %% of a core or more 10 s after the last press\n");
    }
    return 0;
}

// A line of /proc/PID/status, in MiB.
double status_mib(int pid, const std::string& field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return NAN;
}

int pressing(const std::filesystem::path& folder, int pid, int seconds, int period_ms,
             const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<Deck>> decks;
    for (const auto& name : names) decks.push_back(std::make_unique<Deck>(folder, name));
    const auto start = Steady::now();
    const auto period = milliseconds(period_ms);
    const auto step = period / static_cast<int>(decks.size());
    auto next = start;
    std::size_t turn = 0;
    double highest_rss = 0;
    while (Steady::now() < start + std::chrono::seconds(seconds)) {
        for (auto& deck : decks) deck->read_new();
        if (Steady::now() >= next) {
            decks[turn]->press(0);
            turn = (turn + 1) % decks.size();
            next += step;
        }
        highest_rss = std::max(highest_rss, status_mib(pid, "VmRSS"));
        std::this_thread::sleep_for(1ms);
    }
    std::printf("pressed key 0 of %zu decks every %d ms for %d s; peak resident memory so far %.0f MiB\n",
                decks.size(), period_ms, seconds, status_mib(pid, "VmHWM"));
    // Until the decks rest.
    const auto rest_from = Steady::now();
    auto last_change = rest_from;
    while (Steady::now() - last_change < 2s && Steady::now() - rest_from < 60s) {
        for (auto& deck : decks)
            if (deck->read_new()) last_change = Steady::now();
        std::this_thread::sleep_for(1ms);
    }
    std::printf("the decks rested %.1f s after the last press\n", ms_since(rest_from, last_change) / 1000.0);
    // Key 1 shows the large picture of the page (one colour throughout), not the key's bare
    // background (#14171C).
    for (auto& deck : decks) {
        auto picture = devices::sim::decode_jpeg(deck->key(1));
        if (!picture || picture->empty()) {
            std::printf("%s: key 1 shows nothing\n", deck->name().c_str());
            continue;
        }
        const auto rgb = render::to_rgb(std::move(*picture));
        const std::uint8_t* p = rgb.row(rgb.height() / 2) + std::size_t{rgb.width() / 2} * 3;
        std::printf("%s: key 1 shows #%02X%02X%02X in its middle\n", deck->name().c_str(), p[0], p[1], p[2]);
    }
    for (auto& deck : decks) {
        deck->read_new();
        const auto before = deck->key(2);
        const auto pressed = Steady::now();
        deck->send("press 2");
        std::optional<double> answered;
        while (Steady::now() - pressed < 30s) {
            if (deck->read_new() && deck->key(2) != before) {
                answered = ms_since(pressed, Steady::now());
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        deck->send("release 2");
        if (before.empty()) {
            std::printf("%s: key 2 showed nothing before the press\n", deck->name().c_str());
        } else if (answered) {
            std::printf("%s: a plain press answered in %.1f ms\n", deck->name().c_str(), *answered);
        } else {
            std::printf("%s: a plain press not answered within 30 s\n", deck->name().c_str());
        }
    }
    std::printf("peak resident memory %.0f MiB (sampled while pressing: %.0f MiB)\n", status_mib(pid, "VmHWM"),
                highest_rss);
    return 0;
}

// What shows a press: the picture of another key of the deck (not the pressed one, whose
// pressed look comes at once), or the deck's backlight.
struct Watched {
    std::optional<std::size_t> key;  // none: the backlight
};

// A press awaited until its deck shows it: what it watches differs from just before.
struct Awaited {
    Deck* deck = nullptr;
    Watched watched;
    std::variant<std::vector<std::uint8_t>, std::optional<int>> before;
    Steady::time_point pressed;
    std::size_t compared = 0;  // reports read when last compared
};

std::variant<std::vector<std::uint8_t>, std::optional<int>> watched_now(const Deck& deck, const Watched& watched) {
    if (watched.key) return deck.key(*watched.key);
    return deck.brightness();
}

Awaited press_awaited(Deck& deck, std::size_t key, Watched watched) {
    deck.read_new();
    Awaited awaited{&deck, watched, watched_now(deck, watched), Steady::now(), deck.reports()};
    deck.press(key);
    return awaited;
}

// Reads the deck; the time from the press once it shows it.
std::optional<double> shown_after(Awaited& awaited) {
    awaited.deck->read_new();
    if (awaited.deck->reports() == awaited.compared) return std::nullopt;
    awaited.compared = awaited.deck->reports();
    if (watched_now(*awaited.deck, awaited.watched) == awaited.before) return std::nullopt;
    return ms_since(awaited.pressed, Steady::now());
}

std::string median_and_worst(std::vector<double> times) {
    if (times.empty()) return "none shown";
    std::sort(times.begin(), times.end());
    return fmt::format("median {:.1f} ms, worst {:.1f} ms", times[times.size() / 2], times.back());
}

std::string each_of(const std::vector<double>& times) {
    std::string each;
    for (const double t : times) each += fmt::format(" {:.0f}", t);
    return each;
}

// Deck A ("ajazz-akp153e-rev2-1", profiles A and A2, key 0 the profile key, key 1 the
// brightness key) presses its profile and brightness keys by turns once a second, each after
// the last has shown, while deck B ("mirabox-n3-v3-1", key 0 its page key) turns its page
// `switches` times, each 500 ms after the last at the earliest and after it has shown. A press
// not shown within 20 s is counted apart. Writes the last change of deck A into `expect`:
// "BRIGHTNESS PROFILE".
int disk_slow(const std::filesystem::path& folder, int switches, const std::filesystem::path& expect) {
    Deck a(folder, "ajazz-akp153e-rev2-1");
    Deck b(folder, "mirabox-n3-v3-1");
    std::vector<double> a_times, b_times;
    int a_late = 0, b_late = 0, b_pressed = 0, profile_presses = 0, brightness_presses = 0;
    bool profile_next = true;
    std::optional<Awaited> a_wait, b_wait;
    const auto settle = [](std::optional<Awaited>& wait, std::vector<double>& times, int& late) {
        if (!wait) return;
        if (const auto after = shown_after(*wait)) {
            times.push_back(*after);
            wait.reset();
        } else if (Steady::now() - wait->pressed > 20s) {
            ++late;
            wait.reset();
        }
    };
    const auto start = Steady::now();
    auto next_a = start;
    auto next_b = start + 250ms;
    while (b_pressed < switches || b_wait || a_wait) {
        settle(a_wait, a_times, a_late);
        settle(b_wait, b_times, b_late);
        const auto now = Steady::now();
        const bool b_going = b_pressed < switches || b_wait;
        if (!a_wait && b_going && now >= next_a) {
            // The profile key shows in key 2, which differs between the profiles.
            a_wait = profile_next ? press_awaited(a, 0, {2}) : press_awaited(a, 1, {});
            ++(profile_next ? profile_presses : brightness_presses);
            profile_next = !profile_next;
            next_a = std::max(next_a + 1s, now);
        }
        if (!b_wait && b_pressed < switches && now >= next_b) {
            b_wait = press_awaited(b, 0, {1});
            ++b_pressed;
            next_b = Steady::now() + 500ms;
        }
        std::this_thread::sleep_for(200us);
    }
    std::printf("deck B's page switches while deck A presses: %zu shown, %s", b_times.size(),
                median_and_worst(b_times).c_str());
    if (b_late > 0) std::printf(", %d not within 20 s", b_late);
    std::printf(" (target: median <= 50 ms, worst <= 250 ms)\n  each, in ms:%s\n", each_of(b_times).c_str());
    std::printf("deck A's own presses (%d profile, %d brightness, by turns): %zu shown, %s", profile_presses,
                brightness_presses, a_times.size(), median_and_worst(a_times).c_str());
    if (a_late > 0) std::printf(", %d not within 20 s", a_late);
    std::printf(" (target: median <= 50 ms)\n  each, in ms:%s\n", each_of(a_times).c_str());
    const int level = a.brightness().value_or(-1);
    const char* profile = profile_presses % 2 == 0 ? "A" : "A2";
    std::printf("deck A's last change: brightness %d, profile %s\n", level, profile);
    std::ofstream(expect) << level << ' ' << profile << '\n';
    return 0;
}

// Presses each step ("a:K:W" or "b:K:W": key K of deck A or B, shown once that deck's key W,
// or with W "light" its backlight, changes) in turn, each once the last has shown or `wait_ms`
// have passed; prints each step's time, then for each deck and key how many of its presses
// showed within `target_ms`.
int disk_presses(const std::filesystem::path& folder, int wait_ms, int target_ms, const std::vector<std::string>& steps) {
    Deck a(folder, "ajazz-akp153e-rev2-1");
    Deck b(folder, "mirabox-n3-v3-1");
    struct Step {
        std::string name;
        std::vector<std::optional<double>> times;
    };
    std::vector<Step> summary;
    for (const auto& step : steps) {
        const auto second = step.find(':', 2);
        if (step.size() < 5 || (step[0] != 'a' && step[0] != 'b') || step[1] != ':' || second == std::string::npos)
            throw std::runtime_error("no step " + step);
        Deck& deck = step[0] == 'a' ? a : b;
        const auto key = static_cast<std::size_t>(std::stoul(step.substr(2, second - 2)));
        const auto shows = step.substr(second + 1);
        const Watched watched{shows == "light" ? std::nullopt
                                               : std::optional<std::size_t>(std::stoul(shows))};
        const auto name = fmt::format("deck {} key {}", step[0] == 'a' ? 'A' : 'B', key);
        auto awaited = press_awaited(deck, key, watched);
        std::optional<double> after;
        while (!after && Steady::now() - awaited.pressed < milliseconds(wait_ms)) {
            after = shown_after(awaited);
            std::this_thread::sleep_for(200us);
        }
        if (after) {
            std::printf("%s: shown after %.1f ms\n", name.c_str(), *after);
        } else {
            std::printf("%s: not shown within %d ms\n", name.c_str(), wait_ms);
        }
        std::fflush(stdout);
        auto it = std::find_if(summary.begin(), summary.end(), [&](const Step& s) { return s.name == name; });
        if (it == summary.end()) it = summary.insert(summary.end(), Step{name, {}});
        it->times.push_back(after);
    }
    for (const auto& step : summary) {
        const auto within = std::count_if(step.times.begin(), step.times.end(),
                                          [&](const auto& t) { return t && *t <= target_ms; });
        std::printf("%s: %td of %zu presses shown within %d ms\n", step.name.c_str(), within, step.times.size(),
                    target_ms);
    }
    return 0;
}

// Whether each deck was left dark, from its capture file (the program has ended).
int dark(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    bool every = true;
    for (const auto& name : names) {
        Deck deck(folder, name, false, false);
        every = every && deck.dark();
        std::printf("%s: %s (its last command %s)\n", name.c_str(), deck.dark() ? "dark" : "left lit",
                    deck.last_command().c_str());
    }
    std::printf("%s\n", every ? "every deck dark" : "not every deck dark");
    return 0;
}

// Whether the session bus has the notification-area icon of process `pid`.
bool tray_shown(GDBusConnection* bus, int pid) {
    if (bus == nullptr) return false;
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (names == nullptr) return false;
    const auto prefix = fmt::format("org.kde.StatusNotifierItem-{}-", pid);
    bool found = false;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (!found && g_variant_iter_loop(iter, "&s", &name)) found = std::string_view(name).starts_with(prefix);
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
}

// Waits up to `timeout_s` from now for each deck to show its first page (key 1 shows a picture)
// and for process `pid`'s notification-area icon; prints each time since `from_ns` (the
// realtime clock's nanoseconds: when the program was started, or the folder answered).
int first_page(const std::filesystem::path& folder, int pid, long long from_ns, int timeout_s,
               const std::vector<std::string>& names) {
    const auto since = [from_ns] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec) -
                static_cast<double>(from_ns)) / 1e6;
    };
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::map<std::string, std::unique_ptr<Deck>> decks;
    std::map<std::string, double> up;
    std::optional<double> tray;
    const auto end = Steady::now() + std::chrono::seconds(timeout_s);
    auto next_tray = Steady::now();
    while (Steady::now() < end && (up.size() < names.size() || !tray)) {
        for (const auto& name : names) {
            if (up.count(name) != 0) continue;
            auto& deck = decks[name];
            if (!deck) {
                try {
                    deck = std::make_unique<Deck>(folder, name);
                } catch (const std::exception&) {
                    continue;  // not there yet
                }
            }
            deck->read_new();
            if (!deck->key(1).empty()) up[name] = since();
        }
        if (!tray && Steady::now() >= next_tray) {
            if (tray_shown(bus, pid)) tray = since();
            next_tray = Steady::now() + 100ms;
        }
        std::this_thread::sleep_for(1ms);
    }
    for (const auto& name : names) {
        if (up.count(name) != 0) {
            std::printf("%s: first page shown after %.0f ms\n", name.c_str(), up[name]);
        } else {
            std::printf("%s: no first page within %d s\n", name.c_str(), timeout_s);
        }
    }
    if (tray) {
        std::printf("tray icon shown after %.0f ms\n", *tray);
    } else {
        std::printf("no tray icon within %d s\n", timeout_s);
    }
    if (bus != nullptr) g_object_unref(bus);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if ((args.size() == 4 || (args.size() == 5 && args[4] == "noise")) && args[0] == "pngs")
            return pngs(args[1], std::stoi(args[2]), static_cast<std::uint32_t>(std::stoul(args[3])), args.size() == 5);
        if (args.size() == 3 && args[0] == "svgs") return svgs(args[1], std::stoi(args[2]));
        if (args.size() == 3 && args[0] == "costly-svgs") return costly_svgs(args[1], std::stoi(args[2]));
        if (args.size() == 3 && args[0] == "costly") return costly(args[1], std::stoi(args[2]));
        if (args.size() == 4 && args[0] == "big")
            return big_pngs(args[1], std::stoi(args[2]), static_cast<std::uint32_t>(std::stoul(args[3])));
        if (args.size() >= 6 && args[0] == "pressing")
            return pressing(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]),
                            std::vector<std::string>(args.begin() + 5, args.end()));
        if (args.size() >= 4 && args[0] == "switch")
            return switch_pages(args[1], std::stoi(args[2]), std::vector<std::string>(args.begin() + 3, args.end()));
        if (args.size() == 4 && args[0] == "paging") return paging(args[1], std::stoi(args[2]), std::stoi(args[3]));
        if (args.size() >= 4 && args[0] == "looks")
            return looks(args[1], std::stoi(args[2]), std::vector<std::string>(args.begin() + 3, args.end()), false,
                         false, stale_or_plain);
        if (args.size() >= 4 && args[0] == "photo-looks")
            return looks(args[1], std::stoi(args[2]), std::vector<std::string>(args.begin() + 3, args.end()), true,
                         true, not_its_photo);
        if (args.size() == 3 && args[0] == "photos") return photos(args[1], std::stoi(args[2]));
        if (args.size() == 3 && args[0] == "order") return order(args[1], args[2]);
        if (args.size() == 7 && args[0] == "stuck" && args[5] == "reference")
            return stuck(args[1], std::stoi(args[2]), std::stoi(args[3]), args[4], args[5], {}, args[6]);
        if (args.size() == 8 && args[0] == "stuck" && args[5] == "release")
            return stuck(args[1], std::stoi(args[2]), std::stoi(args[3]), args[4], args[5], args[6], args[7]);
        if (args.size() == 4 && args[0] == "disk-slow") return disk_slow(args[1], std::stoi(args[2]), args[3]);
        if (args.size() >= 5 && args[0] == "disk-presses")
            return disk_presses(args[1], std::stoi(args[2]), std::stoi(args[3]),
                                std::vector<std::string>(args.begin() + 4, args.end()));
        if (args.size() >= 3 && args[0] == "dark")
            return dark(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
        if (args.size() >= 6 && args[0] == "first-page")
            return first_page(args[1], std::stoi(args[2]), std::stoll(args[3]), std::stoi(args[4]),
                              std::vector<std::string>(args.begin() + 5, args.end()));
        if (args.size() == 8 && args[0] == "resumes")
            return resumes(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]), args[5], std::stoi(args[6]),
                           std::stoi(args[7]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "deck_probe: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: corvanel_bench_deck_probe pngs DIR COUNT SIDE [noise] | svgs DIR COUNT | costly-svgs DIR COUNT | "
                 "switch FOLDER QUIET_MS DECK... | paging FOLDER PID SECONDS | costly FOLDER RUNS | big DIR COUNT SIDE | "
                 "pressing FOLDER PID SECONDS PERIOD_MS DECK... | looks FOLDER QUIET_MS DECK... | photos DIR COUNT | "
                 "photo-looks FOLDER QUIET_MS DECK... | order FOLDER DECK | "
                 "stuck FOLDER PID ROUNDS five|twelve (reference SNAPSHOT | release FILE SNAPSHOT) | "
                 "resumes FOLDER BUS_ADDRESS PID SECONDS DECK EVERY_US KEY | disk-slow FOLDER SWITCHES EXPECT | "
                 "disk-presses FOLDER WAIT_MS TARGET_MS (a|b):KEY... | dark FOLDER DECK... | "
                 "first-page FOLDER PID FROM_NS TIMEOUT_S DECK...\n");
    return 2;
}
