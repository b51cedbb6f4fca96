#pragma once

// The counters and clip slots as keys read them: each value lives in a small text file
// of the data folder ("counters/{name}.txt", "clips/{slot}.txt") and, once read, in the
// shared maps in front of those files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared.h"

namespace corvanel::actions {

// The largest counter and clip files that are read; a clip larger than this is not kept.
inline constexpr std::uint64_t kMaxCounterFileBytes = 4096;
inline constexpr std::uint64_t kMaxClipFileBytes = 16u << 20;

// The file of a counter or clip slot in `folder` ("counters" or "clips"): its name with
// white space trimmed from both ends and made usable as a file name, then ".txt". None
// while the data folder isn't known.
std::optional<std::filesystem::path> store_file_path(const core::Shared& shared, std::string_view folder,
                                                     std::string_view name);

// A counter's value: from the map, else read once from its file (a missing, unreadable
// or malformed file counts as 0) and kept in the map.
std::int64_t counter_value(core::Shared& shared, const std::string& name);

// A counter's value as its file holds it and its key shows it: signed decimal.
std::string format_counter(std::int64_t value);

// What a clip slot holds: from the map, else read once from its file (none when it is
// missing, unreadable or not UTF-8) and kept in the map.
std::optional<std::string> clip_text(core::Shared& shared, const std::string& slot);

}  // namespace corvanel::actions
