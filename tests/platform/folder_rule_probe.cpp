// The folder rule in a process of its own, for the tests that put a stand-in in front of the
// system's user and group look-ups (directory_service_stand_in.c): prints the name this user
// has in the user database ("user NAME", or "user none"), then "made" when FOLDER passes as
// the program's own folder, or the sentence that refuses it.
//
//   corvanel-folder-rule-probe FOLDER
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/files.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const struct passwd* self = ::getpwuid(::geteuid());
    std::printf("user %s\n", self != nullptr ? self->pw_name : "none");
    const auto made = corvanel::platform::make_own_folder(argv[1], 1);
    std::printf("%s\n", made ? "made" : made.error().text.c_str());
    return 0;
}
