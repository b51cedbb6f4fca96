#pragma once

// posix_spawn's file actions and attributes, made and destroyed together, and the set-up the
// backends here give every program they start.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace corvanel::platform {

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard input and output on `input` and `output` (-1: /dev/null), standard error on
    // /dev/null, `channel` as descriptor 3 when given, and no other descriptor: those that
    // libraries open without close-on-exec (sockets among them) stay with this process. dup2
    // leaves the copies open across exec.
    void only_standard_descriptors(int input, int output, int channel = -1) {
        if (input >= 0) {
            posix_spawn_file_actions_adddup2(&actions, input, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(&actions, output, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (channel >= 0) posix_spawn_file_actions_adddup2(&actions, channel, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, channel >= 0 ? 4 : 3);
    }

    // No blocked signal and every signal at its default, whatever this process does; with
    // `own_group`, in a process group of its own.
    void default_signals(bool own_group) {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) {
            posix_spawnattr_setpgroup(&attributes, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, flags);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace corvanel::platform
