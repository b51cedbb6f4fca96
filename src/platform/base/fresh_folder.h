#pragma once

// A fresh folder that only this user can enter, and a new file in it: where a downloaded
// program is put before it is started.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <tl/expected.hpp>

#include "platform/base/environment.h"
#include "platform/base/files.h"
#include "platform/base/folder_access.h"

namespace corvanel::platform {

// Makes a new folder inside `parent`, named `prefix` and six random characters, with mode
// 0700. Gives the system's error text on failure.
tl::expected<std::filesystem::path, std::string> make_fresh_private_folder(
    const std::filesystem::path& parent, std::string_view prefix);

// Writes `bytes` into the new file `file` with `mode` and flushes it to disk. Refuses when
// anything already stands at that path (a link included). Gives the system's error text.
tl::expected<void, std::string> write_new_file(const std::filesystem::path& file, std::string_view bytes,
                                               mode_t mode);

// Makes the new file `file` with mode 0600 and gives it open for reading and writing.
// Refuses when anything already stands at that path (a link included). Gives the system's
// error text.
tl::expected<UniqueFd, std::string> make_private_file(const std::filesystem::path& file);

// A file and the folder it is in, open together.
struct FileInFolder {
    UniqueFd folder;
    UniqueFd file;
};

// Why open_private_file gave no file: it or its folder couldn't be opened (the system's
// text), or someone else could have changed them.
struct PrivateFileError {
    enum class Kind { couldnt_open, not_private };
    Kind kind = Kind::couldnt_open;
    std::string text;  // the system's error text; empty for not_private
};

// Opens `folder` and the file `name` (a plain name) in it for reading, neither through a
// link, and checks them through their descriptors: the folder must be this user's and closed
// to everyone else, the file this user's and writable by no one else. What the descriptors
// lead to is then what was checked, whatever stands at those paths later.
tl::expected<FileInFolder, PrivateFileError> open_private_file(const std::filesystem::path& folder,
                                                               const std::filesystem::path& name);

// Gives the open file `fd` mode 0700: its owner's alone, to read, write and run. Gives the
// system's error text.
tl::expected<void, std::string> make_executable_for_owner(int fd);

// What a temporary folder is for: files, or a program to start from it, which needs a file
// system that lets programs run.
enum class TemporaryUse { files, programs };

// A fresh folder "{prefix}XXXXXX" (mode 0700) under `parent`, made with its missing
// parents. `parent` must pass the checks of make_own_folder's folders on the way (no other
// user can move its entries) and, for programs, lie on a file system that lets programs run
// ("The folder {parent} is mounted so that no program may run from it" otherwise). The
// folder is removed with everything in it when the object goes away, or when the program
// ends through std::quick_exit while it still stands.
class PrivateTempFolder {
public:
    static tl::expected<PrivateTempFolder, std::string> make(
        const std::filesystem::path& parent, std::string_view prefix, TemporaryUse use = TemporaryUse::files,
        const FolderAccess& access = system_folder_access());
    PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateTempFolder& operator=(PrivateTempFolder&&) = delete;
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
    ~PrivateTempFolder();

    const std::filesystem::path& path() const { return path_; }
    // Leaves the folder where it is when the object goes away or the program ends.
    void keep();

private:
    explicit PrivateTempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Removes every private temporary folder that still stands, and makes no more: what
// std::quick_exit runs once a folder was made.
void remove_private_temp_folders();

// The folder for temporary files: the first of $TMPDIR, /tmp, $XDG_RUNTIME_DIR and the
// user's cache folder ($XDG_CACHE_HOME, else ~/.cache) that is an absolute path, passes
// make_own_folder's checks of the folders on the way (made when missing), this user can
// write in and, for programs, lies on a file system that lets programs run. When none does:
// the first that only fails the last, else $TMPDIR (else /tmp); PrivateTempFolder::make then
// refuses it with the reason.
std::filesystem::path temporary_files_folder(const Environment& env, TemporaryUse use = TemporaryUse::files,
                                             const FolderAccess& access = system_folder_access());

}  // namespace corvanel::platform
