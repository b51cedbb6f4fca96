#include "platform/process/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <cerrno>

#include "platform/base/files.h"

extern char** environ;

namespace corvanel::platform {

namespace {

// posix_spawn's file actions and attributes, made and destroyed together.
struct SpawnParts {
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnParts(const SpawnParts&) = delete;
    SpawnParts& operator=(const SpawnParts&) = delete;

    // `from` as descriptor `to`, or /dev/null there. dup2 leaves the copy open across exec.
    void put(int from, int to) {
        if (from >= 0) {
            posix_spawn_file_actions_adddup2(&actions, from, to);
        } else {
            posix_spawn_file_actions_addopen(&actions, to, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Whether the child's program path leads to the file open on its program descriptor: the
// same file, its last part not a link.
tl::expected<void, std::string> leads_to_program(const ChildStart& child) {
    if (child.program.find('/') == std::string::npos)
        return tl::unexpected(std::string("a program given by its file needs its path"));
    // A relative path is looked at from the folder the program starts in, as it is started.
    int from = AT_FDCWD;
    std::string where = child.program;
    if (child.program.front() != '/') {
        if (child.folder_fd >= 0)
            from = child.folder_fd;
        else if (child.folder)
            where = (*child.folder / child.program).string();
    }
    struct stat open {};
    struct stat there {};
    if (::fstat(child.program_fd, &open) != 0) return tl::unexpected(os_error_text(errno));
    if (::fstatat(from, where.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        return tl::unexpected(os_error_text(errno));
    if (!S_ISREG(there.st_mode) || there.st_dev != open.st_dev || there.st_ino != open.st_ino)
        return tl::unexpected(fmt::format("Another file stands at {}", child.program));
    return {};
}

}  // namespace

std::vector<char*> argv_pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (auto& word : words) out.push_back(word.data());
    out.push_back(nullptr);
    return out;
}

tl::expected<pid_t, std::string> start_child(const ChildStart& child) {
    std::vector<std::string> words{child.program};
    words.insert(words.end(), child.args.begin(), child.args.end());
    std::vector<char*> argv = argv_pointers(words);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (child.environment) {
        environment = *child.environment;
        envp = argv_pointers(environment);
    }

    // Looked at last before the start.
    if (child.program_fd >= 0) {
        if (auto same = leads_to_program(child); !same) return tl::unexpected(same.error());
    }

    SpawnParts parts;
    // The folder first: a folder given by descriptor is closed with the rest below.
    if (child.folder_fd >= 0) {
        posix_spawn_file_actions_addfchdir_np(&parts.actions, child.folder_fd);
    } else if (child.folder) {
        posix_spawn_file_actions_addchdir_np(&parts.actions, child.folder->c_str());
    }
    parts.put(child.input, 0);
    parts.put(child.output, 1);
    parts.put(child.error, 2);
    if (child.channel >= 0) posix_spawn_file_actions_adddup2(&parts.actions, child.channel, 3);
    posix_spawn_file_actions_addclosefrom_np(&parts.actions, child.channel >= 0 ? 4 : 3);

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (child.group == ChildStart::Group::own_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&parts.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setsigmask(&parts.attributes, &none);
    posix_spawnattr_setsigdefault(&parts.attributes, &all);
    posix_spawnattr_setflags(&parts.attributes, flags);

    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, child.program.c_str(), &parts.actions, &parts.attributes, argv.data(),
                                     child.environment ? envp.data() : environ);
    if (error != 0) return tl::unexpected(os_error_text(error));
    return pid;
}

}  // namespace corvanel::platform
