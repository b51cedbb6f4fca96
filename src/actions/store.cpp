/*
 * Counters and clips are read through to disk: a lookup goes to the shared map first, and on a
 * miss reads the slot's text file and leaves the result in the map. The map stays locked for the
 * whole lookup, file read included, so two threads asking for the same new name can't both load
 * it. Failed reads are stored as well, so a later lookup answers from the map without trying the
 * file again.
 */
#include "actions/store.h"

#include <charconv>

#include "json/utf8.h"
#include "platform/base/read_file.h"
#include "profiles/storage.h"
#include "render/icons/text.h"

namespace corvanel::actions {

namespace {

// A signed decimal number: an optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parse_counter(std::string_view text) {
    // `from_chars` takes a minus but no plus, so the plus is removed by hand. Without the second
    // check "+-5" would then pass as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Stopping short of the end refuses trailing text such as "12a", and the error code refuses
    // numbers beyond 64 bits.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::filesystem::path> store_file_path(const core::Shared& shared, std::string_view folder,
                                                     std::string_view name) {
    const auto& data = shared.paths().data_folder;
    if (data.empty()) return std::nullopt;
    return data / folder / (profiles::sanitize_file_name(icons::trim_white_space(name)) + ".txt");
}

std::int64_t counter_value(core::Shared& shared, const std::string& name) {
    auto counters = shared.action().counters.lock();
    if (auto it = counters->find(name); it != counters->end()) return it->second;
    std::int64_t value = 0;
    if (const auto path = store_file_path(shared, "counters", name)) {
        if (auto text = platform::read_regular_file_bytes(*path, kMaxCounterFileBytes);
            text && json::is_valid_utf8(*text)) {
            value = parse_counter(icons::trim_white_space(*text)).value_or(0);
        }
    }
    counters->emplace(name, value);
    return value;
}

std::string format_counter(std::int64_t value) {
    return std::to_string(value);
}

std::optional<std::string> clip_text(core::Shared& shared, const std::string& slot) {
    auto clips = shared.action().clips.lock();
    if (auto it = clips->find(slot); it != clips->end()) return it->second;
    std::optional<std::string> text;
    if (const auto path = store_file_path(shared, "clips", slot)) {
        if (auto bytes = platform::read_regular_file_bytes(*path, kMaxClipFileBytes);
            bytes && json::is_valid_utf8(*bytes)) {
            text = std::move(*bytes);
        }
    }
    // An empty result is stored too: an entry holding none means the file was tried.
    clips->emplace(slot, text);
    return text;
}

}  // namespace corvanel::actions
