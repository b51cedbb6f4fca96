/* A slow, stopped or full disk for bench/deck_pages.sh's "disk" runs: put in front of the C
 * library with LD_PRELOAD, it holds the syncs (fsync, fdatasync, syncfs) of the program's own
 * files, as a busy disk does (seconds-long syncs while a large copy writes back) or a network
 * home that stopped answering, or refuses their writes as a full disk does. Built for the
 * bench only, never shipped.
 *
 * Which files: those whose path (read from /proc/self/fd) is one of the folders in
 * $SLOW_SYNC_PATHS (separated by ':') or lies in one, and in none of $SLOW_SYNC_SKIP. Without
 * $SLOW_SYNC_PATHS: the program's data and state folders ($XDG_CONFIG_HOME/Corvanel and
 * $XDG_STATE_HOME/Corvanel, or their places in $HOME); without $SLOW_SYNC_SKIP: the simulated
 * decks' folder in the state folder, whose files stand in for the decks themselves.
 *
 *   SLOW_SYNC_DELAY_MS=n   each sync of such a file waits n ms before it goes to the real one
 *   SLOW_SYNC_STOP=1       each sync of such a file never returns
 *   SLOW_SYNC_FULL=1       each write to such a file fails with ENOSPC (nothing written)
 *   SLOW_SYNC_FROM_MS=n    only from n ms after the process loaded the shim on (default 0)
 *   SLOW_SYNC_LOG=file     a line for each call held or refused: its time since the load, the
 *                          call and the path ("held" before a wait, "refused" for a write) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MAX_FOLDERS 16
#define MAX_PATH 4096

static char folders[MAX_FOLDERS][MAX_PATH];
static int folder_count;
static char skipped[MAX_FOLDERS][MAX_PATH];
static int skipped_count;
static long delay_ms;
static int stop;
static int full;
static long from_ms;
static int log_fd = -1;
static struct timespec loaded;

static long ms_since_load(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - loaded.tv_sec) * 1000 + (now.tv_nsec - loaded.tv_nsec) / 1000000;
}

/* Adds each folder of the ':'-separated list, without trailing slashes. */
static void add_folders(const char* list, char (*into)[MAX_PATH], int* count) {
    while (list != NULL && *list != '\0' && *count < MAX_FOLDERS) {
        const char* end = strchr(list, ':');
        size_t length = end != NULL ? (size_t)(end - list) : strlen(list);
        while (length > 1 && list[length - 1] == '/') --length;
        if (length > 0 && length < MAX_PATH) {
            memcpy(into[*count], list, length);
            into[*count][length] = '\0';
            ++*count;
        }
        list = end != NULL ? end + 1 : NULL;
    }
}

/* The program's folder of kind `variable` (XDG_CONFIG_HOME, ...), `fallback` in $HOME without
 * it, with `below` added; false when neither is set. */
static int program_folder(char* into, const char* variable, const char* fallback, const char* below) {
    const char* base = getenv(variable);
    if (base != NULL && base[0] == '/') {
        return snprintf(into, MAX_PATH, "%s/Corvanel%s", base, below) < MAX_PATH;
    }
    const char* home = getenv("HOME");
    if (home == NULL || home[0] != '/') return 0;
    return snprintf(into, MAX_PATH, "%s/%s/Corvanel%s", home, fallback, below) < MAX_PATH;
}

__attribute__((constructor)) static void load(void) {
    clock_gettime(CLOCK_MONOTONIC, &loaded);
    const char* paths = getenv("SLOW_SYNC_PATHS");
    if (paths != NULL) {
        add_folders(paths, folders, &folder_count);
    } else {
        if (program_folder(folders[folder_count], "XDG_CONFIG_HOME", ".config", "")) ++folder_count;
        if (program_folder(folders[folder_count], "XDG_STATE_HOME", ".local/state", "")) ++folder_count;
    }
    const char* skip = getenv("SLOW_SYNC_SKIP");
    if (skip != NULL) {
        add_folders(skip, skipped, &skipped_count);
    } else if (program_folder(skipped[skipped_count], "XDG_STATE_HOME", ".local/state", "/simulated")) {
        ++skipped_count;
    }
    const char* text = getenv("SLOW_SYNC_DELAY_MS");
    delay_ms = text != NULL ? atol(text) : 0;
    text = getenv("SLOW_SYNC_STOP");
    stop = text != NULL && strcmp(text, "1") == 0;
    text = getenv("SLOW_SYNC_FULL");
    full = text != NULL && strcmp(text, "1") == 0;
    text = getenv("SLOW_SYNC_FROM_MS");
    from_ms = text != NULL ? atol(text) : 0;
    text = getenv("SLOW_SYNC_LOG");
    if (text != NULL && text[0] != '\0') log_fd = open(text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static int within(const char* path, const char* folder) {
    const size_t length = strlen(folder);
    return strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

/* Whether `fd` is one of the program's files, its path written into `path`. */
static int own_file(int fd, char* path) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, MAX_PATH - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    int found = 0;
    for (int i = 0; i < folder_count && !found; ++i) found = within(path, folders[i]);
    for (int i = 0; i < skipped_count && found; ++i) found = !within(path, skipped[i]);
    return found;
}

static void note(const char* call, const char* what, const char* path) {
    if (log_fd < 0) return;
    char line[MAX_PATH + 128];
    const int length = snprintf(line, sizeof line, "%ld %s %s %s\n", ms_since_load(), call, what, path);
    /* Past this shim's own write, which would look at the log's file again. */
    if (length > 0) (void)syscall(SYS_write, log_fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
}

/* Holds a sync of `fd` as the disk is set to: for the delay, or for good. */
static void hold(const char* call, int fd) {
    if (!stop && delay_ms <= 0) return;
    if (ms_since_load() < from_ms) return;
    char path[MAX_PATH];
    if (!own_file(fd, path)) return;
    note(call, "held", path);
    if (stop) {
        for (;;) pause();
    }
    struct timespec left = {delay_ms / 1000, (delay_ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* Whether a write to `fd` is refused, the disk being full. */
static int refused(const char* call, int fd) {
    if (!full || ms_since_load() < from_ms) return 0;
    char path[MAX_PATH];
    if (!own_file(fd, path)) return 0;
    note(call, "refused", path);
    return 1;
}

/* The C library's own `name`, found on the first call. */
#define REAL(name)                      \
    static __typeof__(&name) real;      \
    if (real == NULL) real = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int fsync(int fd) {
    REAL(fsync);
    hold("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    hold("fdatasync", fd);
    return real(fd);
}

int syncfs(int fd) {
    REAL(syncfs);
    hold("syncfs", fd);
    return real(fd);
}

/* Each of the C library's writes: refused on a full disk, else the real one. */
#define REFUSING(name, PARAMS, ARGS)                \
    ssize_t name PARAMS {                           \
        REAL(name);                                 \
        if (count > 0 && refused(#name, fd)) {      \
            errno = ENOSPC;                         \
            return -1;                              \
        }                                           \
        return real ARGS;                           \
    }

REFUSING(write, (int fd, const void* bytes, size_t count), (fd, bytes, count))
REFUSING(pwrite, (int fd, const void* bytes, size_t count, off_t at), (fd, bytes, count, at))
REFUSING(pwrite64, (int fd, const void* bytes, size_t count, off64_t at), (fd, bytes, count, at))
REFUSING(writev, (int fd, const struct iovec* parts, int count), (fd, parts, count))
