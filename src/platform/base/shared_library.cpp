/*
 * Opens a library with its undefined functions bound up front, so an unresolved one fails the load
 * and not a later call; lookups go through the kept handle.
 */
#include "platform/base/shared_library.h"

#include <dlfcn.h>

#include <system_error>

namespace corvanel::platform {

std::optional<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    return LoadedLibrary(handle);
}

void* LoadedLibrary::find(const char* name) const {
    return ::dlsym(handle_, name);
}

}  // namespace corvanel::platform
