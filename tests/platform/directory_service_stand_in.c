/* A stand-in for a directory service (sssd, LDAP, Active Directory) under the C library's
 * user and group look-ups, put in front of them with LD_PRELOAD: it answers for a user or a
 * group by name and by id, and lists no one, neither as a group's members nor when the whole
 * database is walked. Its entries come from CORVANEL_DIRECTORY_SERVICE, separated by spaces:
 *
 *   u:NAME:UID:GID   a user and its primary group
 *   g:NAME:GID       a group
 *
 * Anything it wasn't given isn't there. Built without the sanitizers: it is loaded before
 * their run-time. */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

struct entry {
    char kind;
    char name[64];
    unsigned long uid;
    unsigned long gid;
};

/* The next entry of the list from *at on; 0 at its end. */
static int next_entry(const char** at, struct entry* out) {
    const char* text = *at;
    while (*text == ' ') ++text;
    if (*text == '\0') return 0;
    const char* end = strchr(text, ' ');
    if (end == NULL) end = text + strlen(text);
    *at = end;
    char item[128];
    size_t length = (size_t)(end - text);
    if (length >= sizeof item) return next_entry(at, out);
    memcpy(item, text, length);
    item[length] = '\0';
    memset(out, 0, sizeof *out);
    if (item[0] == 'u' && sscanf(item, "u:%63[^:]:%lu:%lu", out->name, &out->uid, &out->gid) == 3) {
        out->kind = 'u';
    } else if (item[0] == 'g' && sscanf(item, "g:%63[^:]:%lu", out->name, &out->gid) == 2) {
        out->kind = 'g';
    }
    return 1;
}

/* The entry of `kind` with the name `name` (when not null) or the id `id`. */
static int find(char kind, const char* name, unsigned long id, struct entry* out) {
    const char* at = getenv("CORVANEL_DIRECTORY_SERVICE");
    if (at == NULL) return 0;
    while (next_entry(&at, out)) {
        if (out->kind != kind) continue;
        if (name != NULL ? strcmp(out->name, name) == 0 : (kind == 'u' ? out->uid : out->gid) == id) return 1;
    }
    return 0;
}

/* Copies `text` into the caller's buffer; null when it doesn't fit. */
static char* place(const char* text, char** buffer, size_t* room) {
    size_t size = strlen(text) + 1;
    if (size > *room) return NULL;
    char* out = *buffer;
    memcpy(out, text, size);
    *buffer += size;
    *room -= size;
    return out;
}

static int fill_user(const struct entry* e, struct passwd* pw, char* buffer, size_t room, struct passwd** result) {
    *result = NULL;
    pw->pw_name = place(e->name, &buffer, &room);
    pw->pw_passwd = place("x", &buffer, &room);
    pw->pw_gecos = place("", &buffer, &room);
    pw->pw_dir = place("/", &buffer, &room);
    pw->pw_shell = place("/bin/sh", &buffer, &room);
    if (pw->pw_name == NULL || pw->pw_passwd == NULL || pw->pw_gecos == NULL || pw->pw_dir == NULL ||
        pw->pw_shell == NULL)
        return ERANGE;
    pw->pw_uid = (uid_t)e->uid;
    pw->pw_gid = (gid_t)e->gid;
    *result = pw;
    return 0;
}

static int fill_group(const struct entry* e, struct group* gr, char* buffer, size_t room, struct group** result) {
    *result = NULL;
    /* The member list, which holds no one, first and aligned. */
    uintptr_t misalign = (uintptr_t)buffer % sizeof(char*);
    size_t skip = misalign == 0 ? 0 : sizeof(char*) - misalign;
    if (room < skip + sizeof(char*)) return ERANGE;
    buffer += skip;
    room -= skip;
    char** members = (char**)(void*)buffer;
    members[0] = NULL;
    buffer += sizeof(char*);
    room -= sizeof(char*);
    gr->gr_name = place(e->name, &buffer, &room);
    gr->gr_passwd = place("x", &buffer, &room);
    if (gr->gr_name == NULL || gr->gr_passwd == NULL) return ERANGE;
    gr->gr_gid = (gid_t)e->gid;
    gr->gr_mem = members;
    *result = gr;
    return 0;
}

/* The user or group named `name` (when not null) or with the id `id`, looked up and filled
 * in as the C library does: 0 with *result null when there is none. */
static int answer_user(const char* name, uid_t id, struct passwd* pw, char* buffer, size_t room,
                       struct passwd** result) {
    struct entry e;
    *result = NULL;
    return find('u', name, id, &e) ? fill_user(&e, pw, buffer, room, result) : 0;
}

static int answer_group(const char* name, gid_t id, struct group* gr, char* buffer, size_t room,
                        struct group** result) {
    struct entry e;
    *result = NULL;
    return find('g', name, id, &e) ? fill_group(&e, gr, buffer, room, result) : 0;
}

/* No entry has an empty name, so a null name finds none. */
int getpwuid_r(uid_t uid, struct passwd* pw, char* buffer, size_t room, struct passwd** result) {
    return answer_user(NULL, uid, pw, buffer, room, result);
}
int getpwnam_r(const char* name, struct passwd* pw, char* buffer, size_t room, struct passwd** result) {
    return answer_user(name != NULL ? name : "", 0, pw, buffer, room, result);
}
int getgrgid_r(gid_t gid, struct group* gr, char* buffer, size_t room, struct group** result) {
    return answer_group(NULL, gid, gr, buffer, room, result);
}
int getgrnam_r(const char* name, struct group* gr, char* buffer, size_t room, struct group** result) {
    return answer_group(name != NULL ? name : "", 0, gr, buffer, room, result);
}

static struct passwd static_user;
static struct group static_group;
static char static_buffer[1024];

struct passwd* getpwuid(uid_t uid) {
    struct passwd* out = NULL;
    return getpwuid_r(uid, &static_user, static_buffer, sizeof static_buffer, &out) == 0 ? out : NULL;
}

struct passwd* getpwnam(const char* name) {
    struct passwd* out = NULL;
    return getpwnam_r(name, &static_user, static_buffer, sizeof static_buffer, &out) == 0 ? out : NULL;
}

struct group* getgrgid(gid_t gid) {
    struct group* out = NULL;
    return getgrgid_r(gid, &static_group, static_buffer, sizeof static_buffer, &out) == 0 ? out : NULL;
}

struct group* getgrnam(const char* name) {
    struct group* out = NULL;
    return getgrnam_r(name, &static_group, static_buffer, sizeof static_buffer, &out) == 0 ? out : NULL;
}

/* The walks of the whole databases find no one. */
void setpwent(void) {}
void endpwent(void) {}
struct passwd* getpwent(void) {
    errno = ENOENT;
    return NULL;
}
int getpwent_r(struct passwd* pw, char* buffer, size_t room, struct passwd** result) {
    (void)pw;
    (void)buffer;
    (void)room;
    *result = NULL;
    return ENOENT;
}
void setgrent(void) {}
void endgrent(void) {}
struct group* getgrent(void) {
    errno = ENOENT;
    return NULL;
}
int getgrent_r(struct group* gr, char* buffer, size_t room, struct group** result) {
    (void)gr;
    (void)buffer;
    (void)room;
    *result = NULL;
    return ENOENT;
}
