#pragma once

// A shared library of another program's, loaded at run time.

#include <filesystem>
#include <optional>

namespace corvanel::platform {

// A library loaded for the rest of the process's life: it is never unloaded, so what was
// found in it stays callable.
class LoadedLibrary {
public:
    // Loads `path`, which must be an absolute path to a regular file, so the loader never
    // searches for it; none otherwise, or when the loader refuses it.
    static std::optional<LoadedLibrary> load(const std::filesystem::path& path);

    // The address of the library's symbol `name`; null when it has none.
    void* find(const char* name) const;

private:
    explicit LoadedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace corvanel::platform
