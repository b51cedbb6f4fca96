#pragma once

// The one way this program starts another: every child (the SVG and transfer helpers, the
// capture runs, the programs a key starts, the editor window) goes through `start_child`.
// A child gets exactly the descriptors named here, whatever this process holds: its
// standard input, output and error (each /dev/null unless given) and, when given, one
// channel as descriptor 3. Every other descriptor stays with this process, even one a
// library opened without close-on-exec. It starts with no signal blocked and every signal
// at its default, in a process group (or a session) of its own, and never through a shell.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace corvanel::platform {

struct ChildStart {
    // A bare name is looked up on the PATH; a name with a slash is used as it stands.
    std::string program;
    // Its arguments, after its own name.
    std::vector<std::string> args;
    // "NAME=value" entries; none: this process's own environment.
    std::optional<std::vector<std::string>> environment;
    // Its standard input, output and error; -1: /dev/null.
    int input = -1;
    int output = -1;
    int error = -1;
    // Becomes its descriptor 3 unless -1.
    int channel = -1;
    // A process group of its own (a terminal's Ctrl+C or Ctrl+Z meant for this program
    // doesn't reach it, and a kill of the group reaches what it started), or, for a program
    // that lives on by itself, a session of its own.
    enum class Group { own_group, own_session };
    Group group = Group::own_group;
    // The folder it starts in; none: this process's.
    std::optional<std::filesystem::path> folder;
    // Unless -1, the folder it starts in, given by an open descriptor of it (over `folder`).
    int folder_fd = -1;
    // Unless -1, the program must be the very file open on this descriptor: `program` (a
    // path with a slash; a relative one is taken from the folder it starts in) is checked to lead to
    // that file, its last part not a link, just before the program is started by that
    // path. So it sees a path it can open again as its own name (a script's $0 too), and it
    // is handed no descriptor of its file. Only a path no other user can change keeps that
    // file there until it is started, such as one in a private folder.
    int program_fd = -1;
};

// Starts the child; gives its process id (the caller reaps it) or the system's text.
tl::expected<pid_t, std::string> start_child(const ChildStart& child);

// `words` as exec takes an argument or environment list: a pointer to each word in order
// (an empty word stays, as ""), then a null pointer. The pointers are into `words`, which
// must outlive them unchanged.
std::vector<char*> argv_pointers(std::vector<std::string>& words);

}  // namespace corvanel::platform
