#include "deck_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "devices/deck_async.h"
#include "devices/deck_runtime.h"
#include "devices/device_models.h"
#include "log/log.h"
#include "render/font_cache.h"
#include "log_reading.h"

namespace corvanel::testing {

using namespace std::chrono_literals;

void RecordingActions::run_action(profiles::Action action) {
    std::lock_guard lock(mutex_);
    ran_.push_back(std::move(action));
}
void RecordingActions::stop_sound(std::string file) {
    std::lock_guard lock(mutex_);
    stopped_.push_back(std::move(file));
}
// Gives a copy made under the lock, so the caller can go through it while more actions are being
// recorded.
std::vector<profiles::Action> RecordingActions::ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
}
std::vector<std::string> RecordingActions::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

render::KeyFace ScriptedFaces::live_key_face(const profiles::Action* action, std::size_t, std::size_t) {
    // Counted before the face is built, so a risen count means that a build has begun, not that
    // its picture is done.
    ++builds_;
    std::lock_guard lock(mutex_);
    // Runs with the lock held: a set() from another thread waits until a running callback returns.
    // Without a callback each key gets a default face.
    return face_of_ ? face_of_(action) : render::KeyFace{};
}
void ScriptedFaces::set(std::function<render::KeyFace(const profiles::Action*)> face_of) {
    std::lock_guard lock(mutex_);
    face_of_ = std::move(face_of);
}

std::optional<devices::ObsSnapshot> FakeDeckObs::snapshot(const std::string& name) {
    ++snapshots_asked;
    std::lock_guard lock(mutex_);
    const auto found = snapshots_.find(name);
    if (found == snapshots_.end()) return std::nullopt;
    return found->second;
}
bool FakeDeckObs::output_active(const std::string& name, bool record) {
    ++outputs_asked;
    std::lock_guard lock(mutex_);
    const auto found = snapshots_.find(name);
    // An unknown name counts as inactive, as does one that set() has removed by passing nullopt.
    return found != snapshots_.end() && (record ? found->second.recording : found->second.streaming);
}
void FakeDeckObs::set(const std::string& name, std::optional<devices::ObsSnapshot> snapshot) {
    std::lock_guard lock(mutex_);
    if (snapshot) {
        snapshots_[name] = *snapshot;
    } else {
        snapshots_.erase(name);
    }
}

void RecordingEditor::emit_deck_press(std::uint8_t code, std::uint8_t state) {
    std::lock_guard lock(mutex_);
    presses_.emplace_back(code, state);
}
std::vector<std::pair<int, int>> RecordingEditor::presses() const {
    std::lock_guard lock(mutex_);
    return presses_;
}

DeckHarness::DeckHarness(std::vector<profiles::Profile> profiles, std::function<void(core::MainBlock&)> tweak)
    : dir("corvanel-decks") {
    // Monday 2 March 2026, 08:29:30 in a time zone one hour ahead of UTC.
    const auto wall = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 7h + 29min + 30s;
    clock = std::make_shared<platform::ManualClock>(wall, 1h);
    drawing = std::make_shared<devices::detail::DrawingPool>();
    std::filesystem::create_directories(dir / "logs");
    log::set_log_folder(dir / "logs");
    log::set_log_clock(clock);
    core::MainBlock main;
    main.device_models = devices::builtin_device_models();
    main.profile_list = std::move(profiles);
    main.sleep_when_locked = false;
    main.brightness = 60;
    // Comes after the defaults above, so a test can override any of them, and before the block is
    // moved into the shared state.
    if (tweak) tweak(main);
    shared = std::make_shared<core::Shared>(core::SharedPaths::in(dir.path()), core::SharedSignals{},
                                            std::move(main), outlet);
}

DeckHarness::~DeckHarness() {
    // After quit() this part is skipped, even if that call gave false.
    if (!quit_) {
        // Tasks waiting out a back-off need the clock moved on to see the quitting.
        shared->lock()->shutting_down = true;
        // The flag is set first, so a task woken by the signal already finds it. The lock taken
        // for the flag is released at the end of that statement.
        shared->redraw_signal().bump();
        // Each failed try moves the clock on by a second. That makes up to 70 seconds, well past
        // the longest back-off of 30 seconds that the fault tests expect.
        for (int i = 0; i < 70 && !devices::stop_decks(*shared, 50ms); ++i) clock->advance(1s);
    }
    // A test whose compositions wait on something lets go of what holds them first.
    drawing->threads().stop_and_join();
    log::set_log_clock(nullptr);
}

// Without a backend the runtime gets the harness's own fake. One passed in should forward to that
// fake, because plug(), input() and the deck readings all go through it.
void DeckHarness::start(std::shared_ptr<platform::HidBackend> backend) {
    devices::DeckServices services;
    services.hid = backend ? std::move(backend) : hid;
    services.clock = clock;
    services.drawing = drawing;
    services.session = session;
    services.actions = actions;
    services.faces = faces;
    services.obs = obs;
    services.editor = editor;
    services.fonts = fonts;
    services.app_icons = app_icons;
    services.key_load_wait = key_load_wait;
    devices::start_deck_watch(shared, std::move(services));
}

// Doesn't move the clock, unlike the destructor.
bool DeckHarness::quit() {
    quit_ = true;
    return devices::stop_decks(*shared, 10s);
}

// Looks in the shared state first, so a model added or changed by a test is found before a
// built-in one with the same id. Gives null if neither list has it.
devices::SharedDeviceDef DeckHarness::model(const std::string& model_id) const {
    {
        auto main = shared->lock();
        for (const auto& model : main->device_models)
            if (model->id == model_id) return model;
    }
    for (const auto& model : devices::builtin_device_models())
        if (model->id == model_id) return model;
    return nullptr;
}

platform::HidDeviceRecord DeckHarness::record_of(const std::string& model_id, const std::string& path,
                                                 std::optional<std::string> serial) const {
    if (const auto model = this->model(model_id)) {
        platform::HidDeviceRecord record;
        record.path = path;
        record.product = "deck";
        record.serial = std::move(serial);
        // Takes the first identity of the model, so its match list must not be empty. Tests that
        // need another identity change the record afterwards.
        record.vendor_id = model->match.front().vid;
        record.product_id = model->match.front().pid;
        record.usage_page = 0xFFA0;
        record.usage = 1;
        return record;
    }
    ADD_FAILURE() << "no model " << model_id;
    return {};
}

PluggedDeck DeckHarness::plug(const std::string& model_id, const std::string& path,
                              std::optional<std::string> serial) {
    PluggedDeck plugged{path, model_id, 1024};
    // Protocol 1 means packets of 512 bytes, other models keep 1024. The report sizes below are
    // one byte longer, 513 or 1025.
    if (const auto model = this->model(model_id); model && model->protocol == 1) plugged.packet_size = 512;
    hid->plug(record_of(model_id, path, std::move(serial)), 513, plugged.packet_size + 1);
    // Plugging in at the same path again replaces the reader, so a reference that deck() gave
    // earlier is no longer valid.
    decks_[path] = std::make_unique<FakeDeck>(plugged.packet_size, plugged.packet_size + 1);
    return plugged;
}

FakeDeck& DeckHarness::deck(const PluggedDeck& plugged) {
    // Throws for a path that didn't come through plug(). A test that plugs a record straight into
    // the backend needs its own FakeDeck.
    auto& deck = *decks_.at(plugged.path);
    deck.sync(*hid, plugged.path);
    return deck;
}

std::size_t DeckHarness::mark(const PluggedDeck& plugged) {
    return deck(plugged).log().size();
}

std::vector<std::string> DeckHarness::commands_since(const PluggedDeck& plugged, std::size_t mark) {
    const auto& log = deck(plugged).log();
    // The mark is a log length: with a mark of 5 and 8 entries now, the last three are returned.
    if (mark >= log.size()) return {};
    return {log.begin() + static_cast<std::ptrdiff_t>(mark), log.end()};
}

void DeckHarness::input(const PluggedDeck& plugged, std::uint8_t code, std::uint8_t state) {
    hid->inject_input(plugged.path, ack_report(code, state));
}

bool DeckHarness::eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the 20 real seconds, for a condition met during the final sleep. The
    // condition is called many times, so any side effect in it repeats.
    return done();
}

void DeckHarness::settle(const PluggedDeck& plugged) {
    std::size_t seen = hid->written(plugged.path).size();
    // Ends after 30 checks in a row without a new report, about 60 ms of real time. Each new
    // report starts the count again, so a deck that is written to without pause keeps this
    // waiting.
    for (int quiet = 0; quiet < 30;) {
        std::this_thread::sleep_for(2ms);
        const std::size_t now = hid->written(plugged.path).size();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
}

void DeckHarness::advance(std::chrono::nanoseconds by, const PluggedDeck* settle_deck,
                          std::chrono::nanoseconds step) {
    // Moves in steps so that tasks can react in between: 2.5 s in steps of 1 s goes 1, 1, 0.5. The
    // step must be above zero, or the remainder would never shrink.
    while (by > 0ns) {
        const auto now = std::min(by, step);
        clock->advance(now);
        by -= now;
        if (settle_deck != nullptr) {
            settle(*settle_deck);
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
}

std::vector<std::string> DeckHarness::log_lines() const {
    std::istringstream in(read_log(dir / "logs" / "corvanel.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() > 21 ? line.substr(21) : line);
    return lines;
}

bool DeckHarness::logged(const std::string& line) const {
    const auto lines = log_lines();
    // The whole line must match, not just a part of it.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::optional<render::Image> DeckHarness::sees(const PluggedDeck& plugged, std::size_t position) {
    if (const auto model = this->model(plugged.model_id)) {
        // Turns degrees into quarter turns, so 270 gives 3; a value not listed here counts as
        // unrotated.
        unsigned turns = model->image.rotate == 90    ? 1
                         : model->image.rotate == 180 ? 2
                         : model->image.rotate == 270 ? 3
                                                      : 0;
        return deck(plugged).user_sees(position, model->key_order, turns, model->image.mirror);
    }
    return std::nullopt;
}

Rgb DeckHarness::corner_seen(const PluggedDeck& plugged, std::size_t position, std::source_location where) {
    const auto seen = sees(plugged, position);
    if (!seen) {
        // Reported at the caller's line, so the failure points to the test. The black returned
        // below can't make such a test pass.
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "position " << position << " of " << plugged.path << " shows nothing";
        return {0, 0, 0};
    }
    return corner_colour(*seen);
}

profiles::Key coloured_key(const std::string& colour, std::optional<profiles::Action> action) {
    profiles::Key key;
    key.color = colour;
    key.action = std::move(action);
    return key;
}

profiles::Page page_of(const std::string& name, profiles::KeyMap keys) {
    profiles::Page page;
    page.name = name;
    page.keys = std::move(keys);
    return page;
}

profiles::Profile profile_of(const std::string& name, const std::string& device,
                             std::vector<profiles::Page> pages) {
    profiles::Profile profile;
    profile.name = name;
    profile.device = device;
    profile.pages = std::move(pages);
    return profile;
}


Rgb corner_colour(const render::Image& picture) {
    // Read six pixels in from both edges, so the picture must be at least 7 by 7.
    return pixel_at(picture, 6, 6);
}

bool near(Rgb c, int r, int g, int b, int tolerance) {
    // The tolerance holds for each channel by itself and includes its limit: with 10, a red of 245
    // passes for 255 and 244 doesn't.
    return std::abs(c.r - r) <= tolerance && std::abs(c.g - g) <= tolerance && std::abs(c.b - b) <= tolerance;
}

}  // namespace corvanel::testing
