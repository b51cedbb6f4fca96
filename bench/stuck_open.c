/* A stand-in for a mount that stopped answering, for bench/deck_pages.sh's "stuck" runs: put in
 * front of the C library with LD_PRELOAD, it holds every open of a path that holds the text in
 * $CORVANEL_STUCK_OPEN; every other open goes through. A held open never returns, unless
 * $CORVANEL_STUCK_RELEASE names a file: then it looks for that file every 50 ms and, once it
 * exists (the mount answers again), goes through to the real open. Built for the bench only,
 * never shipped. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int stuck(const char* path) {
    const char* part = getenv("CORVANEL_STUCK_OPEN");
    return part != NULL && part[0] != '\0' && path != NULL && strstr(path, part) != NULL;
}

/* Holds the open until the release file exists; forever without one. */
static void hold(void) {
    const char* release = getenv("CORVANEL_STUCK_RELEASE");
    if (release == NULL || release[0] == '\0') {
        for (;;) pause();
    }
    const struct timespec poll = {0, 50 * 1000 * 1000};
    while (access(release, F_OK) != 0) nanosleep(&poll, NULL);
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

/* Each of the C library's opens: a stuck path is held, then (if ever) goes to the real one. */
#define STAND_IN(name, PARAMS, ARGS)                                              \
    int name PARAMS {                                                             \
        static int (*real) PARAMS;                                                \
        va_list args;                                                             \
        va_start(args, flags);                                                    \
        const mode_t mode = mode_of(flags, args);                                 \
        va_end(args);                                                             \
        if (stuck(path)) hold();                                                  \
        if (real == NULL) real = (int (*) PARAMS)dlsym(RTLD_NEXT, #name);         \
        return real ARGS;                                                         \
    }

STAND_IN(open, (const char* path, int flags, ...), (path, flags, mode))
STAND_IN(open64, (const char* path, int flags, ...), (path, flags, mode))
STAND_IN(openat, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
STAND_IN(openat64, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
