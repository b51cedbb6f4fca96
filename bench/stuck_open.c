/* A stand-in for a mount that stopped answering, for bench/deck_pages.sh's "stuck" runs: put in
 * front of the C library with LD_PRELOAD, it makes every open of a path that holds the text in
 * $CORVANEL_STUCK_OPEN never return; every other open goes through. Built for the bench only,
 * never shipped. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int stuck(const char* path) {
    const char* part = getenv("CORVANEL_STUCK_OPEN");
    return part != NULL && part[0] != '\0' && path != NULL && strstr(path, part) != NULL;
}

static void never_returns(void) {
    for (;;) pause();
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

/* Each of the C library's opens: a stuck path never returns, any other goes to the real one. */
#define STAND_IN(name, PARAMS, ARGS)                                              \
    int name PARAMS {                                                             \
        static int (*real) PARAMS;                                                \
        va_list args;                                                             \
        va_start(args, flags);                                                    \
        const mode_t mode = mode_of(flags, args);                                 \
        va_end(args);                                                             \
        if (stuck(path)) never_returns();                                         \
        if (real == NULL) real = (int (*) PARAMS)dlsym(RTLD_NEXT, #name);         \
        return real ARGS;                                                         \
    }

STAND_IN(open, (const char* path, int flags, ...), (path, flags, mode))
STAND_IN(open64, (const char* path, int flags, ...), (path, flags, mode))
STAND_IN(openat, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
STAND_IN(openat64, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
