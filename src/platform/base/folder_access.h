#pragma once

// What the folder checks ask of the system beyond a file's mode: a user's name and primary
// group, a group's name and listed members, what a file's access list grants, and whether
// programs may run from a file system.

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

// A user as the user database gives it.
struct UserEntry {
    std::string name;
    gid_t group = 0;  // the primary group

    bool operator==(const UserEntry&) const = default;
};

// A group as the group database gives it. Directory services (sssd, LDAP, Active Directory)
// answer for a group by name and id but often list none of its members, and never say whose
// primary group it is: the members here are the most the group can hold, not who holds it.
struct GroupEntry {
    std::string name;
    std::vector<std::string> members;  // user names

    bool operator==(const GroupEntry&) const = default;
};

class FolderAccess {
public:
    virtual ~FolderAccess() = default;
    // The user `uid`; none when the database has no such user or doesn't answer.
    virtual std::optional<UserEntry> user(uid_t uid) const = 0;
    // The group `gid`; none when the database has no such group or doesn't answer.
    virtual std::optional<GroupEntry> group(gid_t gid) const = 0;
    // The bytes of the access list ("system.posix_acl_access") of the open file `fd`; empty
    // when it has none (or its file system keeps none); none when it can't be read.
    virtual std::optional<std::string> access_list(int fd) const = 0;
    // Whether programs may run from the file system that holds `path`; true when that can't
    // be told, so a program's own start then says what is wrong.
    virtual bool runs_programs(const std::filesystem::path& path) const = 0;
};

// The system's: one look-up by id in the user or group database through the C library (so
// through every source the system names, not only /etc/passwd and /etc/group; never a walk
// of all users or groups), the file's extended attribute and statvfs.
class LinuxFolderAccess final : public FolderAccess {
public:
    std::optional<UserEntry> user(uid_t uid) const override;
    std::optional<GroupEntry> group(gid_t gid) const override;
    std::optional<std::string> access_list(int fd) const override;
    bool runs_programs(const std::filesystem::path& path) const override;
};

// The one the folder checks use unless given another.
const FolderAccess& system_folder_access();

// For tests: users, groups, access lists and file systems as the test sets them; a user or
// group it wasn't given isn't there.
class FakeFolderAccess final : public FolderAccess {
public:
    std::optional<UserEntry> user(uid_t uid) const override;
    std::optional<GroupEntry> group(gid_t gid) const override;
    std::optional<std::string> access_list(int fd) const override;
    bool runs_programs(const std::filesystem::path& path) const override;

    void set_user(uid_t uid, UserEntry user);
    void set_group(gid_t gid, GroupEntry group);
    // The access list of the file or folder that stands at `path` now; none: it can't be read.
    void set_access_list(const std::filesystem::path& path, std::optional<std::string> bytes);
    // Programs may not run from `folder` and everything below it.
    void mount_without_programs(std::filesystem::path folder);

private:
    mutable std::mutex mutex_;
    std::map<uid_t, UserEntry> users_;
    std::map<gid_t, GroupEntry> groups_;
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
