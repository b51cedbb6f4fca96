/*
 * Answers the folder checks' questions about users, groups, access lists and file systems, once
 * from the system and once from tables a test fills in. The system's version keeps no state, and
 * system_folder_access hands out one shared object of it. The fake guards its tables with one
 * mutex, so a test may set them on one thread while another reads. Access lists travel as raw
 * bytes: access_list returns them, parse_access_list splits them into entries, and
 * access_list_bytes builds the same form for set_access_list.
 */
#include "platform/base/folder_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace corvanel::platform {

namespace {

constexpr std::uint32_t kAccessListVersion = 2;
constexpr std::size_t kEntrySize = 8;

// The caller checks that `at + size` lies within `bytes`, and `size` is at most 4. The bytes 0x34
// 0x12 give 0x34 | 0x12 << 8 = 0x1234. Without the cast to unsigned char, a byte of 0x80 or more
// could be sign-extended and set all the higher bits.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

void put_little_endian(std::string& out, std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Calls `lookup` with a buffer that grows while the C library says it is too small.
template <typename Lookup>
int with_buffer(long suggested, Lookup lookup) {
    // sysconf gives -1 when it has no suggestion, which must not become a huge size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        const int error = lookup(buffer);
        // Growth ends at 16 MiB: from 16384 bytes that is ten doublings. ERANGE is then returned
        // and the caller's result stays empty.
        if (error != ERANGE || buffer.size() >= (std::size_t{1} << 24)) return error;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::optional<UserEntry> LinuxFolderAccess::user(uid_t uid) const {
    std::optional<UserEntry> user;
    // The strings in `entry` point into `buffer`, so they are copied inside the lambda, before the
    // buffer is resized or freed. An unknown user gives error 0 with `found` null, hence both
    // tests.
    with_buffer(::sysconf(_SC_GETPW_R_SIZE_MAX), [&](std::vector<char>& buffer) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == 0 && found != nullptr && found->pw_name != nullptr)
            user = UserEntry{found->pw_name, found->pw_gid};
        return error;
    });
    return user;
}

std::optional<GroupEntry> LinuxFolderAccess::group(gid_t gid) const {
    std::optional<GroupEntry> group;
    with_buffer(::sysconf(_SC_GETGR_R_SIZE_MAX), [&](std::vector<char>& buffer) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error != 0 || found == nullptr || found->gr_name == nullptr) return error;
        group = GroupEntry{found->gr_name, {}};
        if (found->gr_mem != nullptr)
            for (char** member = found->gr_mem; *member != nullptr; ++member) group->members.emplace_back(*member);
        return error;
    });
    return group;
}

std::optional<std::string> LinuxFolderAccess::access_list(int fd) const {
    // No list, or a file system that keeps none: the mode says it all.
    const auto none = [](int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; };
    // Room for the version word and 31 entries (4 + 31 * 8 = 252), so a usual list takes one call.
    std::string bytes(256, '\0');
    for (;;) {
        const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        }
        if (errno != ERANGE) return none(errno) ? std::optional<std::string>(std::string()) : std::nullopt;
        // A null buffer of size 0 asks only for the length. The list can change before the next
        // read, so the loop tries again, and a list that has vanished meanwhile counts as none.
        const ssize_t needed = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
        if (needed == 0 || (needed < 0 && none(errno))) return std::string();
        if (needed < 0) return std::nullopt;
        bytes.assign(static_cast<std::size_t>(needed), '\0');
    }
}

bool LinuxFolderAccess::runs_programs(const std::filesystem::path& path) const {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return true;
    return (fs.f_flag & ST_NOEXEC) == 0;
}

const FolderAccess& system_folder_access() {
    // Never destroyed: files are written from threads that are never joined, also while the
    // process ends.
    static const auto& access = *new LinuxFolderAccess;
    return access;
}

std::optional<UserEntry> FakeFolderAccess::user(uid_t uid) const {
    std::lock_guard lock(mutex_);
    const auto found = users_.find(uid);
    return found == users_.end() ? std::nullopt : std::optional<UserEntry>(found->second);
}

std::optional<GroupEntry> FakeFolderAccess::group(gid_t gid) const {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(gid);
    return found == groups_.end() ? std::nullopt : std::optional<GroupEntry>(found->second);
}

std::optional<std::string> FakeFolderAccess::access_list(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Keyed by device and inode, so a list set by path is found through any descriptor of the same
    // file, whatever its name is now.
    const auto found = lists_.find({st.st_dev, st.st_ino});
    return found == lists_.end() ? std::string() : found->second;
}

bool FakeFolderAccess::runs_programs(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    const auto normal = path.lexically_normal();
    for (const auto& folder : no_programs_) {
        const auto rest = normal.lexically_relative(folder);
        // With `/opt/a` listed, `/opt/a/b` gives "b" and `/opt/a` itself gives ".", both inside;
        // `/opt/ab` gives "../ab", outside.
        if (!rest.empty() && *rest.begin() != "..") return false;
    }
    return true;
}

void FakeFolderAccess::set_user(uid_t uid, UserEntry user) {
    std::lock_guard lock(mutex_);
    users_[uid] = std::move(user);
}

void FakeFolderAccess::set_group(gid_t gid, GroupEntry group) {
    std::lock_guard lock(mutex_);
    groups_[gid] = std::move(group);
}

void FakeFolderAccess::set_access_list(const std::filesystem::path& path, std::optional<std::string> bytes) {
    struct stat st {};
    // lstat doesn't follow a link, so the list is recorded for the link itself. Nothing is
    // recorded when the path is missing.
    if (::lstat(path.c_str(), &st) != 0) return;
    std::lock_guard lock(mutex_);
    lists_[{st.st_dev, st.st_ino}] = std::move(bytes);
}

void FakeFolderAccess::mount_without_programs(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    no_programs_.push_back(folder.lexically_normal());
}

std::optional<std::vector<AccessEntry>> parse_access_list(std::string_view bytes) {
    // 20 bytes hold two entries (4 + 2 * 8); 21 are refused. Four bytes alone are a valid list
    // without entries, but an empty string gives none, so callers handle a file without a list
    // before parsing.
    if (bytes.size() < 4 || (bytes.size() - 4) % kEntrySize != 0) return std::nullopt;
    if (little_endian(bytes, 0, 4) != kAccessListVersion) return std::nullopt;
    std::vector<AccessEntry> entries;
    for (std::size_t at = 4; at < bytes.size(); at += kEntrySize) {
        AccessEntry entry;
        // An unnamed tag is kept as its number, not refused.
        entry.tag = static_cast<AccessEntry::Tag>(little_endian(bytes, at, 2));
        entry.permissions = static_cast<std::uint16_t>(little_endian(bytes, at + 2, 2));
        entry.id = little_endian(bytes, at + 4, 4);
        entries.push_back(entry);
    }
    return entries;
}

// Entries keep their order. A `user` entry with permissions 6 and id 1000 becomes 02 00 06 00 e8
// 03 00 00.
std::string access_list_bytes(const std::vector<AccessEntry>& entries) {
    std::string bytes;
    put_little_endian(bytes, kAccessListVersion, 4);
    for (const auto& entry : entries) {
        put_little_endian(bytes, static_cast<std::uint16_t>(entry.tag), 2);
        put_little_endian(bytes, entry.permissions, 2);
        put_little_endian(bytes, entry.id, 4);
    }
    return bytes;
}

}  // namespace corvanel::platform
