#pragma once

// Exported Stream Deck profile files made to cost an import as much as its limits allow,
// for the tests and the benchmark of the import: small files that unpack into a great
// deal of work.

#include <cstddef>
#include <filesystem>

namespace corvanel::import::testing {

// One profile, "Copies", whose page list names its one page folder ("Home", one key)
// `copies` times: a file of a few kilobytes.
bool write_duplicate_page_export(const std::filesystem::path& file, std::size_t copies);

// One profile, "Flood", of `pages` listed pages whose manifests, each of about
// `page_bytes`, hold nothing but website keys without a scheme, each of which gives the
// report a note; the keys take the positions of a 5 by 3 deck in turn. Fifteen pages of
// 16 MiB make a file of about a megabyte and a half.
bool write_note_flood_export(const std::filesystem::path& file, std::size_t pages, std::size_t page_bytes);

// Two profiles whose manifests, each of about `page_bytes`, are mostly tiny values, the
// shapes that cost the most memory per byte once parsed: "Tiny" lists `pages` pages, the
// first an ordinary page with one key, the others alternately holding an array of zeros
// (`[0,0,…]`) and an array of empty arrays (`[[],[],…]`) beside one key; "Bulky" holds such
// an array in its own manifest beside its one key.
bool write_tiny_value_export(const std::filesystem::path& file, std::size_t pages, std::size_t page_bytes);

}  // namespace corvanel::import::testing
