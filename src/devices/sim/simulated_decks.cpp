/*
 * Runs simulated decks behind a fake HID backend. Output reports arrive through an observer, go to
 * the deck's capture file and its FakeDeck, and wake a painter thread that saves what the deck
 * shows as a PNG. Text commands travel the other way: control turns a line into input reports and
 * injects them, or plugs and unplugs the deck. start adds all decks before it opens their sockets,
 * since control reads the list of decks without a lock. Combined then puts these decks next to the
 * real ones and tells them apart by the path prefix.
 */
#include "devices/sim/simulated_decks.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "devices/device_models.h"
#include "devices/quorbeck/device.h"
#include "devices/sim/capture.h"
#include "devices/sim/fake_deck.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "platform/base/thread_name.h"
#include "platform/hid/hid_fake.h"
#include "platform/base/line_socket.h"
#include "render/codec.h"

namespace corvanel::devices::sim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPathPrefix = "simulated:";
// One byte more than the report's content, for the report number in front.
constexpr std::size_t kInputReportLength = quorbeck::kInputReportBytes + 1;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The words are views into `line`, so they must not outlive its text. Runs of spaces and tabs
// count as one gap, and a blank line gives no words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (true) {
        line = trim(line);
        if (line.empty()) return out;
        // Without a further blank the search gives npos, which the minimum turns into the end of
        // the line.
        const auto end = std::min(line.find_first_of(" \t"), line.size());
        out.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12a" stops early, "-1" and an empty text don't parse, and a
    // value beyond 64 bits is out of range.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// `which` picks the code to read: the knob's left, right or press member. The index counts from 0.
tl::expected<std::uint8_t, std::string> knob_code(const DeviceDef& model, std::string_view index, std::uint16_t Knob::*which) {
    const auto k = number(index);
    if (!k || *k >= model.knobs.size())
        return tl::unexpected(fmt::format("This deck has no knob {}", index));
    const std::uint16_t code = model.knobs[*k].*which;
    // The input report has a single byte for the code.
    if (code > 0xFF) return tl::unexpected(fmt::format("Knob {} has no input code a deck can send", *k));
    return static_cast<std::uint8_t>(code);
}

// The USB identity a simulated deck of `model` shows: the first of its identities that no
// earlier model claims, so the deck is matched to this very model.
std::optional<UsbId> identity_for(const DeviceDef& model, const std::vector<SharedDeviceDef>& models) {
    // If an earlier model lists identity A and this one lists A and B, A leads to the earlier
    // model and is passed over, and B is chosen.
    for (const auto& id : model.match) {
        const SharedDeviceDef* first = nullptr;
        for (const auto& other : models)
            if (std::any_of(other->match.begin(), other->match.end(),
                            [&](const UsbId& u) { return u.vid == id.vid && u.pid == id.pid; })) {
                // Points at the model in the list, which stays put during the search. The first
                // match ends it because earlier models win.
                first = &other;
                break;
            }
        if (first && (*first)->id == model.id) return id;
    }
    // Nothing to fall back on; past this line front() has an element.
    if (model.match.empty()) return std::nullopt;
    log::write_log_line(fmt::format(
        "Every USB identity of the deck model {} belongs to an earlier model, which will drive its simulated deck",
        model.id));
    return model.match.front();
}

// The model a simulated deck is built like, and the USB identity it shows. An id ending in
// ".json" names a model file of its own, which the program need not know: such a deck
// shows the file's first identity, so it can stand for a deck no model matches.
tl::expected<std::pair<SharedDeviceDef, UsbId>, std::string> model_to_simulate(
    const std::string& id, const std::vector<SharedDeviceDef>& models) {
    if (id.ends_with(".json")) {
        auto own = read_device_file(id);
        if (!own) return tl::unexpected(fmt::format("Couldn't read the deck to simulate: {}", own.error()));
        if (own->match.empty())
            return tl::unexpected(fmt::format("The deck model {} has no USB identity to simulate", own->id));
        // Copied out before the model is moved into its shared pointer.
        const UsbId identity = own->match.front();
        return std::pair{std::make_shared<const DeviceDef>(std::move(*own)), identity};
    }
    auto found = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m->id == id; });
    if (found == models.end()) return tl::unexpected(fmt::format("There's no deck model called {} to simulate", id));
    auto identity = identity_for(**found, models);
    if (!identity) return tl::unexpected(fmt::format("The deck model {} has no USB identity to simulate", id));
    return std::pair{*found, *identity};
}

// Three kinds of thread meet here: those that write output reports (took), those of the control
// sockets (control) and the painter (paint). mutex_ guards the streams and the flags they share,
// and slow work such as encoding and saving pictures is done without it.
class Decks final : public SimulatedDecks {
public:
    // Held through a unique_ptr because the output observer keeps its address, which must survive
    // growth of the list.
    struct Deck {
        SimulatedDeckInfo info;
        FakeDeck stream;
        platform::UniqueFd capture;
        // 0 until the first report arrives.
        std::uint64_t connection = 0;
        // Set by took and cleared by the painter, both under the mutex.
        bool picture_due = false;
        bool capture_failed = false;
        bool picture_failed = false;  // the painter's own: a failure is logged once until a save works
        std::unique_ptr<platform::LineSocketServer> socket;

        Deck(SimulatedDeckInfo i, FakeDeck s) : info(std::move(i)), stream(std::move(s)) {}
    };

    explicit Decks(std::shared_ptr<platform::DiskWrites> disk)
        : disk_(std::move(disk)), hid_(std::make_shared<platform::FakeHidBackend>()) {
        // Reports are taken through observe_output as they come, so no list of written ones is
        // needed.
        hid_->keep_written(false);
        // Started in the body, when all members the thread uses, the mutex and the conditions
        // among them, have been built.
        painter_ = platform::named_thread("sim painter", [this] { paint(); });
    }

    ~Decks() override {
        // The sockets first: their threads call into the decks.
        for (auto& deck : decks_) {
            deck->socket.reset();
            // The backend is shared and may outlive this object, while the observer holds a plain
            // pointer to it and to the deck.
            hid_->observe_output(deck->info.record.path, nullptr);
        }
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so it can't slip in between the painter's check and its going
            // to sleep, which would lose the wake-up.
            stopping_ = true;
        }
        wake_.notify_all();
        // May take a while: pictures still due are written before the thread ends.
        painter_.join();
    }

    void add(SimulatedDeckInfo info) {
        const std::size_t packet = quorbeck::packet_size_for(static_cast<unsigned>(info.model->protocol));
        // Reports on the wire are one packet plus the report number.
        FakeDeck stream(packet, packet + 1);
        stream.keep_log(false);
        auto deck = std::make_unique<Deck>(info, std::move(stream));
        // Without a capture file the deck still runs; took skips the writing.
        if (auto capture = platform::open_fresh_for_append(info.capture))
            deck->capture = std::move(*capture);
        else
            log::write_log_line(
                fmt::format("Couldn't make the capture file {}: {}", info.capture.string(), capture.error()));
        // Taken before the unique_ptr moves into the list; the move leaves the deck itself where
        // it is.
        Deck* raw = deck.get();
        hid_->plug(info.record, kInputReportLength, packet + 1);
        hid_->observe_output(info.record.path, [this, raw](std::uint64_t connection, std::span<const std::uint8_t> report) {
            took(*raw, connection, report);
        });
        // The painter is already running and walks decks_. Both lists grow together, so an index
        // means the same deck in either.
        std::lock_guard lock(mutex_);
        infos_.push_back(std::move(info));
        decks_.push_back(std::move(deck));
    }

    // Opens every deck's control socket, once all decks are there.
    void listen() {
        for (std::size_t index = 0; index < decks_.size(); ++index) {
            // A client may send a line as soon as its socket is open, on another thread, so no
            // deck may be added after this. A socket that fails to open costs the deck its text
            // control and nothing else.
            auto socket = platform::LineSocketServer::open(
                decks_[index]->info.socket, [this, index](std::string_view line) { return control(index, line); });
            if (socket)
                decks_[index]->socket = std::move(*socket);
            else
                log::write_log_line(
                    fmt::format("Simulated deck {}: {}", decks_[index]->info.name, socket.error()));
        }
    }

    std::shared_ptr<platform::HidBackend> backend() const override { return hid_; }
    const std::vector<SimulatedDeckInfo>& decks() const override { return infos_; }

    // Answers "ok" or a sentence saying what is wrong. Plugging is handled here because it
    // concerns the backend; the other commands become input reports.
    std::string control(std::size_t index, std::string_view line) override {
        if (index >= decks_.size()) return "There's no such deck";
        const auto& info = decks_[index]->info;
        const auto parts = words(line);
        if (parts.size() == 1 && (parts[0] == "unplug" || parts[0] == "plug")) {
            const bool present = hid_->read_record(info.record.path).has_value();
            if (parts[0] == "unplug") {
                if (!present) return "The deck is already unplugged";
                hid_->unplug(info.record.path);
            } else {
                if (present) return "The deck is already plugged in";
                hid_->replug(info.record.path);
            }
            return "ok";
        }
        // The line is understood in full before anything is sent, so a bad line injects nothing.
        // It is also judged before the plug state: nonsense sent to an unplugged deck is answered
        // as nonsense.
        auto reports = input_reports_for(*info.model, line);
        if (!reports) return reports.error();
        if (!hid_->read_record(info.record.path)) return "The deck is unplugged";
        // The list may be empty, as for a release on a deck that reports presses only; the answer
        // is "ok" all the same.
        for (auto& report : *reports) hid_->inject_input(info.record.path, std::move(report));
        return "ok";
    }

    bool wait_for_pictures(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [&] {
            // picture_due alone isn't enough, since the painter clears it before it starts
            // writing; painting_ covers the time until the file is done. False means the limit
            // passed first.
            return !painting_ && std::none_of(decks_.begin(), decks_.end(), [](const auto& d) { return d->picture_due; });
        });
    }

private:
    // An output report reached deck `deck` (on the thread that wrote it).
    void took(Deck& deck, std::uint64_t connection, std::span<const std::uint8_t> report) {
        // Collected under the mutex and logged after it is released, so logging doesn't hold up
        // the painter or other decks.
        std::vector<std::string> broken;
        {
            std::lock_guard lock(mutex_);
            std::string record;
            // The very first connection gets no marker. A later change of number puts one in front
            // of the report, in the same write.
            if (deck.connection != 0 && connection != deck.connection) record = capture_reconnect_record();
            deck.connection = connection;
            record += capture_record(report);
            if (deck.capture && !deck.capture_failed) {
                if (auto written = platform::write_all(deck.capture.get(), record); !written) {
                    // Capturing ends for good at the first failure. A record may have been written
                    // in part, and as lengths lead from one record to the next, anything added
                    // after it would be misread.
                    deck.capture_failed = true;
                    broken.push_back(fmt::format("couldn't write its capture file: {}", written.error()));
                }
            }
            const std::size_t shows = deck.stream.shows();
            deck.stream.feed(connection, report);
            for (auto& violation : deck.stream.take_violations()) broken.push_back(std::move(violation));
            const auto& last = deck.stream.last_command();
            // An STP shows in the raised count, a clear or a switch-off in the last command. A BAT
            // and its chunks change nothing visible yet, so they don't wake the painter.
            if (deck.stream.shows() != shows || last.starts_with("CLE") || last == "HAN") {
                deck.picture_due = true;
                wake_.notify_all();
            }
        }
        for (const auto& text : broken)
            log::write_log_line(fmt::format("Simulated deck {}: {}", deck.info.name, text));
    }

    // The painter thread: sleeps until a deck's picture is due, then writes it.
    void paint() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                return stopping_ || std::any_of(decks_.begin(), decks_.end(), [](const auto& d) { return d->picture_due; });
            });
            for (auto& deck : decks_) {
                if (!deck->picture_due) continue;
                // Cleared before painting: a change that arrives during the write sets it again
                // and the deck gets another round, so the newest state isn't lost.
                deck->picture_due = false;
                // A copy taken under the mutex lets reports keep flowing into the real stream
                // while this state is drawn and saved.
                FakeDeck seen = deck->stream;
                painting_ = true;
                lock.unlock();
                write_picture(*deck, seen);
                lock.lock();
                painting_ = false;
            }
            // Reached after a pass over all decks; waiters check their own condition again, so
            // waking them early does no harm.
            idle_.notify_all();
            // Stopping: the pictures still due are written first, so each file ends
            // showing what its deck was last sent.
            if (stopping_ && std::none_of(decks_.begin(), decks_.end(), [](const auto& d) { return d->picture_due; }))
                return;
        }
    }

    // Called without the mutex: it works on the copied stream, on info, which stays unchanged once
    // the deck is added, and on picture_failed, which no other thread uses.
    void write_picture(Deck& deck, const FakeDeck& seen) {
        const auto& info = deck.info;
        const auto sheet = whole_deck_picture(seen, *info.model);
        // A grid too large to draw leaves the picture file as it was.
        if (sheet.empty()) return;
        auto png = render::encode_png(sheet);
        if (!png) return;
        const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
        auto saved = disk_->replace(info.picture, bytes, {});
        if (!saved && !deck.picture_failed)
            log::write_log_line(fmt::format("Simulated deck {}: {}", info.name, saved.error()));
        // Of several failures in a row the first is logged; a save that works arms the message
        // again.
        deck.picture_failed = !saved;
    }

    const std::shared_ptr<platform::DiskWrites> disk_;
    std::shared_ptr<platform::FakeHidBackend> hid_;
    std::vector<SimulatedDeckInfo> infos_;
    std::vector<std::unique_ptr<Deck>> decks_;

    // Guards the changing parts of the decks, except their sockets and picture_failed, along with
    // the two flags below.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool stopping_ = false;
    bool painting_ = false;
    std::thread painter_;
};

// Lists and opens through both backends; notices of both reach one callback, one at a time.
class Combined final : public platform::HidBackend {
public:
    Combined(std::shared_ptr<platform::HidBackend> real, std::shared_ptr<SimulatedDecks> simulated)
        : real_(std::move(real)), simulated_(std::move(simulated)), sim_(simulated_->backend()) {}

    // Real decks come first in the list. Failing to list them is logged and the simulated ones are
    // still returned, while a failure of the simulated side fails the call.
    tl::expected<std::vector<platform::HidDeviceRecord>, platform::HidError> enumerate() override {
        auto records = sim_->enumerate();
        if (!records) return records;
        if (real_) {
            auto real = real_->enumerate();
            if (real)
                records->insert(records->begin(), real->begin(), real->end());
            else
                log::write_log_line(
                    fmt::format("Couldn't look for real decks: {}", real.error().to_string()));
        }
        return records;
    }

    std::optional<platform::HidDeviceRecord> read_record(const std::string& path) override {
        if (simulated(path)) return sim_->read_record(path);
        return real_ ? real_->read_record(path) : std::nullopt;
    }

    tl::expected<std::shared_ptr<platform::HidConnection>, platform::HidError> open(const std::string& path) override {
        // With no real backend all paths go to the simulated one, which then answers for unknown
        // paths too.
        if (simulated(path) || !real_) return sim_->open(path);
        return real_->open(path);
    }

    tl::expected<std::unique_ptr<platform::HidWatch>, platform::HidError> watch(
        std::function<void(const platform::HidNotification&)> on_change) override {
        struct Both final : platform::HidWatch {
            // Shared with the callbacks, so the mutex lives as long as any copy of them does.
            std::shared_ptr<std::mutex> order = std::make_shared<std::mutex>();
            std::unique_ptr<platform::HidWatch> real, simulated;
            ~Both() override {
                real.reset();
                simulated.reset();
            }
        };
        auto both = std::make_unique<Both>();
        // Both watches get a copy of this callback but lock the same mutex. It isn't recursive, so
        // on_change must not set off another notice on its own thread.
        auto serial = [order = both->order, on_change = std::move(on_change)](const platform::HidNotification& n) {
            std::lock_guard lock(*order);
            on_change(n);
        };
        auto simulated = sim_->watch(serial);
        // Here too the simulated side is required and the real one optional: without it the watch
        // goes on with simulated notices alone.
        if (!simulated) return tl::unexpected(simulated.error());
        both->simulated = std::move(*simulated);
        if (real_) {
            auto real = real_->watch(serial);
            if (real)
                both->real = std::move(*real);
            else
                log::write_log_line(
                    fmt::format("Couldn't watch for real decks being plugged in: {}", real.error().to_string()));
        }
        return both;
    }

private:
    static bool simulated(const std::string& path) { return path.starts_with(kPathPrefix); }

    std::shared_ptr<platform::HidBackend> real_;
    std::shared_ptr<SimulatedDecks> simulated_;  // keeps the decks alive while this lives
    std::shared_ptr<platform::HidBackend> sim_;
};

}  // namespace

// Code 5 with state 1 gives 0, 'A', 'C', 'K', six zeros, 5, 1 and zeros to the end. State 1 stands
// for a press or a knob's turn, 0 for a release.
std::vector<std::uint8_t> ack_report(std::uint8_t code, std::uint8_t state) {
    std::vector<std::uint8_t> report(kInputReportLength, 0);
    // Report number 0, then "ACK"; the code and the state sit at offsets 9 and 10 after it.
    report[1] = 'A';
    report[2] = 'C';
    report[3] = 'K';
    report[10] = code;
    report[11] = state;
    return report;
}

std::vector<std::string> simulated_deck_ids(std::string_view list) {
    std::vector<std::string> ids;
    while (!list.empty()) {
        const auto comma = std::min(list.find(','), list.size());
        // Blank entries vanish: "a, ,b" gives a and b. An id named twice stays twice and later
        // makes two decks.
        if (const auto id = trim(list.substr(0, comma)); !id.empty()) ids.emplace_back(id);
        // Steps over the comma, but not past the end when the last id has none.
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return ids;
}

// A screen key takes precedence over a button at the same position, and a display-only position
// has no code even if a button is listed there.
tl::expected<std::uint8_t, std::string> input_code_at(const DeviceDef& model, std::uint64_t position) {
    const bool display_only =
        std::find(model.display_only.begin(), model.display_only.end(), position) != model.display_only.end();
    // The limit keeps index + 1 within a byte: index 254 becomes code 255, and 255 would wrap to
    // 0.
    if (!display_only) {
        if (auto index = screen_key_index(model, position); index && *index < 0xFF)
            return static_cast<std::uint8_t>(*index + 1);
        for (const auto& [code, at] : model.buttons)
            if (at == position)
                if (auto value = read_hex_u8(code)) return *value;
    }
    return tl::unexpected(fmt::format("There's no key or button at position {}", position));
}

tl::expected<std::vector<std::vector<std::uint8_t>>, std::string> input_reports_for(const DeviceDef& model,
                                                                                  std::string_view line) {
    const auto parts = words(line);
    const bool releases = model.protocol >= 3;  // older decks report presses only
    using Reports = std::vector<std::vector<std::uint8_t>>;
    if (parts.size() == 2 && (parts[0] == "press" || parts[0] == "release")) {
        const auto position = number(parts[1]);
        if (!position) return tl::unexpected(fmt::format("{} isn't a key position", parts[1]));
        auto code = input_code_at(model, *position);
        if (!code) return tl::unexpected(code.error());
        // Sends the press alone; the key stays down until a release line follows.
        if (parts[0] == "press") return Reports{ack_report(*code, 1)};
        // An empty list counts as success: the command was understood, but this deck has nothing
        // to send.
        return releases ? Reports{ack_report(*code, 0)} : Reports{};
    }
    if (parts.size() == 3 && parts[0] == "turn" && (parts[2] == "left" || parts[2] == "right")) {
        auto code = knob_code(model, parts[1], parts[2] == "left" ? &Knob::left : &Knob::right);
        if (!code) return tl::unexpected(code.error());
        // A turn is a single report per step, with no release on any protocol.
        return Reports{ack_report(*code, 1)};
    }
    if (parts.size() == 2 && parts[0] == "push") {
        auto code = knob_code(model, parts[1], &Knob::press);
        if (!code) return tl::unexpected(code.error());
        // One line stands for the whole push, so both reports go out together, press first.
        if (releases) return Reports{ack_report(*code, 1), ack_report(*code, 0)};
        return Reports{ack_report(*code, 1)};
    }
    // At most 80 bytes of the line are quoted, which bounds the answer however long the input was.
    return tl::unexpected(fmt::format(
        "I don't understand \"{}\"; say press N, release N, turn K left, turn K right, push K, unplug or plug",
        std::string(trim(line).substr(0, 80))));
}

std::unique_ptr<SimulatedDecks> SimulatedDecks::start(const std::vector<std::string>& ids,
                                                      const std::vector<SharedDeviceDef>& models,
                                                      const fs::path& folder,
                                                      std::shared_ptr<platform::DiskWrites> disk) {
    // A failure here is logged and the start goes on; the files that can't be made then bring
    // their own messages.
    if (auto made = platform::make_private_folder(folder); !made)
        log::write_log_line(fmt::format("Couldn't make the folder {}: {}", folder.string(), made.error()));
    auto decks = std::make_unique<Decks>(disk ? std::move(disk) : platform::disk_writes());
    std::map<std::string, unsigned> counts;
    for (const auto& id : ids) {
        auto model = model_to_simulate(id, models);
        if (!model) {
            log::write_log_line(model.error());
            // An id that can't be simulated costs that one deck and leaves the others.
            continue;
        }
        const auto& [found, identity] = *model;
        SimulatedDeckInfo info;
        // Numbered per model: asking for the same model twice gives names ending in -1 and -2,
        // which keeps paths, serials and files apart.
        info.name = fmt::format("{}-{}", found->id, ++counts[found->id]);
        info.model = found;
        // The prefix is what Combined goes by when it sends a path to the simulated side.
        info.record = {.path = std::string(kPathPrefix) + info.name,
                       .product = identity.name.value_or(found->name),
                       .manufacturer = std::string("Corvanel"),
                       .serial = "SIM-" + info.name,
                       .vendor_id = identity.vid,
                       .product_id = identity.pid,
                       .usage_page = 0xFFA0,
                       .usage = 0x0001};
        info.picture = folder / (info.name + ".png");
        info.capture = folder / (info.name + ".capture");
        info.socket = folder / (info.name + ".sock");
        decks->add(std::move(info));
    }
    decks->listen();
    return decks;
}

// `real` may be null, which leaves the simulated decks alone. The result shares ownership of them,
// so they run at least as long as it exists.
std::shared_ptr<platform::HidBackend> combine_hid_backends(std::shared_ptr<platform::HidBackend> real,
                                                           std::shared_ptr<SimulatedDecks> simulated) {
    return std::make_shared<Combined>(std::move(real), std::move(simulated));
}

}  // namespace corvanel::devices::sim
