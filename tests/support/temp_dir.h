#pragma once

#include <filesystem>
#include <string_view>

namespace corvanel::testing {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "corvanel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `file`, creating its parent folders.
void write_file(const std::filesystem::path& file, std::string_view bytes);
// The whole content of `file`; fails the current test when it can't be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace corvanel::testing
