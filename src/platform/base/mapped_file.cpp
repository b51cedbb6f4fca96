/*
 * Maps a whole regular file for reading and unmaps it in the destructor. map checks the descriptor
 * and its size first; the object it returns owns the mapping, and a move hands that on.
 */
#include "platform/base/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/base/files.h"

namespace corvanel::platform {

tl::expected<MappedFile, MapError> MappedFile::map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tl::unexpected(MapError{MapError::Kind::failed, os_error_text(errno)});
    if (!S_ISREG(st.st_mode))
        return tl::unexpected(MapError{MapError::Kind::not_a_file, "Not a regular file"});
    const auto size = static_cast<std::size_t>(st.st_size);
    // An empty file can't be mapped, and has no bytes to show.
    if (size == 0) return MappedFile(nullptr, 0);
    // The length is the size fstat gave, so bytes appended later aren't in view.
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return tl::unexpected(MapError{MapError::Kind::failed, os_error_text(errno)});
    return MappedFile(at, size);
}

// The source is left null, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
    if (at_ != nullptr) ::munmap(at_, size_);
}

}  // namespace corvanel::platform
