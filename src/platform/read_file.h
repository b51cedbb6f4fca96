#pragma once

// Reading a whole file that the program did not write itself (pictures, fonts): only a
// regular file is read, and only when it is not larger than the caller's cap.

#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

tl::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes);

}  // namespace corvanel::platform
