#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/thread_hook.h"

#include "platform/base/folder_access.h"

namespace corvanel::platform {

// Owns one file descriptor and closes it when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A copy of descriptor `fd`, closed on exec, for a caller that must own one (an event loop
// that closes the descriptor it is given); empty when it can't be made.
UniqueFd duplicate_fd(int fd);

// Whether `fd` polls ready for reading now, without waiting: input, end of file, a hang-up
// or an error is there.
bool readable_now(int fd);

// The system's text for an error number, such as "Permission denied".
std::string os_error_text(int error_number);

// Writes all of `bytes` to `fd`, going on after interrupted and partial writes. Gives
// the system's error text when a write fails.
tl::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Appends `bytes` to `file`, creating it when it is missing. The file is opened,
// written and closed within the call; a link in its place is not followed, and anything
// but a plain file there (a FIFO, a device) is refused without waiting on it. The file is
// its user's alone (mode 0600) whatever the umask, also one an earlier run left more open.
// Gives the system's error text on failure.
tl::expected<void, std::string> append_to_file(const std::filesystem::path& file, std::string_view bytes);

// Gives the plain file `file` mode 0600 when it has another (one left open to others under
// a loose umask); a link in its place is not followed, and anything but a plain file is
// left alone. Gives the system's error text on failure.
tl::expected<void, std::string> close_own_file(const std::filesystem::path& file);

// Opens `file` for appending, emptied first and made with mode 0600 when missing, and keeps
// it open for the caller; a link in its place is not followed. Gives the system's error
// text on failure.
tl::expected<UniqueFd, std::string> open_fresh_for_append(const std::filesystem::path& file);

// Why a folder of the program's own can't be used: it couldn't be made (the system's text),
// or someone else could change what it holds (a sentence saying so).
struct FolderError {
    enum class Kind { couldnt_make, unsafe };
    Kind kind = Kind::couldnt_make;
    std::string text;
};

// Makes `folder` with its missing parents and makes sure only this user can change what it
// holds. The path is walked from the root one part at a time, each part looked at before
// anything is made in it. Every folder on the way must belong to this user or to root and be
// closed to other users' writes, unless it is sticky (as /tmp is), where no one can move
// another's entries; a link on the way is followed only when it belongs to this user or to
// root and lies in a folder no one else can add to. Missing folders on the way are made with
// mode 0755. The last `own_parts` parts are the program's own (such as "Corvanel" and
// "logs"): each must be a folder, not a link, that belongs to this user and, when it was
// there already, that no one else could add to; it is given mode 0700.
// Group write counts as another user's unless the group is this user's private group (the
// user's primary group, bearing the user's name and listing no other member; `access` tells)
// and no access list lets another user or group write: a private group stays closed whatever
// the umask, and any other group, whose members can't all be known, is open.
tl::expected<void, FolderError> make_own_folder(const std::filesystem::path& folder, std::size_t own_parts,
                                                const FolderAccess& access = system_folder_access());

// Makes `folder` with its missing parents, its last part the program's own, as
// make_own_folder does. Gives the system's error text, or the sentence saying why the
// folder isn't safe, on failure.
tl::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// Makes `folder`, a folder the program keeps its own files in (the profiles, the theme packs,
// the counters), with its missing parents. Each folder made here gets mode 0700, set on it
// rather than left to the umask, and is never open wider on the way; `folder` itself, when
// it is there already as a folder of this user's (not a link), is given mode 0700 too. A
// link in its place is left as the user made it. Gives the system's error text on failure.
tl::expected<void, std::string> make_store_folder(const std::filesystem::path& folder);

// Makes the new folder `folder` in an existing folder, mode 0700 as make_store_folder makes
// one. Gives false when something already stands there, the system's error text on failure.
tl::expected<bool, std::string> make_new_store_folder(const std::filesystem::path& folder);

// Gives every folder inside `root` that belongs to this user mode 0700, going into folders
// but never through a link. Start-up runs it over the data folder once that is checked, so
// that folders an earlier version made under a loose umask are closed: a descriptor someone
// kept to one of them writes nothing more. Only folders are opened, each once; the listing's
// entry types tell them apart. Blocks as long as any folder in `root` does (a mount that
// stopped answering): start-up runs it on a thread of its own. Failures are passed over.
void close_store_folders(const std::filesystem::path& root);

// The temporary sibling a file is saved through: "settings.json" -> "settings.json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that it is never seen half written: the bytes go to
// the temporary sibling (never through a link in its place), which is flushed to disk and
// then renamed over the target. The target's folder must exist. On failure gives "Couldn't
// save {target}: {system error}"; the target is then as it was, and the temporary file this
// save made is gone again (something in its place that it couldn't open is left alone).
//
// `before_replace`, when given, runs after the temporary file is flushed and before the
// rename; an error it returns ends the save there as a failed rename would. Tests use it
// to stand for a program that dies at that moment.
using BeforeReplace = std::function<tl::expected<void, std::string>()>;
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      const BeforeReplace& before_replace = {});

// Tells whoever hears writes on the calling thread (HearWrites) that a write there got on.
// write_file_atomically tells it when its temporary file's bytes are written, when they are
// flushed to disk and when the file is in place; work of several files may tell it between
// them. Nobody hearing: nothing happens.
void write_got_on();

// While one lives, its call is made on the calling thread each time a write there gets on
// (write_got_on). The file writer hears its own thread, so that a job of many files counts as
// getting on while its files keep coming. The one made last on a thread hears until it goes.
class HearWrites : public base::ThreadHook<HearWrites> {
public:
    using ThreadHook::ThreadHook;
    // This thread's innermost.
    static ThreadHook*& slot();
};

// For tests: while one lives, the disk under write_file_atomically fails as a full or
// broken one does. A temporary file takes `space` bytes, and the write that would go past
// them fails with ENOSPC ("No space left on device"); with `sync_error` not 0, its flush
// fails with that error. One at a time.
struct DiskFault {
    std::size_t space = SIZE_MAX;
    int sync_error = 0;
};
class ScopedDiskFault {
public:
    explicit ScopedDiskFault(DiskFault fault);
    ~ScopedDiskFault();
    ScopedDiskFault(const ScopedDiskFault&) = delete;
    ScopedDiskFault& operator=(const ScopedDiskFault&) = delete;
};

// A file the program reads back itself: the most bytes its reader takes, which is the
// reader's own constant, and what the sentence refusing a larger save names ("The profile
// Work", or the file's path).
struct ReadBack {
    std::uint64_t max_bytes = 0;
    std::string named;
};

// write_file_atomically for a file the program reads back. Bytes its reader would refuse
// (more than `read_back.max_bytes`) are not saved: "{named} is too large to save", and no
// file is touched, so whatever is saved loads again after a restart. Every writer of such a
// file goes through here with its reader's bound.
tl::expected<void, std::string> save_file_to_read_back(const std::filesystem::path& target,
                                                       std::string_view bytes, const ReadBack& read_back,
                                                       const BeforeReplace& before_replace = {});

// Puts /dev/null on each of the standard descriptors 0, 1 and 2 that isn't open, so that
// nothing this process opens later (a pipe, a socket) lands there and is taken for a
// standard stream, written to by a library's warnings or handed to a child as one.
void open_missing_standard_streams();

}  // namespace corvanel::platform
