#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a layer above its own, or a library
or program declared under src/ links one of a layer above its own or compiles a source outside
its folder.

The layers are the table of the "Layers" section of docs/ARCHITECTURE.md: one row per folder
of src/, from the bottom up, naming in backticks the folder and the folders it rests on. A file
may include headers of its own folder and of every folder its folder rests on, directly or
through those; every row names a folder that exists. A subfolder with a row of its own is a layer of its own; any other subfolder
belongs to the folder above it. A library belongs to the folder whose CMakeLists.txt declares
it (add_library, or corvanel_pack_assets for a packed page), and may link the libraries of the folders it may include;
so does a program (add_executable) declared under src/. A library or program declared in a folder
without a row is a fault. CMake's commands are read whatever their case.
An include is read as the compiler reads it (a quoted one beside its file first, then from src/,
then from every folder of src/ that a CMakeLists.txt under src/ adds to an include path, which
must be named without a variable the check can't follow), with its path normalised, so "platform/../app/program.h" is an include of src/app. A library
compiles only sources of its own folder (or one generated into that folder's build folder) that
belong to its own layer. No link line under src/ names a library through a variable. No helper
of cmake/ compiles a source of src/: the folder that declares a library gives it its sources.

Usage: check_includes.py PROJECT_FOLDER
"""

import os
import re
import shlex
import sys
from pathlib import Path

SECTION = "## Layers"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# Libraries are declared by add_library, or by the build's helper that packs a page into one.
LIBRARY = re.compile(r"^\s*(?:add_library|corvanel_pack_assets)\(\s*(corvanel_\w+)", re.MULTILINE | re.IGNORECASE)
PROGRAM = re.compile(r"^\s*add_executable\(\s*([\w.+-]+)", re.MULTILINE | re.IGNORECASE)
LINKS = re.compile(r"^\s*target_link_libraries\(\s*([^\s)]+)([^)]*)\)", re.MULTILINE | re.IGNORECASE)
SOURCES = re.compile(r"^\s*(add_library|target_sources)\(\s*(corvanel_\w+)([^)]*)\)", re.MULTILINE | re.IGNORECASE)
# Variables a source list may use: the folders themselves, what set() gives in the same file,
# and what the build's embedding helper generates into the folder's build folder.
# Any command that gives a target sources, in the build's helpers under cmake/.
HELPER_SOURCES = re.compile(r"^\s*(add_library|add_executable|target_sources)\(([^)]*)\)",
                            re.MULTILINE | re.IGNORECASE)
SET = re.compile(r"^\s*set\(\s*(\w+)([^)]*)\)", re.MULTILINE | re.IGNORECASE)
INCLUDE_DIRS = re.compile(r"^\s*target_include_directories\(\s*([^\s)]+)([^)]*)\)", re.MULTILINE | re.IGNORECASE)
INCLUDE_DIR_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE", "AFTER"}
EMBED = re.compile(r"^\s*corvanel_embed_text\(\s*(\w+)", re.MULTILINE | re.IGNORECASE)
VARIABLE = re.compile(r"\$\{(\w+)\}")
GENERATED = "\0generated"  # stands for CMAKE_CURRENT_BINARY_DIR: the folder's own build folder
# Words of add_library and target_sources that are not sources.
KEYWORDS = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "EXCLUDE_FROM_ALL", "PUBLIC",
            "PRIVATE", "FILE_SET", "TYPE", "BASE_DIRS", "FILES", "HEADERS", "CXX_MODULES"}
COMMENT = re.compile(r"#[^\n]*")
NAME = re.compile(r"`([^`]+)`")
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}


class TableError(Exception):
    pass


def folder_key(name):
    """"src/json" -> "json"; "src" (the files directly in src/) -> ""."""
    name = name.rstrip("/")
    if name == "src":
        return ""
    if not name.startswith("src/"):
        raise TableError(f"the layer table names {name!r}, which is not a folder of src/")
    return name[len("src/"):]


def read_table(doc):
    """The rows of the first table after the "Layers" heading: {folder: [folders it rests on]}."""
    lines = doc.read_text(encoding="utf-8").splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == SECTION)
    except StopIteration:
        raise TableError(f'{doc} has no "{SECTION}" section') from None
    rows = {}
    in_table = False
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        folders = NAME.findall(cells[0])
        if not folders:
            continue  # the heading and its rule
        folder = folder_key(folders[0])
        if folder in rows:
            raise TableError(f"the layer table has two rows for src/{folder}".rstrip("/"))
        rows[folder] = [folder_key(name) for name in NAME.findall(cells[1])] if len(cells) > 1 else []
    if not rows:
        raise TableError(f'{doc} has no table in its "{SECTION}" section')
    for folder, below in rows.items():
        for name in below:
            if name not in rows:
                raise TableError(f"{shown(folder)} rests on {shown(name)}, which has no row in the layer table")
    return rows


def shown(folder):
    return f"src/{folder}" if folder else "src"


def folder_name(src, folder):
    """The name of a folder of src/ as the layer table writes it: "" for src itself."""
    name = folder.relative_to(src).as_posix()
    return "" if name == "." else name


def closures(rows):
    """Every folder with all the folders below it; a folder that rests on itself is an error."""
    done = {}

    def below(folder, path):
        if folder in done:
            return done[folder]
        if folder in path:
            cycle = path[path.index(folder):] + [folder]
            raise TableError("the layer table goes round: " + " -> ".join(shown(f) for f in cycle))
        reach = set()
        for name in rows[folder]:
            reach.add(name)
            reach |= below(name, path + [folder])
        done[folder] = reach
        return reach

    for folder in rows:
        below(folder, [])
    return done


def layer_of(folder, rows):
    """The row a folder of src/ belongs to: its own, or its nearest listed parent's."""
    if folder == "":
        return "" if "" in rows else None
    parts = folder.split("/")
    for end in range(len(parts), 0, -1):
        key = "/".join(parts[:end])
        if key in rows:
            return key
    return None


def header_folder(src, path, header, quoted, include_dirs=()):
    """The folder of src/ ("" for src itself) holding the header an include names, read as the
    compiler finds it (beside the file for a quoted one, then src/, then every folder of src/ a
    library adds to its include path), with "." and ".." taken out of the path; None when it
    isn't under src/."""
    places = ([path.parent, src] if quoted else [src]) + list(include_dirs)
    for place in places:
        found = Path(os.path.normpath(place / header))
        if found.is_file():
            if src not in found.parents:
                return None
            return folder_name(src, found.parent)
    return None


def check(project):
    project = Path(os.path.abspath(project))
    src = project / "src"
    rows = read_table(project / "docs" / "ARCHITECTURE.md")
    below = closures(rows)
    faults = [f"the layer table has a row for {shown(folder)}, which is not a folder"
              for folder in rows if not (src / folder).is_dir()]
    include_dirs, dir_faults = include_folders(project)
    faults += dir_faults
    files = includes = 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        if "node_modules" in path.parts:
            continue
        own_folder = folder_name(src, path.parent)
        name = path.relative_to(project).as_posix()
        own = layer_of(own_folder, rows)
        if own is None:
            faults.append(f"{name}: {shown(own_folder)} has no row in the layer table of docs/ARCHITECTURE.md")
            continue
        files += 1
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(2)
            target = header_folder(src, path, header, quoted=match.group(1) == '"', include_dirs=include_dirs)
            if target is None:
                continue  # not a header of src/ (a generated one); the compiler checks it exists
            includes += 1
            theirs = layer_of(target, rows)
            if theirs is None:
                faults.append(f'{name}:{number}: includes "{header}", and {shown(target)} has no row '
                              f"in the layer table of docs/ARCHITECTURE.md")
            elif theirs != own and theirs not in below[own]:
                rests = ", ".join(sorted(shown(f) for f in rows[own])) or "nothing"
                faults.append(f'{name}:{number}: includes "{header}" of {shown(theirs)}, which is not below '
                              f"{shown(own)} (it rests on {rests})")
    if files == 0 or includes == 0:
        faults.append(f"read no includes under {src}")
    faults += check_links(project, rows, below)
    faults += check_helpers(project)
    return faults, files, includes


def folder_variables(project, here):
    """CMake's own path variables as a CMakeLists.txt in the folder `here` sees them."""
    return {"CMAKE_CURRENT_SOURCE_DIR": [str(here)], "CMAKE_CURRENT_LIST_DIR": [str(here)],
            "PROJECT_SOURCE_DIR": [str(project)], "CMAKE_SOURCE_DIR": [str(project)],
            "CMAKE_CURRENT_BINARY_DIR": [GENERATED]}


def include_folders(project):
    """The folders of src/ other than src/ itself that a CMakeLists.txt under src/ adds to an
    include path, so that an include found through one is still checked; and the faults of
    include folders this check can't follow."""
    src = project / "src"
    folders, faults = [], []
    for path in sorted(src.rglob("CMakeLists.txt")):
        name = path.relative_to(project).as_posix()
        known = folder_variables(project, path.parent)
        text = COMMENT.sub("", path.read_text(encoding="utf-8"))
        for target, arguments in INCLUDE_DIRS.findall(text):
            words = [word for word in shlex.split(arguments) if word.upper() not in INCLUDE_DIR_KEYWORDS]
            named = paths_named(words, known, faults, f"{name}: {target} adds the include folder", "name the folder")
            for _, folder in named:
                if folder.startswith(GENERATED):
                    continue
                where = Path(os.path.normpath(path.parent / folder))
                if where != src and src in where.parents and where not in folders:
                    folders.append(where)
    return folders, faults


def check_helpers(project):
    """The build's helpers (cmake/*.cmake) compile no source of src/: a source they added would
    land in whichever library called them, whatever folder declares it."""
    src = project / "src"
    faults = []
    for path in sorted((project / "cmake").glob("*.cmake")):
        name = path.relative_to(project).as_posix()
        known = {"PROJECT_SOURCE_DIR": [str(project)], "CMAKE_SOURCE_DIR": [str(project)],
                 "CMAKE_CURRENT_LIST_DIR": [str(path.parent)]}
        text = COMMENT.sub("", path.read_text(encoding="utf-8"))
        for command, arguments in HELPER_SOURCES.findall(text):
            for word in shlex.split(arguments):
                paths = expand(word, known) or []
                named = any(src == Path(os.path.normpath(found)) or src in Path(os.path.normpath(found)).parents
                            for found in paths if os.path.isabs(found))
                if named or re.search(r"(^|[/}])src/", word):
                    faults.append(f"{name}: {command} compiles {word}, a source of src/: the folder that "
                                  f"declares the library adds it (target_sources)")
    return faults


def check_links(project, rows, below):
    """The libraries and programs declared under src/ against the layers of the folders that
    declare them."""
    src = project / "src"
    lists = sorted(src.rglob("CMakeLists.txt"))
    home = {}  # library or program -> the layer of the folder that declares it
    declared = {}  # library -> the folder whose CMakeLists.txt declares it
    faults = []
    for path in lists:
        folder = folder_name(src, path.parent)
        text = COMMENT.sub("", path.read_text(encoding="utf-8"))
        for target in LIBRARY.findall(text) + PROGRAM.findall(text):
            home[target] = layer_of(folder, rows)
            if home[target] is None:
                faults.append(f"{path.relative_to(project).as_posix()}: {target} is declared in "
                              f"{shown(folder)}, which has no row in the layer table of docs/ARCHITECTURE.md")
        for library in LIBRARY.findall(text):
            declared[library] = path.parent
    for path in lists:
        name = path.relative_to(project).as_posix()
        text = COMMENT.sub("", path.read_text(encoding="utf-8"))
        for target, links in LINKS.findall(text):
            for variable in re.findall(r"\$\{[^}]*\}", links):
                faults.append(f"{name}: {target} links {variable}, a variable: name each library it links")
        faults += check_sources(project, path, text, declared, rows)
        for target, links in LINKS.findall(text):
            own = home.get(target)
            if own is None:
                continue  # not declared under src/, or in a folder without a row (reported above)
            for linked in re.findall(r"\bcorvanel_\w+", links):
                theirs = home.get(linked)
                if theirs is not None and theirs != own and theirs not in below[own]:
                    faults.append(f"{name}: {target} links {linked} of {shown(theirs)}, which is not below "
                                  f"{shown(own)}")
    return faults


def check_sources(project, path, text, declared, rows):
    """The sources a CMakeLists.txt gives each library (add_library, target_sources) lie in the
    folder that declares the library, and in its layer."""
    src = project / "src"
    here = path.parent
    known = folder_variables(project, here)
    for variable in EMBED.findall(text):
        known[variable] = [GENERATED + "/embedded.cpp"]
    for variable, value in SET.findall(text):
        values = [expand(word, known) for word in shlex.split(value)]
        if None in values:
            known.pop(variable, None)
        else:
            known[variable] = [part for paths in values for part in paths]
    name = path.relative_to(project).as_posix()
    faults = []
    for command, library, arguments in SOURCES.findall(text):
        if library not in declared:
            continue  # not a library of src/
        folder = declared[library]
        own_name = folder_name(src, folder)
        words = shlex.split(arguments)
        if command.lower() == "add_library" and words[:1] and words[0] in ("ALIAS", "IMPORTED"):
            continue
        named = paths_named([w for w in words if w not in KEYWORDS], known, faults, f"{name}: {library} compiles",
                            "name the source")
        for word, source in named:
            if source.startswith(GENERATED):
                # generated into this folder's build folder, which it may not leave
                where, inside = None, folder == here and ".." not in Path(source).parts
            else:
                where = Path(os.path.normpath(here / source))
                inside = folder == where.parent or folder in where.parents
            if not inside:
                faults.append(f"{name}: {library} compiles {word}, which is not in its folder "
                              f"{shown(own_name)}")
                continue
            if where is None:
                continue
            theirs = folder_name(src, where.parent)
            if layer_of(theirs, rows) != layer_of(own_name, rows):
                faults.append(f"{name}: {library} compiles {word} of {shown(layer_of(theirs, rows))}, "
                              f"a layer other than {shown(layer_of(own_name, rows))}")
    return faults


def paths_named(words, known, faults, what, ask):
    """Each (word, path) the words of a CMake list name, their variables replaced. A word
    through a variable this check can't follow is a fault: "{what} {word}, a path through a
    variable this check can't follow: {ask}"."""
    for word in words:
        paths = expand(word, known)
        if paths is None:
            faults.append(f"{what} {word}, a path through a variable this check can't follow: {ask}")
            continue
        for path in paths:
            yield word, path


def expand(word, known):
    """A word of a CMake list with its variables replaced: the paths it names, or None when it
    uses a variable (or a generator expression) that isn't known."""
    if "$<" in word:
        return None
    results = [word]
    for variable in set(VARIABLE.findall(word)):
        if variable not in known:
            return None
        results = [result.replace("${" + variable + "}", value)
                   for result in results for value in known[variable]]
    if any("$" in result for result in results):
        return None
    return results


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        faults, files, includes = check(Path(argv[1]))
    except TableError as error:
        print(f"layers: {error}", file=sys.stderr)
        return 1
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layers: {len(faults)} fault(s) against the layer table of docs/ARCHITECTURE.md",
              file=sys.stderr)
        return 1
    print(f"layers: {includes} includes in {files} files follow the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
