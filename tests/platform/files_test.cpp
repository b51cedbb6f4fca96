#include "platform/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>
#include <optional>
#include <string>

#include "other_user.h"
#include "platform/base/environment.h"
#include "platform/base/folder_access.h"
#include "platform/base/fresh_folder.h"
#include "platform/base/mapped_file.h"
#include "platform/base/read_file.h"
#include "temp_dir.h"

namespace corvanel::platform {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::TempDir;
using corvanel::testing::write_file;

TEST(AppendToFile, CreatesThenAppends) {
    TempDir dir;
    ASSERT_TRUE(append_to_file(dir / "a.log", "one\n"));
    ASSERT_TRUE(append_to_file(dir / "a.log", "two\n"));
    EXPECT_EQ(read_file(dir / "a.log"), "one\ntwo\n");
    auto missing = append_to_file(dir / "no" / "a.log", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// A FIFO in the file's place, with nobody reading or with a reader that never reads, is
// refused at once: the open doesn't wait for a reader, nor a write for room.
TEST(AppendToFile, RefusesAFifoWithoutWaitingOnIt) {
    TempDir dir;
    const auto fifo = dir / "a.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(append_to_file(fifo, "nobody reads\n"));
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const auto refused = append_to_file(fifo, "read by nobody\n");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("isn't a plain file"), std::string::npos) << refused.error();
    char byte = 0;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the line went into the FIFO";
}

// A process started with its standard streams closed gets /dev/null there, so the next
// descriptor it opens doesn't become one of them; open ones are left as they are.
TEST(OpenMissingStandardStreams, FillsOnlyTheClosedOnes) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int kept = ::dup(0);
        ::close(1);
        ::close(2);
        open_missing_standard_streams();
        struct stat null_file {};
        struct stat out {};
        struct stat err {};
        int pipe_ends[2];
        const bool ok = ::stat("/dev/null", &null_file) == 0 && ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 &&
                        out.st_rdev == null_file.st_rdev && err.st_rdev == null_file.st_rdev &&
                        (::fcntl(1, F_GETFL) & O_ACCMODE) == O_WRONLY && ::pipe(pipe_ends) == 0 &&
                        pipe_ends[0] > 2 && pipe_ends[1] > 2 && ::fcntl(kept, F_GETFD) >= 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WriteFileAtomically, ReplacesTheTargetThroughItsTemporarySibling) {
    TempDir dir;
    write_file(dir / "settings.json", "old");
    ASSERT_TRUE(write_file_atomically(dir / "settings.json", "new text"));
    EXPECT_EQ(read_file(dir / "settings.json"), "new text");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
    EXPECT_EQ(temporary_sibling("/x/Work.json"), std::filesystem::path("/x/Work.json.tmp"));
}

// A save tells whoever hears its thread as it gets on: the bytes written, flushed, in place.
// Other threads, and this one once it no longer hears, are told nothing.
TEST(WriteFileAtomically, TellsWhoHearsItsThreadAsItGetsOn) {
    TempDir dir;
    int heard = 0;
    {
        const HearWrites hear([&] { ++heard; });
        ASSERT_TRUE(write_file_atomically(dir / "a.json", "a"));
        EXPECT_EQ(heard, 3);
        std::thread([&] { ASSERT_TRUE(write_file_atomically(dir / "b.json", "b")); }).join();
        EXPECT_EQ(heard, 3);
        write_got_on();
        EXPECT_EQ(heard, 4);
    }
    ASSERT_TRUE(write_file_atomically(dir / "a.json", "again"));
    EXPECT_EQ(heard, 4);
}

TEST(WriteFileAtomically, FailureNamesTheTargetAndKeepsIt) {
    TempDir dir;
    auto missing_folder = write_file_atomically(dir / "gone" / "settings.json", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(),
              "Couldn't save " + (dir / "gone" / "settings.json").string() + ": No such file or directory");

}

// A save that fails at any step leaves the target as it was and takes its temporary file
// with it, also one an earlier run left there.
TEST(WriteFileAtomically, AFailedSaveLeavesNoTemporaryFile) {
    const std::string text(1000, 'n');
    const auto refused = [](const char* why) {
        return [why]() -> tl::expected<void, std::string> { return tl::unexpected(std::string(why)); };
    };
    struct Case {
        const char* what;
        DiskFault disk;
        BeforeReplace before_replace;
        bool folder_in_place;  // the target is a folder with a file in it, so the rename fails
        std::string error;     // after "Couldn't save {target}: "; empty for any
    };
    const Case cases[] = {
        {"disk full", {.space = 300}, {}, false, "No space left on device"},
        {"disk full at once", {.space = 0}, {}, false, "No space left on device"},
        {"flush fails", {.sync_error = EIO}, {}, false, "Input/output error"},
        {"refused before the rename", {}, refused("changed meanwhile"), false, "changed meanwhile"},
        {"rename fails", {}, {}, true, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto target = dir / "settings.json";
        if (c.folder_in_place)
            write_file(target / "inside", "old");
        else
            write_file(target, "old");
        write_file(dir / "settings.json.tmp", "left over");
        tl::expected<void, std::string> saved;
        {
            ScopedDiskFault disk(c.disk);
            saved = write_file_atomically(target, text, c.before_replace);
        }
        ASSERT_FALSE(saved) << c.what;
        const std::string named = "Couldn't save " + target.string() + ": ";
        EXPECT_EQ(saved.error().substr(0, named.size()), named) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(saved.error().substr(named.size()), c.error) << c.what;
        }
        EXPECT_EQ(read_file(c.folder_in_place ? target / "inside" : target), "old") << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp")) << c.what;
    }
}

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string refused(const fs::path& folder, std::string_view why) {
    return "The folder " + folder.string() + " " + std::string(why) + ", so Corvanel won't keep its files there";
}

// The cases another user could use to plant links where the program writes: they are
// refused with a sentence; a folder of this user's own is made private. Every case here is
// made with modes and links alone, so any user can run them.
TEST(MakeOwnFolder, UsesOnlyFoldersNoOtherUserCanChange) {
    TempDir dir;
    // A sticky folder anyone can write, holding "state": a link to a folder of the victim's.
    const auto sticky_with_link = [&](const char* folder) {
        fs::create_directories(dir / folder);
        fs::permissions(dir / folder, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(dir / "victim-state");
        fs::create_directory_symlink(dir / "victim-state", dir / folder / "state");
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        fs::path folder;
        std::size_t own_parts;
        std::string error;  // empty: made
    };
    const Case cases[] = {
        {"missing", [] {}, dir / "new" / "Corvanel" / "logs", 2, ""},
        {"ours, readable by others",
         [&] {
             fs::create_directories(dir / "readable" / "Corvanel");
             fs::permissions(dir / "readable" / "Corvanel", fs::perms::owner_all | fs::perms::group_read |
                                                                fs::perms::group_exec | fs::perms::others_read |
                                                                fs::perms::others_exec);
         },
         dir / "readable" / "Corvanel", 1, ""},
        // Anyone could have put anything in it: it isn't quietly made private and used.
        {"ours, open to others",
         [&] {
             fs::create_directories(dir / "open" / "Corvanel");
             fs::permissions(dir / "open" / "Corvanel", fs::perms::all);
         },
         dir / "open" / "Corvanel", 1, refused(dir / "open" / "Corvanel", "can be changed by another user")},
        {"ours, sticky and open to others",
         [&] {
             fs::create_directories(dir / "open-sticky" / "Corvanel");
             fs::permissions(dir / "open-sticky" / "Corvanel", fs::perms::all | fs::perms::sticky_bit);
         },
         dir / "open-sticky" / "Corvanel", 1,
         refused(dir / "open-sticky" / "Corvanel", "can be changed by another user")},
        {"a link",
         [&] {
             fs::create_directories(dir / "linked");
             fs::create_directories(dir / "victim");
             fs::create_directory_symlink(dir / "victim", dir / "linked" / "Corvanel");
         },
         dir / "linked" / "Corvanel", 1, refused(dir / "linked" / "Corvanel", "is a link to another place")},
        {"a file",
         [&] { write_file(dir / "filed" / "Corvanel", "x"); },
         dir / "filed" / "Corvanel", 1, refused(dir / "filed" / "Corvanel", "isn't a folder")},
        {"in a folder anyone can write",
         [&] {
             fs::create_directories(dir / "shared");
             fs::permissions(dir / "shared", fs::perms::all);
         },
         dir / "shared" / "state" / "Corvanel" / "logs", 2, refused(dir / "shared", "can be changed by another user")},
        {"in a sticky folder anyone can write",
         [&] {
             fs::create_directories(dir / "sticky");
             fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
         },
         dir / "sticky" / "Corvanel", 1, ""},
        // Even a link of this user's: another could put theirs in its place while it is away.
        {"through our link in a sticky folder", [&] { sticky_with_link("sticky-ours"); },
         dir / "sticky-ours" / "state" / "Corvanel", 1,
         refused(dir / "sticky-ours" / "state", "is a link another user could change")},
        // A link of this user's in a folder of their own is followed, relative or not, and
        // every folder it leads through is looked at in turn.
        {"through our links in our folders",
         [&] {
             fs::create_directories(dir / "home");
             fs::create_directories(dir / "real" / "state");
             fs::create_directory_symlink(dir / "real", dir / "home" / "elsewhere");
             fs::create_directory_symlink("elsewhere/state", dir / "home" / "state");
         },
         dir / "home" / "state" / "Corvanel" / "logs", 2, ""},
        {"through our link into a folder anyone can write",
         [&] {
             fs::create_directories(dir / "mine");
             fs::create_directories(dir / "wide");
             fs::permissions(dir / "wide", fs::perms::all);
             fs::create_directory_symlink(dir / "wide", dir / "mine" / "state");
         },
         dir / "mine" / "state" / "Corvanel", 1, refused(dir / "wide", "can be changed by another user")},
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto made = make_own_folder(c.folder, c.own_parts);
        if (c.error.empty()) {
            ASSERT_TRUE(made) << c.what << ": " << made.error().text;
            EXPECT_EQ(mode_of(c.folder), 0700u) << c.what;
        } else {
            ASSERT_FALSE(made) << c.what;
            EXPECT_EQ(made.error().kind, FolderError::Kind::unsafe) << c.what;
            EXPECT_EQ(made.error().text, c.error) << c.what;
        }
    }
    // Nothing was made through the links, in another user's folder, or on the way to a
    // folder that was refused.
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
    EXPECT_TRUE(fs::is_empty(dir / "victim-state"));
    EXPECT_TRUE(fs::is_empty(dir / "wide"));
    EXPECT_FALSE(fs::exists(dir / "shared" / "state"));
    EXPECT_TRUE(fs::is_directory(dir / "real" / "state" / "Corvanel" / "logs"));
}

// What another user owns is refused: the program's own folder, a folder it goes in, a link
// on the way. Only root can give files away, so an ordinary user checks the first with a
// folder of root's and skips the other two.
TEST(MakeOwnFolder, RefusesWhatAnotherUserOwns) {
    TempDir dir;
    const fs::path taken = corvanel::testing::folder_of_another_user(dir / "taken" / "Corvanel");
    const auto own = make_own_folder(taken / "logs", 2);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, FolderError::Kind::unsafe);
    EXPECT_EQ(own.error().text, refused(taken, "belongs to another user"));
    EXPECT_FALSE(fs::exists(taken / "logs"));
    if (!corvanel::testing::can_give_files_away()) GTEST_SKIP() << corvanel::testing::kOnlyRootGivesFilesAway;

    const fs::path theirs = corvanel::testing::folder_of_another_user(dir / "theirs");
    const auto inside = make_own_folder(theirs / "Corvanel", 1);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().text, refused(theirs, "can be changed by another user"));
    EXPECT_FALSE(fs::exists(theirs / "Corvanel"));

    // Another user put "state" in a sticky folder as a link to a folder of the victim's:
    // the path is refused there, whatever lies beyond.
    fs::create_directories(dir / "sticky");
    fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(dir / "victim-state");
    fs::create_directory_symlink(dir / "victim-state", dir / "sticky" / "state");
    corvanel::testing::give_to_nobody(dir / "sticky" / "state");
    const auto planted = make_own_folder(dir / "sticky" / "state" / "Corvanel" / "logs", 2);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().text, refused(dir / "sticky" / "state", "is a link another user could change"));
    EXPECT_TRUE(fs::is_empty(dir / "victim-state"));
}

// Temporary files go to $TMPDIR only when no other user can move what it holds (else they
// could exchange a private folder made there for one of theirs); otherwise to the next of
// /tmp, the runtime folder and the cache folder that passes. A folder to make one in that
// fails the checks is refused with the reason.
TEST(TemporaryFilesFolder, IsTheFirstNoOtherUserCanChange) {
    TempDir dir;
    ASSERT_TRUE(make_own_folder("/tmp", 0)) << "/tmp itself can be changed by another user here";
    fs::create_directories(dir / "ours");
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    fs::create_directories(dir / "sticky");
    fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
    write_file(dir / "file", "x");
    fs::create_directories(dir / "read-only");
    fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    // Root may write there all the same: the as-user run of these tests checks that row.
    const fs::path read_only_chosen = corvanel::testing::can_give_files_away() ? dir / "read-only" : fs::path("/tmp");
    struct Case {
        const char* what;
        std::string tmpdir;
        fs::path chosen;
    };
    const Case cases[] = {
        {"ours", (dir / "ours").string(), dir / "ours"},
        {"missing, in ours", (dir / "ours" / "tmp").string(), dir / "ours" / "tmp"},
        {"sticky", (dir / "sticky").string(), dir / "sticky"},
        {"open to others", (dir / "open").string(), "/tmp"},
        {"in a folder open to others", (dir / "open" / "tmp").string(), "/tmp"},
        {"a file", (dir / "file").string(), "/tmp"},
        {"ours, but not writable", (dir / "read-only").string(), read_only_chosen},
        {"relative", "tmp", "/tmp"},
        {"empty", "", "/tmp"},
    };
    const auto chosen_for = [&](const std::string& tmpdir) {
        return temporary_files_folder(FakeEnvironment({{"TMPDIR", tmpdir}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}}));
    };
    for (const auto& c : cases) EXPECT_EQ(chosen_for(c.tmpdir), c.chosen) << c.what;
    EXPECT_FALSE(fs::exists(dir / "open" / "tmp"));

    const auto made = PrivateTempFolder::make(dir / "open", "corvanel-x-");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), refused(dir / "open", "can be changed by another user"));
    EXPECT_TRUE(fs::is_empty(dir / "open"));
    const auto in_sticky = PrivateTempFolder::make(dir / "sticky", "corvanel-x-");
    ASSERT_TRUE(in_sticky) << in_sticky.error();
    EXPECT_EQ(in_sticky->path().parent_path(), dir / "sticky");

    if (!corvanel::testing::can_give_files_away()) GTEST_SKIP() << corvanel::testing::kOnlyRootGivesFilesAway;
    const fs::path theirs = corvanel::testing::folder_of_another_user(dir / "theirs");
    EXPECT_EQ(chosen_for(theirs.string()), "/tmp");
    EXPECT_FALSE(PrivateTempFolder::make(theirs, "corvanel-x-"));
    EXPECT_TRUE(fs::is_empty(theirs));
}

// A folder the user's own group may write is another user's to change unless that group is
// the user's private group (the primary group, bearing the user's name, listing no one else)
// and no access list lets someone else write: users who share one primary group are kept
// apart, and a private group with umask 002 is no one else's. The databases are the fake's,
// so the cases hold whoever runs them.
TEST(MakeOwnFolder, GroupWriteCountsUnlessTheGroupIsThisUsersPrivateGroup) {
    using Tag = AccessEntry::Tag;
    const uid_t self = ::geteuid();
    const gid_t group = ::getegid();  // the group of every folder made here
    constexpr uid_t kOther = 4242;
    constexpr gid_t kOtherGroup = 4343;
    const auto rwx = static_cast<std::uint16_t>(7);
    const auto rx = static_cast<std::uint16_t>(5);
    // An access list naming `user` (with write) beside the owner, group, mask and others.
    const auto list_naming = [&](Tag tag, std::uint32_t id, std::uint16_t mask) {
        return access_list_bytes({{Tag::owner, rwx, 0},
                                  {tag, rwx, id},
                                  {Tag::owning_group, rx, 0},
                                  {Tag::mask, mask, 0},
                                  {Tag::others, rx, 0}});
    };
    const UserEntry me{"me", group};
    const GroupEntry mine{"me", {}};
    struct Case {
        const char* what;
        std::optional<UserEntry> user;     // this user in the user database
        std::optional<GroupEntry> entry;   // the folder's group in the group database
        unsigned mode;                     // of the folder that stands there
        std::optional<std::string> access_list;  // its access list; empty: none; none: it can't be read
        bool on_the_way;                   // a folder on the way rather than the program's own
        bool refused;
    };
    const Case cases[] = {
        {"private group, umask 002", me, mine, 0775, "", false, false},
        {"private group, on the way", me, mine, 0775, "", true, false},
        {"private group listing the user", me, GroupEntry{"me", {"me"}}, 0775, "", false, false},
        {"a group listing another user", me, GroupEntry{"me", {"me", "other"}}, 0775, "", false, true},
        {"a group listing another user, on the way", me, GroupEntry{"me", {"other"}}, 0775, "", true, true},
        // Another user may have it as their primary group, which no database has to list.
        {"the primary group under another name", me, GroupEntry{"staff", {}}, 0775, "", false, true},
        {"the primary group under another name, on the way", me, GroupEntry{"staff", {}}, 0775, "", true, true},
        {"a group named after the user that isn't their primary group", UserEntry{"me", kOtherGroup}, mine, 0775,
         "", false, true},
        {"a user the database doesn't know", std::nullopt, mine, 0775, "", false, true},
        {"a group the database doesn't know", me, std::nullopt, 0775, "", false, true},
        {"a shared group, umask 022", me, GroupEntry{"staff", {"other"}}, 0755, "", false, false},
        {"another user named in the access list", me, mine, 0775, list_naming(Tag::user, kOther, rwx), false, true},
        {"another user named, on the way", me, mine, 0775, list_naming(Tag::user, kOther, rwx), true, true},
        {"this user named in the access list", me, mine, 0775, list_naming(Tag::user, self, rwx), false, false},
        {"another group named in the access list", me, mine, 0775, list_naming(Tag::group, kOtherGroup, rwx), false,
         true},
        {"the private group named in the access list", me, mine, 0775, list_naming(Tag::group, group, rwx), false,
         false},
        // The mask holds named entries back from writing; the group bits show it.
        {"another user named, the mask without write", me, mine, 0755, list_naming(Tag::user, kOther, rx), false,
         false},
        // A list that can't be read, or of a form not known, may let anyone write.
        {"an access list that can't be read", me, mine, 0775, std::nullopt, false, true},
        {"an access list of another form", me, mine, 0775, std::string("\x03\0\0\0", 4), false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        TempDir dir;
        FakeFolderAccess access;
        if (c.user) access.set_user(self, *c.user);
        if (c.entry) access.set_group(group, *c.entry);
        access.set_group(kOtherGroup, GroupEntry{"others", {}});
        const fs::path folder = dir / ("folder-" + std::to_string(n++));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(c.mode));
        if (!c.access_list || !c.access_list->empty()) access.set_access_list(folder, c.access_list);
        const fs::path own = c.on_the_way ? folder / "Corvanel" : folder;
        const auto made = make_own_folder(own, 1, access);
        if (!c.refused) {
            ASSERT_TRUE(made) << c.what << ": " << made.error().text;
            continue;
        }
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(made.error().text, refused(folder, "can be changed by another user")) << c.what;
        EXPECT_FALSE(fs::exists(folder / "Corvanel")) << c.what;
    }

    // The temporary folder is chosen by the same rule.
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::permissions(dir / "tmp", fs::perms(0775));
    const FakeEnvironment env({{"TMPDIR", (dir / "tmp").string()}});
    FakeFolderAccess shared;
    shared.set_user(self, me);
    shared.set_group(group, GroupEntry{"staff", {}});
    FakeFolderAccess alone;
    alone.set_user(self, me);
    alone.set_group(group, mine);
    EXPECT_EQ(temporary_files_folder(env, TemporaryUse::files, alone), dir / "tmp");
    EXPECT_NE(temporary_files_folder(env, TemporaryUse::files, shared), dir / "tmp");
    const auto made = PrivateTempFolder::make(dir / "tmp", "corvanel-x-", TemporaryUse::files, shared);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), refused(dir / "tmp", "can be changed by another user"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// What the program `argv[0]` writes to its standard output, run with this process's
// environment and `environment` ("NAME=value" each) in place of what it has of those names.
std::string output_of(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<std::string> env_text(environment);
    const auto replaced = [&](std::string_view entry) {
        return std::any_of(environment.begin(), environment.end(), [&](const std::string& ours) {
            return entry.substr(0, entry.find('=') + 1) == ours.substr(0, ours.find('=') + 1);
        });
    };
    for (char** at = environ; *at != nullptr; ++at)
        if (!replaced(*at)) env_text.emplace_back(*at);
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text(argv);
    std::vector<char*> args;
    for (auto& arg : args_text) args.push_back(arg.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "(ended with status " + std::to_string(status) + ")";
    return text;
}

// The rule on the system's own look-ups as a directory service answers them (sssd, LDAP,
// Active Directory): a stand-in in front of the C library's user and group look-ups that
// answers by name and id and lists no one, neither as members nor when the databases are
// walked. A folder whose group is this user's primary group and another user's as well,
// which nothing lists, is refused; the user's own private group passes.
TEST(MakeOwnFolder, TrustsOnlyAPrivateGroupWhereTheDirectoryListsNoOne) {
    const uid_t self = ::geteuid();
    const gid_t group = ::getegid();
    struct Case {
        const char* what;
        std::string database;
        bool refused;
    };
    const std::string uid = std::to_string(self);
    const std::string gid = std::to_string(group);
    const Case cases[] = {
        {"the primary group of another user too",
         "u:alice:" + uid + ":" + gid + " u:bob:4242:" + gid + " g:staff:" + gid, true},
        {"the user's private group", "u:alice:" + uid + ":" + gid + " g:alice:" + gid, false},
    };
    // The sanitizers' run-time, which this build's probe carries, comes after the stand-in.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer_options =
        std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (sanitizer != nullptr ? std::string(":") + sanitizer : "");
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir / "folder";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0775));
        const std::string seen = output_of(
            {CORVANEL_FOLDER_RULE_PROBE, folder.string()},
            {std::string("LD_PRELOAD=") + CORVANEL_DIRECTORY_SERVICE_STAND_IN, sanitizer_options,
             "CORVANEL_DIRECTORY_SERVICE=" + c.database});
        const std::string want =
            c.refused ? refused(folder, "can be changed by another user") : std::string("made");
        EXPECT_EQ(seen, "user alice\n" + want + "\n") << c.what;
    }
}

// The system's own answers: an access list the kernel keeps on a folder, and root in the
// user and group databases.
TEST(MakeOwnFolder, ReadsTheSystemsAccessListsUsersAndGroups) {
    using Tag = AccessEntry::Tag;
    EXPECT_EQ(system_folder_access().user(0), (UserEntry{"root", 0}));
    const auto root = system_folder_access().group(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");

    TempDir dir;
    fs::create_directories(dir / "listed");
    const std::string list = access_list_bytes(
        {{Tag::owner, 7, 0}, {Tag::user, 7, 4242}, {Tag::owning_group, 5, 0}, {Tag::mask, 7, 0}, {Tag::others, 5, 0}});
    if (::setxattr((dir / "listed").c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0)
        GTEST_SKIP() << "no access lists on this file system: " << os_error_text(errno);
    EXPECT_EQ(mode_of(dir / "listed") & 070, 070u);  // the mask shows as the group's bits
    const auto made = make_own_folder(dir / "listed", 1);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, refused(dir / "listed", "can be changed by another user"));
}

// A program to start is put where programs may run: the next folder when a file system is
// mounted without them, and the reason when none lets them.
TEST(TemporaryFilesFolder, ForAProgramIsOnAFileSystemThatLetsProgramsRun) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    const FakeEnvironment env({{"TMPDIR", (dir / "tmp").string()}});
    FakeFolderAccess access;
    access.mount_without_programs(dir / "tmp");
    EXPECT_EQ(temporary_files_folder(env, TemporaryUse::files, access), dir / "tmp");
    EXPECT_EQ(temporary_files_folder(env, TemporaryUse::programs, access), "/tmp");
    access.mount_without_programs("/");
    const auto chosen = temporary_files_folder(env, TemporaryUse::programs, access);
    EXPECT_EQ(chosen, dir / "tmp");
    const auto made = PrivateTempFolder::make(chosen, "corvanel-x-", TemporaryUse::programs, access);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "The folder " + (dir / "tmp").string() + " is mounted so that no program may run from it");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(PrivateTempFolder::make(chosen, "corvanel-x-", TemporaryUse::files, access));
}

// Whether `fd` is open on the file or folder at `path` (links not followed).
bool is_open_on(int fd, const fs::path& path) {
    struct stat open {};
    struct stat there {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &there) == 0 && open.st_dev == there.st_dev &&
           open.st_ino == there.st_ino;
}

TEST(PrivateFile, IsMadeNewForItsOwnerAloneAndNeverThroughALink) {
    TempDir dir;
    const auto made = make_private_file(dir / "new");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
    ASSERT_TRUE(write_all(made->get(), "bytes"));
    EXPECT_EQ(read_file(dir / "new"), "bytes");

    write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "link");
    EXPECT_FALSE(make_private_file(dir / "link"));
    EXPECT_FALSE(make_private_file(dir / "new"));
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_EQ(read_file(dir / "new"), "bytes");
}

// A file is given only through descriptors of a folder no one else may enter and a file no
// one else may write; a link in place of either is never followed.
TEST(PrivateFile, IsOpenedOnlyInAFolderClosedToOthersAndWhenNoOneElseMayWriteIt) {
    using Kind = PrivateFileError::Kind;
    struct Case {
        const char* what;
        unsigned folder_mode;
        unsigned file_mode;
        std::function<void(const fs::path& folder)> spoil;
        std::optional<Kind> refused;  // none: opened
        std::string text = {};
    };
    const Case cases[] = {
        {"private", 0700, 0600, {}, std::nullopt},
        {"readable by others", 0700, 0644, {}, std::nullopt},
        {"folder open to the group", 0750, 0600, {}, Kind::not_private},
        {"folder open to others", 0701, 0600, {}, Kind::not_private},
        {"file writable by the group", 0700, 0620, {}, Kind::not_private},
        {"file writable by others", 0700, 0602, {}, Kind::not_private},
        {"a link in place of the file", 0700, 0600,
         [](const fs::path& folder) {
             fs::rename(folder / "program", folder / "real");
             fs::create_symlink(folder / "real", folder / "program");
         },
         Kind::couldnt_open, "Too many levels of symbolic links"},
        {"a link in place of the folder", 0700, 0600,
         [](const fs::path& folder) {
             fs::rename(folder, folder.string() + "-real");
             fs::create_symlink(folder.string() + "-real", folder);
         },
         Kind::couldnt_open, "Not a directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir / ("folder-" + std::to_string(n++));
        write_file(folder / "program", "bytes");
        fs::permissions(folder / "program", fs::perms(c.file_mode));
        fs::permissions(folder, fs::perms(c.folder_mode));
        if (c.spoil) c.spoil(folder);
        const auto opened = open_private_file(folder, "program");
        if (!c.refused) {
            ASSERT_TRUE(opened) << c.what << ": " << opened.error().text;
            EXPECT_TRUE(is_open_on(opened->folder.get(), folder)) << c.what;
            EXPECT_TRUE(is_open_on(opened->file.get(), folder / "program")) << c.what;
            ASSERT_TRUE(make_executable_for_owner(opened->file.get())) << c.what;
            EXPECT_EQ(mode_of(folder / "program"), 0700u) << c.what;
            continue;
        }
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().kind, *c.refused) << c.what;
        EXPECT_EQ(opened.error().text, c.text) << c.what;
    }
}

TEST(MappedFile, ShowsARegularFilesBytesAndRefusesAnythingElse) {
    TempDir dir;
    write_file(dir / "file", "bytes");
    write_file(dir / "empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd empty(::open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd fifo(::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(file && empty && fifo && folder);

    auto mapped = MappedFile::map(file.get());
    ASSERT_TRUE(mapped) << mapped.error().text;
    file.reset();  // the mapping outlives the descriptor
    EXPECT_EQ(mapped->bytes(), "bytes");
    const auto moved = std::move(*mapped);
    EXPECT_EQ(moved.bytes(), "bytes");
    const auto none = MappedFile::map(empty.get());
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_EQ(none->bytes(), "");

    for (const int fd : {fifo.get(), folder.get()}) {
        const auto refused = MappedFile::map(fd);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, MapError::Kind::not_a_file);
    }
}

TEST(OpenRegularFile, GivesABlockingCloseOnExecDescriptorUpToTheCap) {
    TempDir dir;
    write_file(dir / "file", "bytes");
    auto opened = open_regular_file(dir / "file", 5);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->size, 5u);
    // The open's O_NONBLOCK is gone: a decoder the descriptor is handed to expects blocking reads.
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    const auto too_big = open_regular_file(dir / "file", 4);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, RegularFileError::Kind::too_big);
}

// Both whole-file readers share one open; each keeps its own sentences.
TEST(ReadRegularFile, NamedAndBareReadersSayWhatIsWrong) {
    TempDir dir;
    write_file(dir / "file", "bytes");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    const auto at_cap = read_regular_file(dir / "file", 5);
    ASSERT_TRUE(at_cap) << at_cap.error();
    EXPECT_EQ(std::string(at_cap->begin(), at_cap->end()), "bytes");
    ASSERT_TRUE(read_regular_file_bytes(dir / "file", 5));
    EXPECT_EQ(*read_regular_file_bytes(dir / "file", 5), "bytes");

    struct Case {
        const char* name;
        std::uint64_t cap;
        std::string named;  // after the path
        std::string bare;
    };
    for (const auto& [name, cap, named, bare] : std::initializer_list<Case>{
             {"missing", 100, ": No such file or directory", "No such file or directory"},
             {"folder", 100, " isn't a regular file", "Is a directory"},
             {"fifo", 100, " isn't a regular file", "Not a regular file"},
             {"file", 4, " is too big", "File too large"},
         }) {
        const fs::path path = dir / name;
        const auto named_result = read_regular_file(path, cap);
        ASSERT_FALSE(named_result) << name;
        const std::string prefix = std::string_view(name) == "missing" ? "Couldn't open " : "";
        EXPECT_EQ(named_result.error(), prefix + path.string() + named) << name;
        const auto bare_result = read_regular_file_bytes(path, cap);
        ASSERT_FALSE(bare_result) << name;
        EXPECT_EQ(bare_result.error(), bare) << name;
    }
}

TEST(Descriptors, ACopyIsCloseOnExecAndReadinessIsSeenWithoutWaiting) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    const UniqueFd copy = duplicate_fd(read_end.get());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), read_end.get());
    EXPECT_NE(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(duplicate_fd(-1));

    EXPECT_FALSE(readable_now(copy.get()));
    ASSERT_TRUE(write_all(write_end.get(), "x"));
    EXPECT_TRUE(readable_now(copy.get()));  // the copy is the same pipe
    char byte = 0;
    ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);
    EXPECT_FALSE(readable_now(copy.get()));
    write_end.reset();
    EXPECT_TRUE(readable_now(copy.get()));  // a hang-up doesn't wait either
}

// The program's folders are its user's alone whatever the umask: each folder made on the way
// is 0700; a folder of the user's already there is closed too (one an earlier version made
// open to the group), and so is every folder inside the data folder at start-up; a link in a
// folder's place, and what it leads to, stay as the user made them.
TEST(StoreFolders, AreTheUsersAloneUnderAnyUmask) {
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::permissions(dir / "elsewhere", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                           fs::perms::others_exec);
    const mode_t old = ::umask(002);
    fs::create_directories(dir / "data" / "open" / "inside");
    fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "linked");
    ASSERT_EQ(mode_of(dir / "data" / "open" / "inside"), 0775u);

    EXPECT_TRUE(make_store_folder(dir / "data" / "a" / "b"));
    EXPECT_TRUE(make_store_folder(dir / "data" / "open"));
    EXPECT_TRUE(make_store_folder(dir / "data" / "linked"));
    EXPECT_EQ(make_new_store_folder(dir / "data" / "c"), true);
    EXPECT_EQ(make_new_store_folder(dir / "data" / "c"), false);
    EXPECT_EQ(make_new_store_folder(dir / "data" / "linked"), false);
    close_store_folders(dir / "data");
    ::umask(old);

    for (const char* folder : {"a", "a/b", "c", "open", "open/inside"})
        EXPECT_EQ(mode_of(dir / "data" / folder), 0700u) << folder;
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "linked"));
    EXPECT_EQ(mode_of(dir / "elsewhere"), 0775u);
    EXPECT_FALSE(make_store_folder(dir / "data" / "c" / "x" / "y" / std::string(300, 'z')));
}

// A file the program writes is its user's alone whatever the umask: new, replacing one left
// open to the group, or over a temporary file an earlier run left behind.
TEST(OwnFiles, AreTheUsersAloneUnderAnyUmask) {
    TempDir dir;
    const mode_t old = ::umask(002);
    write_file(dir / "open.desktop", "old");
    write_file(dir / "left.json.tmp", "half");
    ASSERT_EQ(mode_of(dir / "open.desktop"), 0664u);
    for (const char* name : {"new.json", "open.desktop", "left.json"})
        EXPECT_TRUE(write_file_atomically(dir / name, "text")) << name;
    ::umask(old);
    for (const char* name : {"new.json", "open.desktop", "left.json"})
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

TEST(OwnFiles, AreNeverWrittenThroughALinkInTheirPlace) {
    TempDir dir;
    write_file(dir / "victim.txt", "keep");
    fs::create_symlink(dir / "victim.txt", dir / "corvanel.log");
    fs::create_symlink(dir / "victim.txt", dir / "settings.json.tmp");
    fs::create_symlink(dir / "victim.txt", dir / "capture.bin");
    EXPECT_FALSE(append_to_file(dir / "corvanel.log", "line\n"));
    EXPECT_FALSE(write_file_atomically(dir / "settings.json", "{}"));
    EXPECT_FALSE(open_fresh_for_append(dir / "capture.bin"));
    EXPECT_EQ(read_file(dir / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "settings.json.tmp"));  // not the failed save's to remove
}

}  // namespace
}  // namespace corvanel::platform
