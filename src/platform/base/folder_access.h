#pragma once

// What the folder checks ask of the system beyond a file's mode: who belongs to a group,
// what a file's access list grants, and whether programs may run from a file system.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::platform {

// A user id standing for a member the group database names but no user has.
inline constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

class FolderAccess {
public:
    virtual ~FolderAccess() = default;
    // The users of group `gid`: those the group database lists as its members (a name no
    // user has as kUnknownUser) and those whose own group it is. A group database that fails
    // to answer adds kUnknownUser too: who else is in the group can't be told.
    virtual std::vector<uid_t> users_in_group(gid_t gid) const = 0;
    // The bytes of the access list ("system.posix_acl_access") of the open file `fd`; empty
    // when it has none (or its file system keeps none); none when it can't be read.
    virtual std::optional<std::string> access_list(int fd) const = 0;
    // Whether programs may run from the file system that holds `path`; true when that can't
    // be told, so a program's own start then says what is wrong.
    virtual bool runs_programs(const std::filesystem::path& path) const = 0;
};

// The system's: the group and user databases through the C library (so through every
// source the system names, not only /etc/group and /etc/passwd), the file's extended
// attribute and statvfs.
class LinuxFolderAccess final : public FolderAccess {
public:
    std::vector<uid_t> users_in_group(gid_t gid) const override;
    std::optional<std::string> access_list(int fd) const override;
    bool runs_programs(const std::filesystem::path& path) const override;
};

// The one the folder checks use unless given another.
const FolderAccess& system_folder_access();

// For tests: groups, access lists and file systems as the test sets them.
class FakeFolderAccess final : public FolderAccess {
public:
    std::vector<uid_t> users_in_group(gid_t gid) const override;
    std::optional<std::string> access_list(int fd) const override;
    bool runs_programs(const std::filesystem::path& path) const override;

    void set_group(gid_t gid, std::vector<uid_t> users);
    // The access list of the file or folder that stands at `path` now; none: it can't be read.
    void set_access_list(const std::filesystem::path& path, std::optional<std::string> bytes);
    // Programs may not run from `folder` and everything below it.
    void mount_without_programs(std::filesystem::path folder);

private:
    mutable std::mutex mutex_;
    std::map<gid_t, std::vector<uid_t>> groups_;
    std::map<std::pair<dev_t, ino_t>, std::optional<std::string>> lists_;
    std::vector<std::filesystem::path> no_programs_;
};

// One entry of an access list.
struct AccessEntry {
    enum class Tag : std::uint16_t {
        owner = 0x01,
        user = 0x02,
        owning_group = 0x04,
        group = 0x08,
        mask = 0x10,
        others = 0x20,
    };
    static constexpr std::uint16_t kWrite = 0x02;
    Tag tag = Tag::owner;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;  // the user or group of a `user` or `group` entry
};

// The entries of an access list in the system's form: a version word (2), then eight bytes
// an entry (tag, permissions, id; little-endian). None when the bytes aren't such a list.
std::optional<std::vector<AccessEntry>> parse_access_list(std::string_view bytes);

// The bytes of an access list of `entries`: what tests put on a file.
std::string access_list_bytes(const std::vector<AccessEntry>& entries);

}  // namespace corvanel::platform
