#pragma once

// Page pictures: one picture spread across the whole deck, scaled to the deck once and cut
// into one tile per key.

#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "render/image.h"

namespace corvanel::render {

// Decks are a few keys of about a hundred pixels; a page picture box wider or taller than
// this comes from a broken model file and shows nothing.
inline constexpr std::uint64_t max_page_picture_side = 16384;

class PictureCache {
public:
    // The cache is emptied at the start of a request that finds this many entries.
    static constexpr std::size_t max_entries = 9;

    // The tile of key `key_index` (numbered row by row from the top-left) cut from the page
    // picture scaled to cover `columns` × `rows` keys of `key_size` pixels. The picture path
    // is taken inside `data_folder` unless it is absolute. Null when the picture can't be
    // loaded (remembered as such) or the deck has no columns; a tile outside the picture
    // has no pixels. Null too, not remembered, when the picture can't be had now (its SVG
    // drawing unavailable, memory short): then `for_now`, when given, is set.
    SharedImage tile(const std::filesystem::path& data_folder, const std::filesystem::path& picture,
                     std::uint64_t columns, std::uint64_t rows, std::uint64_t key_index,
                     std::uint64_t key_size, bool* for_now = nullptr);

    std::size_t size();

private:
    using Entry = std::tuple<std::filesystem::path, std::uint64_t, std::uint64_t, std::uint64_t>;
    std::mutex mutex_;
    std::map<Entry, SharedImage> pictures_;
    // Pictures being loaded, and their end told.
    std::set<Entry> loading_;
    std::condition_variable loaded_;
};

// The process-wide page picture cache, made empty on first use.
PictureCache& picture_cache();

// This key's tile through the process-wide cache.
SharedImage cached_picture(const std::filesystem::path& data_folder, const std::filesystem::path& picture,
                           std::uint64_t columns, std::uint64_t rows, std::uint64_t key_index,
                           std::uint64_t key_size, bool* for_now = nullptr);

}  // namespace corvanel::render
