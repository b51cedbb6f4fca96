/*
 * Streams a zip or tar file entry by entry into a folder, writing data as it is decoded. Each
 * header passes the entry count, link, type, name and depth checks before anything is created for
 * it, and the bytes are counted again while they are written. The checks turn the first problem
 * into an ArchiveError, which ends the run without undoing earlier entries. The input descriptor,
 * the reader and each output file are held by owning objects, so an early return releases them.
 */
#include "platform/archive/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/base/files.h"

namespace corvanel::platform {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;

// The bare unexpected converts to an expected of whatever value type the caller returns, so
// entry_parts and unpack_archive can share it.
tl::unexpected<ArchiveError> refuse(ArchiveRefusal refusal, std::string detail) {
    return tl::unexpected(ArchiveError{refusal, std::move(detail)});
}

// The parts of an entry's name, or the refusal: absolute names and drives, "..", and
// parts or names longer than the limits. "." and empty parts are dropped.
tl::expected<std::vector<std::string>, ArchiveError> entry_parts(std::string_view name,
                                                                 const ArchiveLimits& limits) {
    if (name.size() > limits.max_path_bytes) return refuse(ArchiveRefusal::TooLarge, "name too long");
    // Both slashes count as separators, whatever the archive's origin. The second test catches
    // drives: "C:x" is refused although it has no slash.
    if (name.starts_with('/') || name.starts_with('\\') || (name.size() >= 2 && name[1] == ':'))
        return refuse(ArchiveRefusal::Escapes, fmt::format("absolute name {}", name));
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound is inclusive so that the last part is handled too. "a//./b" gives "a", "", "." and
    // "b", of which "a" and "b" are kept. For "a/" the last round starts at the end and finds an
    // empty part, then start passes the size and the loop stops.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return refuse(ArchiveRefusal::Escapes, fmt::format("name with .. {}", name));
        if (part.size() > limits.max_name_bytes) return refuse(ArchiveRefusal::TooLarge, "name too long");
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

tl::expected<void, ArchiveError> make_folders(const fs::path& folder) {
    if (auto made = make_store_folder(folder); !made)
        return refuse(ArchiveRefusal::Unreadable,
                      fmt::format("can't make {}: {}", folder.string(), made.error()));
    return {};
}

}  // namespace

tl::expected<void, ArchiveError> unpack_archive(const fs::path& archive_file, const fs::path& into,
                                                const ArchiveLimits& limits) {
    // Only a regular file is read: a pipe or a device picked by mistake would block the
    // run (and every import after it) or never end. Opened without blocking so that a
    // pipe without a writer can't hold the open itself.
    UniqueFd input(::open(archive_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!input) return refuse(ArchiveRefusal::Unreadable, os_error_text(errno));
    struct stat info {};
    if (::fstat(input.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(ArchiveRefusal::Unreadable, "not a regular file");
    // Non-blocking mode was needed just for the open; the check above has shown a regular file, so
    // reading goes on in the ordinary mode.
    if (const int flags = ::fcntl(input.get(), F_GETFL); flags >= 0)
        ::fcntl(input.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Declared after `input`, so the reader is freed before the descriptor is closed.
    ReadArchive reader(archive_read_new());
    if (!reader) return refuse(ArchiveRefusal::Unreadable, "out of memory");
    // Zip and tar only, without outside filter programs; formats that can name files
    // elsewhere on the disk (mtree) are never read.
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_tar(reader.get());
    // With no decompression filter, a tar wrapped in gzip isn't recognised and ends as Unreadable.
    // Compression inside a zip belongs to that format and still works.
    archive_read_support_filter_none(reader.get());
    if (archive_read_open_fd(reader.get(), input.get(), 64 * 1024) != ARCHIVE_OK) {
        return refuse(ArchiveRefusal::Unreadable,
                      archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "");
    }
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_WARN and milder results still deliver a usable header, so they pass; the codes
        // below it mean that this entry or the whole archive can't be read.
        if (status < ARCHIVE_WARN) {
            const char* why = archive_error_string(reader.get());
            return refuse(ArchiveRefusal::Unreadable, why ? why : "broken archive");
        }
        if (++entries > limits.max_entries) return refuse(ArchiveRefusal::TooLarge, "too many entries");
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr) return refuse(ArchiveRefusal::Unreadable, "entry without a name");
        // Tested before the type, since a hard link in a tar can carry the type of a regular file.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
            return refuse(ArchiveRefusal::Escapes, fmt::format("link {}", name));
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR)
            return refuse(ArchiveRefusal::Escapes, fmt::format("special entry {}", name));
        auto parts = entry_parts(name, limits);
        if (!parts) return tl::unexpected(parts.error());
        // Counts folders, not the file's own name: the file "a/b/c.txt" has depth 2, and so has
        // the folder "a/b". The empty test keeps 0 - 1 from wrapping to a huge unsigned number.
        const std::uint64_t depth = parts->size() - (type == AE_IFREG && !parts->empty() ? 1 : 0);
        if (depth > limits.max_depth)
            return refuse(ArchiveRefusal::Escapes, fmt::format("nested too deep {}", name));
        // Names such as "./" stand for the target folder itself, which already exists.
        if (parts->empty()) continue;
        fs::path target = into;
        for (const auto& part : *parts) target /= part;
        if (type == AE_IFDIR) {
            if (auto made = make_folders(target); !made) return made;
            continue;
        }
        // Refuses early by the declared size, before a file is created. The size may be absent, so
        // the read loop counts the real bytes as well.
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_entry_bytes)
            return refuse(ArchiveRefusal::TooLarge, fmt::format("entry too large {}", name));
        // An archive may list a file without listing its folders first.
        if (auto made = make_folders(target.parent_path()); !made) return made;
        // The mode stored in the archive is ignored; files are readable and writable by the owner
        // at most. O_TRUNC lets a later entry of the same name replace the earlier one, and
        // O_NOFOLLOW makes the open fail if the last part is a symbolic link.
        UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return refuse(ArchiveRefusal::Unreadable,
                          fmt::format("can't write {}: {}", name, os_error_text(errno)));
        std::uint64_t size = 0;
        for (;;) {
            const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (got == 0) break;
            if (got < 0) {
                const char* why = archive_error_string(reader.get());
                return refuse(ArchiveRefusal::Unreadable, why ? why : "broken entry");
            }
            // Both sums are checked before the write, so a block that crosses a limit never
            // reaches the disk. `total` runs on across entries, while `size` starts at zero for
            // each file.
            size += static_cast<std::uint64_t>(got);
            total += static_cast<std::uint64_t>(got);
            if (size > limits.max_entry_bytes)
                return refuse(ArchiveRefusal::TooLarge, fmt::format("entry too large {}", name));
            if (total > limits.max_total_bytes) return refuse(ArchiveRefusal::TooLarge, "archive too large");
            if (auto w = write_all(fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                !w)
                return refuse(ArchiveRefusal::Unreadable, fmt::format("can't write {}: {}", name, w.error()));
        }
    }
    return {};
}

}  // namespace corvanel::platform
