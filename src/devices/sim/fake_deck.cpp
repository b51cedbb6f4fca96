/*
 * Plays the receiving end of the wire protocol as a small state machine. feed checks a report's
 * size and number, then hands it to chunk while a picture is still arriving and to command
 * otherwise. A finished picture waits in pending_ until STP moves it to screen_, from where
 * user_sees decodes it and whole_deck_picture draws the grid. A broken rule is recorded as text
 * instead of being returned to the caller.
 */
#include "devices/sim/fake_deck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "render/codec.h"

namespace corvanel::devices::sim {

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<render::Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
    auto picture = render::decode_jpeg(bytes);
    if (!picture) return std::nullopt;
    return render::to_rgb(std::move(*picture));
}

Rgb pixel_at(const render::Image& picture, std::uint32_t x, std::uint32_t y) {
    const auto* p = picture.pixel(x, y);
    return {p[0], p[1], p[2]};
}

render::Image undo_orientation(const render::Image& picture, unsigned quarter_turns,
                               const std::string& mirror) {
    const std::uint32_t w = picture.width(), h = picture.height();
    const std::uint8_t c = picture.channels();
    // Mirroring is its own inverse.
    render::Image flat(w, h, c);
    // Any other text, the empty one included, leaves the picture unmirrored.
    const bool mirror_x = mirror == "x" || mirror == "both";
    const bool mirror_y = mirror == "y" || mirror == "both";
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            std::memcpy(flat.pixel(x, y), picture.pixel(mirror_x ? w - 1 - x : x, mirror_y ? h - 1 - y : y),
                        c);
    // Turning back by q clockwise quarter turns is turning forward by 4 - q; one clockwise
    // quarter turn takes (x, y) of a W × H picture to (H - 1 - y, x).
    render::Image out = std::move(flat);
    // The outer modulo turns 4 into 0: a rotation of 0 needs no turn back, a rotation of 1 needs
    // three.
    for (unsigned t = 0; t < (4 - quarter_turns % 4) % 4; ++t) {
        render::Image turned(out.height(), out.width(), c);
        for (std::uint32_t y = 0; y < out.height(); ++y)
            for (std::uint32_t x = 0; x < out.width(); ++x)
                std::memcpy(turned.pixel(out.height() - 1 - y, x), out.pixel(x, y), c);
        out = std::move(turned);
    }
    return out;
}

FakeDeck::FakeDeck(std::size_t packet_size, std::size_t output_report_length)
    : packet_size_(packet_size), report_length_(output_report_length) {}

void FakeDeck::sync(const platform::FakeHidBackend& hid, const std::string& path) {
    const auto written = hid.written(path);
    // synced_ lives on between calls, so a report is fed once. This relies on the backend's list
    // growing at its end and never being shortened.
    for (; synced_ < written.size(); ++synced_) feed(written[synced_].connection, written[synced_].bytes);
}

void FakeDeck::violation(const std::string& text) {
    violations_.push_back(fmt::format("report {}: {}", read_, text));
}

void FakeDeck::feed(std::uint64_t connection, std::span<const std::uint8_t> report) {
    // Counted before any check, so the first report is number 1 in the violation texts and refused
    // reports are numbered too.
    ++read_;
    if (connection != connection_) {
        // Opened again: the deck starts from a blank, unstarted screen.
        if (upload_chunks_left_ > 0) violation("the deck was opened again in the middle of a picture");
        // connection_ begins at 0, so the first report of connection 1 comes through here as well
        // and resets a state that is still blank. Violations, the log, the last command and the
        // count of shows outlive a reconnect.
        connection_ = connection;
        started_ = false;
        screen_off_ = false;
        brightness_.reset();
        screen_.clear();
        pending_.clear();
        upload_chunks_left_ = 0;
    }
    if (report.size() != report_length_) {
        violation(fmt::format("{} bytes long instead of {}", report.size(), report_length_));
        // Dropped before any byte is looked at. A picture being received keeps waiting for the
        // same number of chunks.
        return;
    }
    if (report[0] != 0) violation(fmt::format("report number {} instead of 0", report[0]));
    // Everything the report was built with lies within packet size + 1 bytes.
    if (report.size() > packet_size_ + 1 && !all_zero(report.subspan(packet_size_ + 1)))
        violation("bytes beyond the packet size");
    // The report number and one packet: 513 bytes for a packet size of 512. Whatever follows was
    // judged above and is not passed on.
    const auto built = report.first(std::min(report.size(), packet_size_ + 1));
    // While chunks are due, a report is picture data even when its bytes look like a command.
    if (upload_chunks_left_ > 0) {
        chunk(built);
    } else {
        command(built);
    }
}

void FakeDeck::chunk(std::span<const std::uint8_t> r) {
    // The last chunk carries the remainder: 1234 bytes in packets of 512 arrive as 512, 512 and
    // 210.
    const std::size_t length = std::min(packet_size_, upload_length_ - upload_.size());
    if (r.size() < 1 + length) {
        violation("a chunk too short for its picture bytes");
        // Gives the picture up, so the next report is read as a command. The bytes gathered so far
        // never reach pending_, and the next BAT clears them.
        upload_chunks_left_ = 0;
        return;
    }
    upload_.insert(upload_.end(), r.begin() + 1, r.begin() + 1 + static_cast<std::ptrdiff_t>(length));
    if (!all_zero(r.subspan(1 + length))) violation("a chunk not padded with zeros");
    if (--upload_chunks_left_ == 0) {
        // Replaces a picture that was uploaded for the same key but not shown yet.
        pending_[upload_key_] = std::move(upload_);
        // A moved-from vector has no promised content, and chunk works out the remaining length
        // from its size.
        upload_.clear();
    }
}

void FakeDeck::command(std::span<const std::uint8_t> r) {
    static constexpr std::uint8_t kPrefix[] = {0, 'C', 'R', 'T', 0, 0};
    // CONNECT, the longest word, starts at offset 6 and ends at offset 12, hence the 13 bytes.
    if (r.size() < 13 || !std::equal(std::begin(kPrefix), std::end(kPrefix), r.begin())) {
        violation("a command without the CRT prefix");
        return;
    }
    // Compares just the letters of the word; the bytes after it are judged by the branch that
    // matched.
    auto word = [&](std::string_view w) {
        return r.size() >= 6 + w.size() && std::equal(w.begin(), w.end(), r.begin() + 6);
    };
    auto padded_from = [&](std::size_t offset) {
        if (!all_zero(r.subspan(offset))) violation("a command not padded with zeros");
    };
    std::string entry;
    if (word("CONNECT")) {
        entry = "CONNECT";
        padded_from(13);
    } else if (word("DIS")) {
        entry = "DIS";
        padded_from(9);
        if (started_) violation("a second display start on the same connection");
        started_ = true;
    } else if (word("LIG")) {
        entry = fmt::format("LIG {}", r[11]);
        padded_from(12);
        if (r[9] || r[10]) violation("LIG with bytes at offsets 9 and 10");
        if (r[11] > 100) violation("a backlight level above 100");
        brightness_ = r[11];
        // A HAN lasts until the next LIG or a new connection. Pictures shown in between land in
        // screen_ but don't switch the screen back on.
        screen_off_ = false;
    } else if (word("BAT")) {
        // High byte first: 4 and 210 make 1234.
        const std::size_t length = std::size_t{r[11]} << 8 | r[12];
        entry = fmt::format("BAT {} {}", r[13], length);
        padded_from(14);
        if (r[9] || r[10]) violation("BAT with bytes at offsets 9 and 10");
        if (r[13] == 0) violation("a picture for key 0 on the wire");
        upload_key_ = r[13];
        upload_length_ = length;
        upload_.clear();
        // Rounded up: 1234 bytes in packets of 512 take (1234 + 511) / 512 = 3 chunks.
        upload_chunks_left_ = (length + packet_size_ - 1) / packet_size_;
        // A length of 0 brings no chunk, so chunk never gets to store the picture; the empty one
        // is put down here.
        if (upload_chunks_left_ == 0) pending_[upload_key_] = {};
    } else if (word("STP")) {
        entry = "STP";
        padded_from(9);
        if (pending_.empty()) violation("STP with no picture uploaded since the last one");
        // Keys without a new upload keep the picture they have.
        for (auto& [key, bytes] : pending_) screen_[key] = std::move(bytes);
        pending_.clear();
        ++shows_;
    } else if (word("CLE")) {
        // Tested before the single-key form, which would take the 'C' at offset 12 for key 67.
        // None of the clears touches pending_, so a picture uploaded before a clear still appears
        // with the next STP.
        if (r[11] == 'D' && r[12] == 'C') {
            entry = "CLE DC";
            screen_.clear();
        } else {
            entry = fmt::format("CLE {}", r[12]);
            if (r[11]) violation("CLE with a byte at offset 11");
            if (r[12] == 0) violation("a clear for key 0 on the wire");
            if (r[12] == 0xFF)
                screen_.clear();
            else
                screen_.erase(r[12]);
        }
        if (r[9] || r[10]) violation("CLE with bytes at offsets 9 and 10");
        padded_from(13);
    } else if (word("HAN")) {
        entry = "HAN";
        padded_from(9);
        screen_off_ = true;
    } else {
        violation("an unknown command");
        return;
    }
    // Runs after the command has taken effect, so DIS, which sets started_ itself, passes on a
    // fresh connection while an early LIG or BAT is noted yet still obeyed.
    if (!started_) violation(fmt::format("{} before the display start", entry));
    // Copied before the entry is moved into the log on the next line.
    last_command_ = entry;
    if (keep_log_) log_.push_back(std::move(entry));
}

std::optional<std::vector<std::uint8_t>> FakeDeck::shown(std::uint8_t key_index) const {
    // The wire counts keys from 1: device key index 0 is stored under 1.
    auto it = screen_.find(static_cast<std::uint8_t>(key_index + 1));
    if (it == screen_.end()) return std::nullopt;
    return it->second;
}

std::optional<render::Image> FakeDeck::user_sees(std::size_t position,
                                                 const std::vector<std::uint8_t>& key_order,
                                                 unsigned quarter_turns, const std::string& mirror) const {
    // A position outside the key order, a key without a picture and bytes that don't decode all
    // give the same empty answer.
    if (position >= key_order.size()) return std::nullopt;
    auto bytes = shown(key_order[position]);
    if (!bytes) return std::nullopt;
    auto picture = decode_jpeg(*bytes);
    if (!picture) return std::nullopt;
    return undo_orientation(*picture, quarter_turns, mirror);
}

std::optional<render::Image> FakeDeck::user_sees(const DeviceDef& model, std::size_t position) const {
    // The turn comes from the format at this very position, the mirroring from the model as a
    // whole.
    const auto format = key_image_format(model, position);
    return user_sees(position, model.key_order, format.rotation, model.image.mirror);
}

render::Image whole_deck_picture(const FakeDeck& deck, const DeviceDef& model) {
    constexpr std::uint32_t kGap = 8;
    constexpr std::uint32_t kLargestCell = 512;
    constexpr std::uint64_t kLargestSide = 8192;
    const std::uint64_t rows = model.layout.rows, cols = model.layout.cols;
    // Bounding both sides first keeps the products below, and the loops over all positions, within
    // reach of 64 bits and of a sensible running time.
    if (rows == 0 || cols == 0 || rows > kLargestSide || cols > kLargestSide) return {};
    std::uint32_t cell = 1;
    for (std::uint64_t position = 0; position < rows * cols; ++position) {
        if (!screen_key_index(model, position)) continue;
        const auto format = key_image_format(model, position);
        // The cell is a square as large as the longest side among all keys, up to 512, so a
        // picture still fits after a quarter turn.
        cell = std::max({cell, std::min(format.width, kLargestCell), std::min(format.height, kLargestCell)});
    }
    const std::uint64_t width = cols * (cell + kGap) + kGap, height = rows * (cell + kGap) + kGap;
    // Checked before the sheet is allocated. A grid of 5 columns and 3 rows with cells of 100
    // needs 5 × 108 + 8 = 548 by 3 × 108 + 8 = 332 pixels.
    if (width > kLargestSide || height > kLargestSide) return {};

    render::Image sheet(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), render::Image::rgb);
    std::fill(sheet.bytes().begin(), sheet.bytes().end(), std::uint8_t{40});
    for (std::uint64_t position = 0; position < rows * cols; ++position) {
        if (!screen_key_index(model, position)) continue;
        // Positions run row by row: in that grid, position 7 is column 2 of row 1 and starts at x
        // = 224, y = 116.
        const auto x0 = static_cast<std::uint32_t>(kGap + (position % cols) * (cell + kGap));
        const auto y0 = static_cast<std::uint32_t>(kGap + (position / cols) * (cell + kGap));
        // Painted black before the checks that follow, so skipping the picture leaves a dark
        // screen and not the grey face.
        for (std::uint32_t y = 0; y < cell; ++y) std::memset(sheet.pixel(x0, y0 + y), 0, std::size_t{cell} * 3);
        if (deck.screen_off()) continue;
        const auto seen = deck.user_sees(model, position);
        if (!seen) continue;
        // Centred in its cell; whatever doesn't fit is cut off.
        const std::uint32_t w = std::min(seen->width(), cell), h = std::min(seen->height(), cell);
        // An odd rest goes to the right and bottom: a picture 85 wide in a cell of 100 starts at
        // 7. Copying starts at the picture's left and top edge, so an oversized one loses its
        // right and bottom.
        const std::uint32_t left = x0 + (cell - w) / 2, top = y0 + (cell - h) / 2;
        for (std::uint32_t y = 0; y < h; ++y) std::memcpy(sheet.pixel(left, top + y), seen->pixel(0, y), std::size_t{w} * 3);
    }
    return sheet;
}

}  // namespace corvanel::devices::sim
