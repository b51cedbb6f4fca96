/* A folder that answers slowly but answers (sshfs, SMB or a cloud folder over a slow link), for
 * bench/deck_pages.sh's "slow" runs: put in front of the C library with LD_PRELOAD, it delays
 * the calls the program makes on the paths in $CORVANEL_SLOW_FOLDER (the folder and what lies
 * in it), then lets them through to the real ones. Built for the bench only, never shipped.
 *
 *   CORVANEL_SLOW_FOLDER=path   the folder
 *   CORVANEL_SLOW_OPEN_MS=n     each open there waits n ms (open, open64, openat, openat64)
 *   CORVANEL_SLOW_STAT_MS=n     each stat there waits n ms (stat, lstat, fstatat, statx and their
 *                               64-bit and versioned names; fstat of a file opened there)
 *   CORVANEL_SLOW_READ_MS=n     each read of a file opened there waits n ms (read, pread)
 *   CORVANEL_SLOW_LOG=file      a line for each call delayed: its time since the load in ms, the
 *                               call and the path ("12345 stat /folder/p1.png") */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define MAX_PATH 4096
#define MOST_FDS 65536

static char folder[MAX_PATH];
static size_t folder_length;
static long open_ms;
static long stat_ms;
static long read_ms;
static int log_fd = -1;
static struct timespec loaded;
/* The file descriptors opened on the folder's files (a flag each). */
static unsigned char opened_there[MOST_FDS];

static long ms_since_load(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - loaded.tv_sec) * 1000 + (now.tv_nsec - loaded.tv_nsec) / 1000000;
}

static long env_ms(const char* name) {
    const char* text = getenv(name);
    return text != NULL ? atol(text) : 0;
}

__attribute__((constructor)) static void load(void) {
    clock_gettime(CLOCK_MONOTONIC, &loaded);
    const char* path = getenv("CORVANEL_SLOW_FOLDER");
    if (path != NULL && path[0] == '/' && strlen(path) < MAX_PATH) {
        strcpy(folder, path);
        folder_length = strlen(folder);
        while (folder_length > 1 && folder[folder_length - 1] == '/') folder[--folder_length] = '\0';
    }
    open_ms = env_ms("CORVANEL_SLOW_OPEN_MS");
    stat_ms = env_ms("CORVANEL_SLOW_STAT_MS");
    read_ms = env_ms("CORVANEL_SLOW_READ_MS");
    const char* log = getenv("CORVANEL_SLOW_LOG");
    if (log != NULL && log[0] != '\0') {
        int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        if (real_open != NULL) log_fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
}

/* Whether `path` (absolute) is the folder or lies in it. Relative paths are never slow: the
 * program names its pictures by absolute paths. */
static int there(const char* path) {
    return folder_length > 0 && path != NULL && strncmp(path, folder, folder_length) == 0 &&
           (path[folder_length] == '\0' || path[folder_length] == '/');
}

static void delay(long ms, const char* call, const char* path) {
    if (log_fd >= 0) {
        char line[MAX_PATH + 64];
        const int length = snprintf(line, sizeof line, "%ld %s %s\n", ms_since_load(), call, path);
        if (length > 0) (void)!write(log_fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    }
    if (ms <= 0) return;
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

/* The path of a descriptor opened on the folder, or null. */
static const char* fd_there(int fd, char* path) {
    if (fd < 0 || fd >= MOST_FDS || !opened_there[fd]) return NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, MAX_PATH - 1);
    if (length <= 0) return NULL;
    path[length] = '\0';
    return there(path) ? path : NULL;
}

static void note_open(int fd, int slow) {
    if (fd >= 0 && fd < MOST_FDS) opened_there[fd] = (unsigned char)slow;
}

/* The C library's own `name`, of the type of ours. */
#define REAL(name)                            \
    static __typeof__(&name) real_##name;     \
    if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

/* Each of the C library's opens: one of a path there waits, and its descriptor is noted. */
#define OPEN(name, PARAMS, ARGS)                        \
    int name PARAMS {                                   \
        va_list args;                                   \
        va_start(args, flags);                          \
        const mode_t mode = mode_of(flags, args);       \
        va_end(args);                                   \
        const int slow = there(path);                   \
        if (slow) delay(open_ms, "open", path);         \
        REAL(name);                                     \
        const int fd = real_##name ARGS;                \
        note_open(fd, slow);                            \
        return fd;                                      \
    }
OPEN(open, (const char* path, int flags, ...), (path, flags, mode))
OPEN(open64, (const char* path, int flags, ...), (path, flags, mode))
OPEN(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
OPEN(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))

int close(int fd) {
    note_open(fd, 0);
    REAL(close);
    return real_close(fd);
}

#define STAT(name, type)                                            \
    int name(const char* path, type* st) {                          \
        if (there(path)) delay(stat_ms, "stat", path);              \
        REAL(name);                    \
        return real_##name(path, st);                               \
    }
STAT(stat, struct stat)
STAT(stat64, struct stat64)
STAT(lstat, struct stat)
STAT(lstat64, struct stat64)

#define FSTATAT(name, type)                                         \
    int name(int dir, const char* path, type* st, int flags) {      \
        if (there(path)) delay(stat_ms, "stat", path);              \
        REAL(name);          \
        return real_##name(dir, path, st, flags);                   \
    }
FSTATAT(fstatat, struct stat)
FSTATAT(fstatat64, struct stat64)

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
    if (there(path)) delay(stat_ms, "stat", path);
    REAL(statx);
    return real_statx(dir, path, flags, mask, st);
}

#define FSTAT(name, type)                                           \
    int name(int fd, type* st) {                                    \
        char path[MAX_PATH];                                        \
        if (fd_there(fd, path) != NULL) delay(stat_ms, "fstat", path); \
        REAL(name);                            \
        return real_##name(fd, st);                                 \
    }
FSTAT(fstat, struct stat)
FSTAT(fstat64, struct stat64)

ssize_t read(int fd, void* into, size_t count) {
    char path[MAX_PATH];
    if (fd_there(fd, path) != NULL) delay(read_ms, "read", path);
    REAL(read);
    return real_read(fd, into, count);
}

#define PREAD(name, offset_type)                                    \
    ssize_t name(int fd, void* into, size_t count, offset_type at) { \
        char path[MAX_PATH];                                        \
        if (fd_there(fd, path) != NULL) delay(read_ms, "read", path); \
        REAL(name);   \
        return real_##name(fd, into, count, at);                    \
    }
PREAD(pread, off_t)
PREAD(pread64, off64_t)
