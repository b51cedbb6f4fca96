/*
 * Plays the receiving end of the deck protocol: it takes the reports a host wrote and keeps the
 * screen that a real deck would show. sync hands over new reports one by one, and feed treats each
 * as a command or as the next piece of a picture. A finished picture waits until an STP command
 * puts it on the screen. Breaches of the protocol are collected as text instead of stopping the
 * replay. user_sees then decodes a shown picture and undoes its turn and mirroring.
 */
#include "fake_deck.h"

#include <fmt/format.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace corvanel::testing {

namespace {

// manager must stay the first member: libjpeg only knows a pointer to it, and the error handler
// casts that pointer back to the whole struct.
struct JpegErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg expects this handler not to return, and its default one ends the process. The jump goes
// back to decode_jpeg instead.
void on_jpeg_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
    std::longjmp(errors->jump, 1);
}

// True for an empty span, so a report filled to its last byte needs no special case.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<RgbPicture> decode_jpeg(std::span<const std::uint8_t> bytes) {
    jpeg_decompress_struct info{};
    JpegErrorManager errors{};
    info.err = jpeg_std_error(&errors.manager);
    // Has to follow jpeg_std_error, which fills in the default handlers and would overwrite this
    // one.
    errors.manager.error_exit = on_jpeg_error;
    RgbPicture picture;
    // Set before the first call that can fail. An error in any later libjpeg call comes back here
    // with 1, and the broken picture becomes an empty result.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Must stand between reading the header, which picks a default colour space, and starting to
    // decompress. It ensures three bytes per pixel, as the buffer size below assumes.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    picture.width = info.output_width;
    picture.height = info.output_height;
    picture.rgb.resize(picture.width * picture.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = picture.rgb.data() + info.output_scanline * picture.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return picture;
}

// The mirroring is undone first and the turn second, which reverses a sender that turned the
// picture and then mirrored it.
RgbPicture undo_orientation(const RgbPicture& picture, unsigned quarter_turns, const std::string& mirror) {
    const std::size_t w = picture.width, h = picture.height;
    // Mirroring is its own inverse.
    RgbPicture flat = picture;
    const bool mirror_x = mirror == "x" || mirror == "both";
    const bool mirror_y = mirror == "y" || mirror == "both";
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t sx = mirror_x ? w - 1 - x : x;
            const std::size_t sy = mirror_y ? h - 1 - y : y;
            std::memcpy(&flat.rgb[(y * w + x) * 3], &picture.rgb[(sy * w + sx) * 3], 3);
        }
    // Turning back by q quarter turns clockwise is turning forward by 4 - q.
    RgbPicture out = flat;
    // One quarter turn gives 3 turns forward. The outer remainder makes 0 stay 0 instead of
    // becoming a full round of 4.
    const unsigned back = (4 - quarter_turns % 4) % 4;
    for (unsigned t = 0; t < back; ++t) {
        RgbPicture turned;
        turned.width = out.height;
        turned.height = out.width;
        turned.rgb.resize(out.rgb.size());
        // One clockwise quarter turn: (x, y) of W x H goes to (H - 1 - y, x) of H x W.
        for (std::size_t y = 0; y < out.height; ++y)
            for (std::size_t x = 0; x < out.width; ++x)
                std::memcpy(&turned.rgb[(x * turned.width + (out.height - 1 - y)) * 3],
                            &out.rgb[(y * out.width + x) * 3], 3);
        out = std::move(turned);
    }
    return out;
}

FakeDeck::FakeDeck(std::size_t packet_size, std::size_t output_report_length)
    : packet_size_(packet_size), report_length_(output_report_length) {}

// synced_ keeps its place between calls, so calling this again feeds only the reports written
// since.
void FakeDeck::sync(const platform::FakeHidBackend& hid, const std::string& path) {
    const auto written = hid.written(path);
    for (; synced_ < written.size(); ++synced_) feed(written[synced_].connection, written[synced_].bytes);
}

void FakeDeck::violation(const std::string& text) {
    violations_.push_back(fmt::format("report {}: {}", read_, text));
}

void FakeDeck::feed(std::uint64_t connection, std::span<const std::uint8_t> report) {
    ++read_;
    if (connection != connection_) {
        // Opened again: the deck starts from a blank, unstarted screen.
        if (upload_chunks_left_ > 0) violation("the deck was opened again in the middle of a picture");
        connection_ = connection;
        started_ = false;
        screen_off_ = false;
        brightness_.reset();
        screen_.clear();
        pending_.clear();
        upload_chunks_left_ = 0;
    }
    // A report of the wrong length is noted and dropped before its bytes are read, so a picture in
    // progress still waits for the same number of chunks.
    if (report.size() != report_length_) {
        violation(fmt::format("{} bytes long instead of {}", report.size(), report_length_));
        return;
    }
    if (report[0] != 0) violation(fmt::format("report number {} instead of 0", report[0]));
    // Everything the report was built with lies within packet size + 1 bytes.
    if (report.size() > packet_size_ + 1 && !all_zero(report.subspan(packet_size_ + 1)))
        violation("bytes beyond the packet size");
    const auto built = report.first(std::min(report.size(), packet_size_ + 1));
    // Chunks carry no mark of their own. Only the count set by the last BAT command tells picture
    // bytes from a command.
    if (upload_chunks_left_ > 0) {
        chunk(built);
    } else {
        command(built);
    }
}

void FakeDeck::chunk(std::span<const std::uint8_t> r) {
    // A full packet, or what is left of the picture for the last chunk. The rest of that chunk
    // must be zeros.
    const std::size_t length = std::min(packet_size_, upload_length_ - upload_.size());
    if (r.size() < 1 + length) {
        violation("a chunk too short for its picture bytes");
        // Gives the picture up, so the next report is read as a command again.
        upload_chunks_left_ = 0;
        return;
    }
    upload_.insert(upload_.end(), r.begin() + 1, r.begin() + 1 + static_cast<std::ptrdiff_t>(length));
    if (!all_zero(r.subspan(1 + length))) violation("a chunk not padded with zeros");
    if (--upload_chunks_left_ == 0) {
        // The finished picture is only pending here. The clear after it is needed because a
        // moved-from vector has no guaranteed content.
        pending_[upload_key_] = std::move(upload_);
        upload_.clear();
    }
}

void FakeDeck::command(std::span<const std::uint8_t> r) {
    static constexpr std::uint8_t kPrefix[] = {0, 'C', 'R', 'T', 0, 0};
    if (r.size() < 13 || !std::equal(std::begin(kPrefix), std::end(kPrefix), r.begin())) {
        violation("a command without the CRT prefix");
        return;
    }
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
        screen_off_ = false;
    } else if (word("BAT")) {
        // High byte first: 0x12 and 0x34 give 0x1234, or 4660 bytes.
        const std::size_t length = std::size_t{r[11]} << 8 | r[12];
        entry = fmt::format("BAT {} {}", r[13], length);
        padded_from(14);
        if (r[9] || r[10]) violation("BAT with bytes at offsets 9 and 10");
        if (r[13] == 0) violation("a picture for key 0 on the wire");
        upload_key_ = r[13];
        upload_length_ = length;
        upload_.clear();
        // Rounded up, so 1100 bytes in packets of 512 make 3 chunks. A length of 0 gives no
        // chunks, and the empty picture is stored at once because chunk won't run for it.
        upload_chunks_left_ = (length + packet_size_ - 1) / packet_size_;
        if (upload_chunks_left_ == 0) pending_[upload_key_] = {};
    } else if (word("STP")) {
        entry = "STP";
        padded_from(9);
        if (pending_.empty()) violation("STP with no picture uploaded since the last one");
        // Only keys with a new picture change; the others keep what they show.
        for (auto& [key, bytes] : pending_) screen_[key] = std::move(bytes);
        pending_.clear();
        ++shows_;
    } else if (word("CLE")) {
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
        // Only the flag changes. The pictures stay in screen_, and the next LIG command clears the
        // flag.
        screen_off_ = true;
    } else {
        violation("an unknown command");
        return;
    }
    // The command has already taken effect and is still logged. DIS passes because it sets
    // started_ in its own branch.
    if (!started_) violation(fmt::format("{} before the display start", entry));
    log_.push_back(std::move(entry));
}

std::optional<std::vector<std::uint8_t>> FakeDeck::shown(std::uint8_t key_index) const {
    // Keys count from 0 in the key order but from 1 on the wire, so index 12 is looked up as 13.
    auto it = screen_.find(static_cast<std::uint8_t>(key_index + 1));
    if (it == screen_.end()) return std::nullopt;
    return it->second;
}

std::optional<RgbPicture> FakeDeck::user_sees(std::size_t position,
                                              const std::vector<std::uint8_t>& key_order,
                                              unsigned quarter_turns, const std::string& mirror) const {
    if (position >= key_order.size()) return std::nullopt;
    auto bytes = shown(key_order[position]);
    if (!bytes) return std::nullopt;
    auto picture = decode_jpeg(*bytes);
    if (!picture) return std::nullopt;
    return undo_orientation(*picture, quarter_turns, mirror);
}

}  // namespace corvanel::testing
