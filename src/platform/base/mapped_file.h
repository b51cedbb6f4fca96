#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvanel::platform {

// Why a file couldn't be mapped: it isn't a regular file, or the system refused (its text).
struct MapError {
    enum class Kind { not_a_file, failed };
    Kind kind = Kind::failed;
    std::string text;
};

// The bytes of a regular file, mapped read-only from an open descriptor, so that a file of
// hundreds of megabytes costs no memory. The mapping ends when the object goes away; the
// descriptor stays the caller's.
class MappedFile {
public:
    // Maps all of the file open at `fd`; anything but a regular file is refused.
    static tl::expected<MappedFile, MapError> map(int fd);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(at_), size_}; }

private:
    MappedFile(void* at, std::size_t size) : at_(at), size_(size) {}
    void* at_ = nullptr;  // none for an empty file
    std::size_t size_ = 0;
};

}  // namespace corvanel::platform
