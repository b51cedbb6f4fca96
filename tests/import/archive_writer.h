#pragma once

// Archives made by the tests with libarchive's writer: zip or tar files holding the
// entries a test lists, links and special entries included.

#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::import::testing {

struct ArchiveEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, CharDevice };
    std::string name;
    std::string data;  // a file's bytes, or where a link points
    Kind kind = Kind::File;
};

enum class ArchiveFormat { Zip, Tar };

void write_archive(const std::filesystem::path& file, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries);

}  // namespace corvanel::import::testing
