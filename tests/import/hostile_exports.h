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

}  // namespace corvanel::import::testing
