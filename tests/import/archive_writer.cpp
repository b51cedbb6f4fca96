/*
 * Builds an archive on disk by handing each listed entry to libarchive in list order: first a
 * header made from its name and kind, then the bytes if it is a file that has some. Names and link
 * targets are passed on unchecked, so a test can store "../x" or a link to "/etc". Failures are
 * gtest assertions, which end the function early and leave the caller to carry on.
 */
#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

namespace corvanel::import::testing {

void write_archive(const std::filesystem::path& file, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries) {
    // The deleter frees the writer on the early returns of the assertions below too.
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    if (format == ArchiveFormat::Zip) {
        archive_write_set_format_zip(writer.get());
    } else {
        archive_write_set_format_pax_restricted(writer.get());
    }
    ASSERT_EQ(archive_write_open_filename(writer.get(), file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), 0644);
        using Kind = ArchiveEntry::Kind;
        switch (e.kind) {
            case Kind::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The size goes into the header, so it must be set before the header is written
                // and match the bytes that follow.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
                break;
            case Kind::Folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                archive_entry_set_perm(entry.get(), 0755);
                break;
            case Kind::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.data.c_str());
                break;
            case Kind::Hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // A hard link is a regular file entry that carries a target instead of a size and
                // contents.
                archive_entry_set_hardlink(entry.get(), e.data.c_str());
                break;
            case Kind::CharDevice:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdev(entry.get(), makedev(1, 3));
                break;
        }
        ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK)
            << e.name << ": " << archive_error_string(writer.get());
        // For links, data is the target and already sits in the header, so writing it here as well
        // would give them a body.
        if (e.kind == Kind::File && !e.data.empty()) {
            ASSERT_EQ(archive_write_data(writer.get(), e.data.data(), e.data.size()),
                      static_cast<la_ssize_t>(e.data.size()));
        }
    }
    // Closed explicitly because finishing the archive can still fail, and the deleter would drop
    // that result.
    ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

}  // namespace corvanel::import::testing
