/*
 * Builds profile exports as zip files through libarchive, with manifests that repeat short pieces
 * of JSON so that they pack small and unpack large. The three writers put the text together and
 * hand it to a ZipWriter, short manifests whole through file, long ones in chunks through
 * write_repeated. A failed step is remembered in the ZipWriter rather than reported at once, so
 * close must come last, and its result is what each writer returns.
 */
#include "hostile_exports.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvanel::import::testing {

namespace {

class ZipWriter {
public:
    explicit ZipWriter(const std::filesystem::path& file) : writer_(archive_write_new(), archive_write_free) {
        ok_ = archive_write_set_format_zip(writer_.get()) == ARCHIVE_OK &&
              archive_write_open_filename(writer_.get(), file.c_str()) == ARCHIVE_OK;
    }
    // Starts a file entry of `size` bytes; its bytes follow through `write`.
    void begin(const std::string& name, std::size_t size) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size goes into the header ahead of the data, so it has to equal the total that write
        // then delivers for this entry.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        // Once a step has failed, ok_ skips the later ones. A warning counts as a failure too,
        // since only ARCHIVE_OK passes.
        ok_ = ok_ && archive_write_header(writer_.get(), entry.get()) == ARCHIVE_OK;
    }
    void write(std::string_view bytes) {
        // A short count and a negative error code both differ from the size, which is cast to the
        // signed type for this comparison.
        ok_ = ok_ && archive_write_data(writer_.get(), bytes.data(), bytes.size()) ==
                         static_cast<la_ssize_t>(bytes.size());
    }
    void file(const std::string& name, std::string_view bytes) {
        begin(name, bytes.size());
        write(bytes);
    }
    // The archive is closed before ok_ is looked at, so that happens even after a failed step, and
    // a failure to close counts as well.
    bool close() { return archive_write_close(writer_.get()) == ARCHIVE_OK && ok_; }

private:
    std::unique_ptr<archive, decltype(&archive_write_free)> writer_;
    bool ok_ = false;
};

// A profile manifest called `name` whose page list names "p0", "p1" and so on.
std::string listing_manifest(std::string_view name, std::size_t pages) {
    std::string manifest = R"({"Name":")" + std::string(name) + R"(","Pages":{"Pages":[)";
    for (std::size_t p = 0; p < pages; ++p) manifest += (p == 0 ? "\"p" : ",\"p") + std::to_string(p) + "\"";
    return manifest + "]}}";
}

// Writes the entry `name` of about `bytes`: `head`, as many items as fit separated by commas
// (`item(n)` gives the n-th; all as long as the first), then `tail`.
template <typename Item>
void write_repeated(ZipWriter& zip, const std::string& name, std::size_t bytes, std::string_view head, Item item,
                    std::string_view tail) {
    const std::size_t item_bytes = item(0).size() + 1;
    // bytes must be at least the length of head and tail together, because the subtraction is
    // unsigned.
    const std::size_t count = (bytes - head.size() - tail.size()) / item_bytes;
    // The last item has no comma, hence the 1 taken off. With 100 bytes, a head of 10, a tail of 2
    // and one-byte items, count is 88 / 2 = 44 and the entry has 10 + 88 - 1 + 2 = 99 bytes.
    zip.begin(name, head.size() + count * item_bytes - (count > 0 ? 1 : 0) + tail.size());
    zip.write(head);
    std::string chunk;
    for (std::size_t n = 0; n < count; ++n) {
        // The test is on n, not on an empty chunk, so the comma isn't lost right after a chunk was
        // written out.
        if (n > 0) chunk += ',';
        chunk += item(n);
        if (chunk.size() > (1u << 20)) {
            zip.write(chunk);
            chunk.clear();
        }
    }
    zip.write(chunk);
    zip.write(tail);
}

}  // namespace

bool write_duplicate_page_export(const std::filesystem::path& file, std::size_t copies) {
    std::string manifest = R"({"Name":"Copies","Pages":{"Pages":[)";
    // Each further copy adds only seven bytes, and they all name the one page manifest written
    // below.
    for (std::size_t i = 0; i < copies; ++i) manifest += i == 0 ? R"("home")" : R"(,"home")";
    manifest += "]}}";
    ZipWriter zip(file);
    zip.file("Copies.sdProfile/manifest.json", manifest);
    zip.file("Copies.sdProfile/Profiles/home/manifest.json",
             R"({"Name":"Home","Actions":{"0,0":{"UUID":"com.elgato.streamdeck.page.next"}}})");
    return zip.close();
}

bool write_note_flood_export(const std::filesystem::path& file, std::size_t pages, std::size_t page_bytes) {
    ZipWriter zip(file);
    zip.file("Flood.sdProfile/manifest.json", listing_manifest("Flood", pages));
    // Positions are single digits, so every entry is as long as the first.
    auto entry = [](std::size_t n) {
        // Item 7 gets "2,1"; item 15 starts again at "0,0", so a long page repeats its member
        // names.
        return "\"" + std::to_string(n % 5) + "," + std::to_string(n / 5 % 3) +
               R"(":{"UUID":"com.elgato.streamdeck.system.website","Settings":{"path":"example.com/flood"}})";
    };
    for (std::size_t p = 0; p < pages; ++p) {
        write_repeated(zip, "Flood.sdProfile/Profiles/p" + std::to_string(p) + "/manifest.json", page_bytes,
                       R"({"Name":"Page","Actions":{)", entry, "}}");
    }
    return zip.close();
}

bool write_tiny_value_export(const std::filesystem::path& file, std::size_t pages, std::size_t page_bytes) {
    ZipWriter zip(file);
    const std::string key = R"("0,0":{"UUID":"com.elgato.streamdeck.page.next"})";
    const std::string heavy_head = R"({"Name":"Heavy","Actions":{)" + key + R"(},"a":[)";
    // With its comma a zero takes 2 bytes and an empty array 3, so 1 MiB holds about 524,000 of
    // the one or 349,000 of the other.
    auto zero = [](std::size_t) { return std::string("0"); };
    auto empty_array = [](std::size_t) { return std::string("[]"); };
    zip.file("Tiny.sdProfile/manifest.json", listing_manifest("Tiny", pages));
    zip.file("Tiny.sdProfile/Profiles/p0/manifest.json", R"({"Name":"Fine","Actions":{)" + key + "}}");
    for (std::size_t p = 1; p < pages; ++p) {
        const std::string name = "Tiny.sdProfile/Profiles/p" + std::to_string(p) + "/manifest.json";
        if (p % 2) {
            write_repeated(zip, name, page_bytes, heavy_head, zero, "]}");
        } else {
            write_repeated(zip, name, page_bytes, heavy_head, empty_array, "]}");
        }
    }
    write_repeated(zip, "Bulky.sdProfile/manifest.json", page_bytes,
                   R"({"Name":"Bulky","Actions":{)" + key + R"(},"a":[)", empty_array, "]}");
    return zip.close();
}

}  // namespace corvanel::import::testing
