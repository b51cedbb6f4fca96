#pragma once

// Simulated decks: decks that exist only inside the program, beside the real ones, so the
// real program can be driven and watched without hardware. Each one looks like a deck of
// its model on the HID level (USB identity, usage page 0xFFA0, usage 1, the real report
// lengths), keeps a picture of what it shows as a PNG file, appends every output report
// it takes to a capture file (see capture.h) and takes input through a control socket:
//
//   press N          the key or button at position N goes down (N as profiles count
//                    positions: row × columns + column)
//   release N        it comes up again (decks that report presses only send nothing)
//   turn K left      knob K (counted from 0) is turned one step
//   turn K right
//   push K           knob K is pressed and let go
//   unplug, plug     the deck is pulled out and plugged in again
//
// Each line is answered with "ok" or a sentence saying what was wrong.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "devices/device_def.h"
#include "platform/base/file_writer.h"
#include "platform/hid/hid.h"

namespace corvanel::devices::sim {

// The model ids of a list such as "ajazz-akp153e-rev2, mirabox-n3-v3": split at commas,
// spaces around each id dropped, empty entries skipped. An id ending in ".json" is the path
// of a deck model file of the deck's own (see SimulatedDecks::start).
std::vector<std::string> simulated_deck_ids(std::string_view list);

// The input code a deck of `model` sends for the key or button at `position`, or the
// sentence saying why there is none.
tl::expected<std::uint8_t, std::string> input_code_at(const DeviceDef& model, std::uint64_t position);

// The input report a deck sends for `code` in `state` (1 pressed, 0 released), report
// number first, as long as a deck's input report (513 bytes).
std::vector<std::uint8_t> ack_report(std::uint8_t code, std::uint8_t state);

// The input reports one control line makes on a deck of `model`, report number first, or
// the sentence saying what was wrong with the line. "unplug" and "plug" make none.
tl::expected<std::vector<std::vector<std::uint8_t>>, std::string> input_reports_for(const DeviceDef& model,
                                                                                  std::string_view line);

// One simulated deck's identity and files.
struct SimulatedDeckInfo {
    std::string name;  // "{model id}-{n}", n counted from 1 per model
    SharedDeviceDef model;
    platform::HidDeviceRecord record;
    std::filesystem::path picture;  // {name}.png
    std::filesystem::path capture;  // {name}.capture
    std::filesystem::path socket;   // {name}.sock
};

class SimulatedDecks {
public:
    // Makes one deck per id in `folder` (made when missing, and given mode 0700). An id that
    // names no model of `models`, or a model without a USB identity, is logged and left
    // out; a socket that can't be made is logged and its deck runs without one. An id
    // ending in ".json" is read as a model file instead: the deck is built like that model
    // and shows its first USB identity, whether or not a model of `models` matches it, so
    // a deck the program doesn't know can be simulated with a key order of its own. The
    // pictures are written on `disk` (flushed to it, as the program's own files are).
    static std::unique_ptr<SimulatedDecks> start(const std::vector<std::string>& ids,
                                                 const std::vector<SharedDeviceDef>& models,
                                                 const std::filesystem::path& folder,
                                                 std::shared_ptr<platform::DiskWrites> disk = platform::disk_writes());

    virtual ~SimulatedDecks() = default;

    // The simulated decks as a HID backend of their own.
    virtual std::shared_ptr<platform::HidBackend> backend() const = 0;
    virtual const std::vector<SimulatedDeckInfo>& decks() const = 0;
    // Carries out one control line on deck `index`, as its socket does, and gives the answer.
    virtual std::string control(std::size_t index, std::string_view line) = 0;
    // Waits until every picture due so far has been written: true then. False once `limit`
    // has passed with a picture still being written or due (a disk that holds it).
    virtual bool wait_for_pictures(std::chrono::milliseconds limit) = 0;
};

// A backend that lists, opens and watches the interfaces of both: the simulated ones by
// their paths, everything else through `real`. A failure of `real` to list or watch is
// logged and leaves the simulated decks working.
std::shared_ptr<platform::HidBackend> combine_hid_backends(std::shared_ptr<platform::HidBackend> real,
                                                           std::shared_ptr<SimulatedDecks> simulated);

}  // namespace corvanel::devices::sim
