#!/usr/bin/env python3
"""check_includes.py on small trees of its own: what it lets through and what it refuses."""

import importlib.util
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).with_name("check_includes.py")
PROJECT = CHECK.parents[2]

TABLE = """# Architecture

## Layers

| Folder | Rests on | Libraries |
|---|---|---|
| `src/base` | — | `x_base` |
| `src/json` | `src/base` | `x_json` |
| `src/platform` | `src/json` | `x_platform` |
| `src/devices/wire` | `src/platform` | `x_wire` |
| `src/devices` | `src/devices/wire` | `x_devices` |
| `src` | `src/devices` | the programs |

## Next section

| `src/other` | `src/devices` | a table that is not the layer table |
"""


class CheckIncludes(unittest.TestCase):
    def tree(self, files, table=TABLE):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        root = Path(folder.name)
        files = {"docs/ARCHITECTURE.md": table, **files}
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def check(self, files, table=TABLE):
        """The check's exit code and output on a tree of `files` with the layer table `table`."""
        root = self.tree(files, table)
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_includes_downward_pass(self):
        code, output = self.check({
            "src/base/text.h": "",
            "src/json/reader.h": '#include "base/text.h"\n',
            "src/platform/files.cpp": '#include "base/text.h"\n#include "json/reader.h"\n',
            "src/devices/wire/device.h": '#include "platform/files.h"\n',
            "src/platform/files.h": "",
            # A subfolder without a row belongs to its parent.
            "src/devices/sim/fake.cpp": '#include "devices/model.h"\n#include "devices/wire/device.h"\n',
            "src/devices/model.h": '#include "devices/wire/device.h"\n#include "base/text.h"\n',
            "src/main.cpp": '#include "devices/model.h"\n#include <vector>\n#include "generated.h"\n',
        })
        self.assertEqual(code, 0, output)
        self.assertIn("layers: 9 includes in 8 files follow the layer table", output)

    def test_upward_and_sideways_includes_fail_with_file_and_line(self):
        code, output = self.check({
            "src/base/text.h": "",
            "src/json/reader.h": '#include "base/text.h"\n',
            "src/platform/files.h": "",
            "src/json/reader.cpp": '#include "json/reader.h"\n\n#include "platform/files.h"\n',
            "src/devices/model.h": "",
            "src/devices/wire/device.h": '#include "devices/model.h"\n',
            "src/base/loop.h": '#  include "json/reader.h"\n',
            "src/json/more.cpp": "#include <platform/files.h>\n",
        })
        self.assertEqual(code, 1)
        self.assertIn('src/json/reader.cpp:3: includes "platform/files.h" of src/platform, which is not below '
                      "src/json (it rests on src/base)", output)
        self.assertIn('src/devices/wire/device.h:1: includes "devices/model.h" of src/devices', output)
        self.assertIn('src/base/loop.h:1: includes "json/reader.h" of src/json, which is not below src/base '
                      "(it rests on nothing)", output)
        self.assertIn('src/json/more.cpp:1: includes "platform/files.h" of src/platform', output)
        self.assertIn("layers: 4 fault(s)", output)

    def test_include_paths_are_normalised(self):
        files = {
            "src/base/text.h": "", "src/json/reader.h": "", "src/platform/files.h": "",
            "src/devices/model.h": "", "src/devices/wire/device.h": "",
            # "." and ".." are taken out before the layer is looked up, whether the path is read
            # from src/ or beside the including file; down the table that passes.
            "src/json/reader.cpp": ('#include "platform/../base/text.h"\n#include "./reader.h"\n'
                                    '#include "../base/text.h"\n'),
            "src/platform/files.cpp": '#include "platform/../json/../platform/files.h"\n',
        }
        code, output = self.check(files)
        self.assertEqual(code, 0, output)
        self.assertIn("layers: 4 includes in", output)
        files.update({
            "src/json/up.cpp": '#include "json/../platform/files.h"\n',
            "src/json/beside.cpp": '#include "../platform/./files.h"\n',
            "src/devices/wire/parent.cpp": '#include "devices/wire/../model.h"\n',
            "src/base/app.cpp": '#include "base/../devices/wire/../wire/device.h"\n',
        })
        code, output = self.check(files)
        self.assertEqual(code, 1, output)
        self.assertIn('src/json/up.cpp:1: includes "json/../platform/files.h" of src/platform, which is not '
                      "below src/json", output)
        self.assertIn('src/json/beside.cpp:1: includes "../platform/./files.h" of src/platform', output)
        self.assertIn('src/devices/wire/parent.cpp:1: includes "devices/wire/../model.h" of src/devices,', output)
        self.assertIn('src/base/app.cpp:1: includes "base/../devices/wire/../wire/device.h" of src/devices/wire',
                      output)
        self.assertIn("layers: 4 fault(s)", output)

    def test_includes_found_through_an_added_include_folder_are_checked(self):
        files = {
            "src/base/text.h": "", "src/json/reader.h": "", "src/platform/files.h": "",
            "src/devices/wire/device.h": "",
            # A folder of src/ on a library's include path: an include found there by its bare
            # name is still read as an include of that folder's layer.
            "src/devices/CMakeLists.txt": ("add_library(x_devices STATIC model.cpp)\n"
                                           "target_include_directories(x_devices PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wire)\n"),
            "src/devices/model.cpp": '#include "device.h"\n',
        }
        code, output = self.check(files)
        self.assertEqual(code, 0, output)
        self.assertIn("layers: 1 includes in", output)
        files.update({
            "src/json/CMakeLists.txt": ("add_library(x_json STATIC reader.cpp)\n"
                                        "TARGET_INCLUDE_DIRECTORIES(x_json PUBLIC ${PROJECT_SOURCE_DIR}/src/platform)\n"
                                        "target_include_directories(x_json PRIVATE ${ELSEWHERE})\n"),
            "src/json/reader.cpp": '#include "files.h"\n#include <files.h>\n',
        })
        code, output = self.check(files)
        self.assertEqual(code, 1, output)
        self.assertIn('src/json/reader.cpp:1: includes "files.h" of src/platform, which is not below src/json',
                      output)
        self.assertIn('src/json/reader.cpp:2: includes "files.h" of src/platform', output)
        self.assertIn("src/json/CMakeLists.txt: x_json adds the include folder ${ELSEWHERE}, a path through a "
                      "variable this check can't follow: name the folder", output)
        self.assertIn("layers: 3 fault(s)", output)

    def test_a_parent_row_keeps_out_the_subfolders_it_does_not_rest_on(self):
        # src/platform rests on its base/ row but not on its gtk/ row, so a layer that rests on
        # src/platform reaches base/ and never gtk/, though gtk/ lies inside src/platform.
        table = """## Layers

| Folder | Rests on | Libraries |
|---|---|---|
| `src/base` | — | `x_base` |
| `src/platform/base` | `src/base` | `x_platform` |
| `src/platform/gtk` | `src/platform/base` | `x_gtk` |
| `src/platform` | `src/platform/base` | none |
| `src/app` | `src/platform` | `x_app` |
| `src` | `src/app`, `src/platform/gtk` | the programs |
"""
        files = {
            "src/base/text.h": "", "src/platform/base/files.h": '#include "base/text.h"\n',
            "src/platform/gtk/window.h": '#include "platform/base/files.h"\n',
            "src/app/program.cpp": '#include "platform/base/files.h"\n',
            "src/editor_main.cpp": '#include "platform/gtk/window.h"\n#include "app/program.h"\n',
            "src/app/program.h": "",
        }
        code, output = self.check(files, table)
        self.assertEqual(code, 0, output)
        code, output = self.check({**files, "src/app/program.h": '#include "platform/gtk/window.h"\n'}, table)
        self.assertEqual(code, 1, output)
        self.assertIn('src/app/program.h:1: includes "platform/gtk/window.h" of src/platform/gtk, which is not below '
                      "src/app (it rests on src/platform)", output)
        self.assertIn("layers: 1 fault(s)", output)

    def test_library_sources_stay_in_their_folder(self):
        base = {
            "src/base/text.h": "", "src/base/text.cpp": "", "src/json/reader.cpp": '#include "base/text.h"\n',
            "src/platform/files.h": "", "src/devices/model.cpp": "", "src/devices/helpers/more.cpp": "",
            "src/devices/wire/device.cpp": "", "src/devices/CMakeLists.txt": "add_library(corvanel_devices model.cpp)\n",
        }
        code, output = self.check({**base, "src/devices/CMakeLists.txt": (
            'set(extra ${CMAKE_CURRENT_SOURCE_DIR}/helpers/more.cpp)\n'
            'corvanel_embed_text(models_cpp NAME kModels INPUTS ${PROJECT_SOURCE_DIR}/resources/a.json)\n'
            "add_library(corvanel_devices STATIC\n  model.cpp # the models\n  ./helpers/more.cpp ${extra}\n"
            '  ${models_cpp} "${CMAKE_CURRENT_BINARY_DIR}/generated/table.cpp")\n'
            "target_sources(corvanel_devices PRIVATE model.cpp)\n"
            "add_library(corvanel::devices ALIAS corvanel_devices)\n")})
        self.assertEqual(code, 0, output)
        cases = {
            "a higher folder's source": ("src/base/CMakeLists.txt",
                                         "add_library(corvanel_base text.cpp ../json/reader.cpp)\n",
                                         "src/base/CMakeLists.txt: corvanel_base compiles ../json/reader.cpp, "
                                         "which is not in its folder src/base"),
            "through the project folder": ("src/base/CMakeLists.txt",
                                           "add_library(corvanel_base ${PROJECT_SOURCE_DIR}/src/devices/model.cpp)\n",
                                           "corvanel_base compiles ${PROJECT_SOURCE_DIR}/src/devices/model.cpp, "
                                           "which is not in its folder src/base"),
            "added later": ("src/base/CMakeLists.txt",
                            "add_library(corvanel_base text.cpp)\n"
                            "target_sources(corvanel_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../json/reader.cpp)\n",
                            "corvanel_base compiles ${CMAKE_CURRENT_LIST_DIR}/../json/reader.cpp, which is not in "
                            "its folder src/base"),
            "added from a higher folder": ("src/json/CMakeLists.txt",
                                           "target_sources(corvanel_devices PRIVATE reader.cpp)\n",
                                           "src/json/CMakeLists.txt: corvanel_devices compiles reader.cpp, which is "
                                           "not in its folder src/devices"),
            "a subfolder with a row of its own": ("src/devices/CMakeLists.txt",
                                                  "add_library(corvanel_devices model.cpp wire/device.cpp)\n",
                                                  "corvanel_devices compiles wire/device.cpp of src/devices/wire, "
                                                  "a layer other than src/devices"),
            "out of its build folder": ("src/base/CMakeLists.txt",
                                        "add_library(corvanel_base ${CMAKE_CURRENT_BINARY_DIR}/../app/made.cpp)\n",
                                        "corvanel_base compiles ${CMAKE_CURRENT_BINARY_DIR}/../app/made.cpp, which "
                                        "is not in its folder src/base"),
            "a variable it can't follow": ("src/base/CMakeLists.txt",
                                           "add_library(corvanel_base text.cpp ${OTHER_SOURCES})\n",
                                           "corvanel_base compiles ${OTHER_SOURCES}, a path through a variable"),
        }
        for name, (cmake, text, message) in cases.items():
            with self.subTest(name):
                code, output = self.check({**base, cmake: text})
                self.assertEqual(code, 1, output)
                self.assertIn(message, output)
                self.assertIn("layers: 1 fault(s)", output)

    def test_a_build_helper_compiles_no_source_of_src(self):
        base = {"src/base/text.h": "", "src/json/reader.cpp": '#include "base/text.h"\n',
                "src/base/reader.cpp": "", "src/platform/files.h": "", "src/devices/wire/device.h": "", "src/base/CMakeLists.txt": "add_library(corvanel_base STATIC text.cpp)\n"}
        helper = ("function(pack target)\n  # add_library(${target} ${PROJECT_SOURCE_DIR}/src/old.cpp)\n"
                  "  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)\n"
                  "  target_link_libraries(${target} PRIVATE z)\nendfunction()\n")
        code, output = self.check({**base, "cmake/Pack.cmake": helper})
        self.assertEqual(code, 0, output)
        cases = {
            "through the project folder": ("add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/src/base/reader.cpp)",
                                           "cmake/Pack.cmake: add_library compiles ${PROJECT_SOURCE_DIR}/src/base/"
                                           "reader.cpp, a source of src/: the folder that declares the library "
                                           "adds it (target_sources)"),
            "beside the helper": ("TARGET_SOURCES(${target}\n  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src/base/reader.cpp)",
                                  "cmake/Pack.cmake: TARGET_SOURCES compiles ${CMAKE_CURRENT_LIST_DIR}/../src/base/"
                                  "reader.cpp, a source of src/"),
            "through a variable": ("target_sources(${target} PRIVATE ${ROOT}/src/base/reader.cpp)",
                                   "target_sources compiles ${ROOT}/src/base/reader.cpp, a source of src/"),
        }
        for name, (line, message) in cases.items():
            with self.subTest(name):
                code, output = self.check({**base, "cmake/Pack.cmake": helper.replace("endfunction", line + "\nendfunction")})
                self.assertEqual(code, 1, output)
                self.assertIn(message, output)
                self.assertIn("layers: 1 fault(s)", output)

    def test_program_and_library_link_lines(self):
        # The programs' folders rest on their own layers: the resident program's never on the
        # toolkit's. Link lines are read whatever the case of CMake's commands.
        table = """## Layers

| Folder | Rests on | Libraries |
|---|---|---|
| `src/base` | — | `corvanel_base` |
| `src/platform/window` | `src/base` | `corvanel_window` |
| `src/platform/gtk` | `src/platform/window` | `corvanel_gtk` |
| `src/platform` | `src/platform/window` | — |
| `src/app` | `src/platform` | `corvanel_app` |
| `src/programs/corvanel` | `src/app` | the program `corvanel` |
| `src/programs/editor` | `src/platform/gtk` | the program `corvanel-editor` |
"""
        base = {
            "src/base/text.h": "", "src/platform/window/shell.h": '#include "base/text.h"\n',
            "src/platform/gtk/gtk.cpp": "", "src/app/app.cpp": "", "src/programs/corvanel/main.cpp": "",
            "src/programs/editor/main.cpp": "",
            "src/base/CMakeLists.txt": "add_library(corvanel_base text.cpp)\n",
            "src/platform/window/CMakeLists.txt": ("add_library(corvanel_window shell.cpp)\n"
                                                   "target_link_libraries(corvanel_window PUBLIC corvanel_base)\n"),
            "src/platform/gtk/CMakeLists.txt": ("add_library(corvanel_gtk gtk.cpp)\n"
                                                "target_link_libraries(corvanel_gtk PUBLIC corvanel_window)\n"),
            "src/app/CMakeLists.txt": "add_library(corvanel_app app.cpp)\n",
            "src/programs/corvanel/CMakeLists.txt": ("add_executable(corvanel main.cpp)\n"
                                                     "target_link_libraries(corvanel PRIVATE corvanel_app\n"
                                                     "  corvanel_window)\n"),
            "src/programs/editor/CMakeLists.txt": ("add_executable(corvanel-editor main.cpp)\n"
                                                   "target_link_libraries(corvanel-editor PRIVATE corvanel_gtk)\n"),
        }
        code, output = self.check(base, table)
        self.assertEqual(code, 0, output)
        cases = {
            "the resident program links the toolkit": (
                "src/programs/corvanel/CMakeLists.txt",
                "add_executable(corvanel main.cpp)\ntarget_link_libraries(corvanel PRIVATE corvanel_app corvanel_gtk)\n",
                "src/programs/corvanel/CMakeLists.txt: corvanel links corvanel_gtk of src/platform/gtk, which is not "
                "below src/programs/corvanel"),
            "a program in capitals": (
                "src/programs/editor/CMakeLists.txt",
                "ADD_EXECUTABLE(corvanel-editor main.cpp)\nTarget_Link_Libraries(corvanel-editor corvanel_app)\n",
                "src/programs/editor/CMakeLists.txt: corvanel-editor links corvanel_app of src/app, which is not "
                "below src/programs/editor"),
            "a library in capitals": (
                "src/platform/window/CMakeLists.txt",
                "ADD_LIBRARY(corvanel_window shell.cpp)\nTARGET_LINK_LIBRARIES(corvanel_window PUBLIC corvanel_gtk)\n",
                "src/platform/window/CMakeLists.txt: corvanel_window links corvanel_gtk of src/platform/gtk, which "
                "is not below src/platform/window"),
            "a foreign source in capitals": (
                "src/platform/window/CMakeLists.txt",
                "add_library(corvanel_window shell.cpp)\nTARGET_SOURCES(corvanel_window PRIVATE ../gtk/gtk.cpp)\n",
                "corvanel_window compiles ../gtk/gtk.cpp, which is not in its folder src/platform/window"),
            "a variable link in capitals": (
                "src/programs/editor/CMakeLists.txt",
                "add_executable(corvanel-editor main.cpp)\nTARGET_LINK_LIBRARIES(corvanel-editor ${LIBS})\n",
                "corvanel-editor links ${LIBS}, a variable"),
            "a library in a folder without a row": (
                "src/extra/CMakeLists.txt", "add_library(corvanel_extra STATIC)\n",
                "src/extra/CMakeLists.txt: corvanel_extra is declared in src/extra, which has no row in the layer "
                "table"),
            "a program in a folder without a row": (
                "src/programs/CMakeLists.txt", "add_executable(corvanel-tool)\n",
                "src/programs/CMakeLists.txt: corvanel-tool is declared in src/programs, which has no row"),
        }
        for name, (cmake, text, message) in cases.items():
            with self.subTest(name):
                code, output = self.check({**base, cmake: text}, table)
                self.assertEqual(code, 1, output)
                self.assertIn(message, output)
                self.assertIn("layers: 1 fault(s)", output)

    def test_link_through_a_variable_fails(self):
        code, output = self.check({
            "src/base/text.h": "", "src/json/reader.h": "", "src/platform/files.h": "",
            "src/devices/wire/device.h": "",
            "src/json/reader.cpp": '#include "base/text.h"\n',
            "src/json/CMakeLists.txt": ("add_library(corvanel_json STATIC reader.cpp)\n"
                                        "target_link_libraries(corvanel_json PRIVATE corvanel_base dl\n"
                                        "  ${higher_libraries})  # ${not_this}\n"),
            "src/CMakeLists.txt": "add_executable(corvanel main.cpp)\ntarget_link_libraries(corvanel ${CMAKE_DL_LIBS})\n",
        })
        self.assertEqual(code, 1, output)
        self.assertIn("src/json/CMakeLists.txt: corvanel_json links ${higher_libraries}, a variable: name each "
                      "library it links", output)
        self.assertIn("src/CMakeLists.txt: corvanel links ${CMAKE_DL_LIBS}, a variable", output)
        self.assertIn("layers: 2 fault(s)", output)

    def test_library_linking_upward_fails(self):
        code, output = self.check({
            "src/base/text.h": "",
            "src/json/reader.cpp": '#include "base/text.h"\n',
            "src/json/CMakeLists.txt": ("add_library(corvanel_json STATIC reader.cpp)\n"
                                        "# target_link_libraries(corvanel_json PUBLIC corvanel_devices)\n"
                                        "target_link_libraries(corvanel_json\n  PUBLIC fmt::fmt PRIVATE corvanel_base)\n"),
            "src/base/more/CMakeLists.txt": "add_library(corvanel_base STATIC signal.cpp)\n",
            "src/devices/CMakeLists.txt": ("add_library(corvanel_devices STATIC a.cpp)\n"
                                           "corvanel_pack_assets(corvanel_devices_page ${page})\n"),
            "src/devices/wire/device.h": "",
            "src/platform/CMakeLists.txt": ("add_library(corvanel_platform STATIC files.cpp)\n"
                                            "target_link_libraries(corvanel_platform PRIVATE corvanel_json\n"
                                            "  corvanel_devices corvanel_devices_page)\n"),
        })
        self.assertEqual(code, 1, output)
        self.assertIn("src/platform/CMakeLists.txt: corvanel_platform links corvanel_devices of src/devices, "
                      "which is not below src/platform", output)
        self.assertIn("corvanel_platform links corvanel_devices_page of src/devices", output)
        self.assertIn("layers: 2 fault(s)", output)

    def test_folder_without_a_row_fails(self):
        code, output = self.check({
            "src/base/text.h": "",
            "src/extra/thing.cpp": '#include "base/text.h"\n',
            "src/json/reader.cpp": '#include "extra/thing.h"\n',
            "src/extra/thing.h": "",
        })
        self.assertEqual(code, 1)
        self.assertIn("src/extra/thing.cpp: src/extra has no row in the layer table", output)
        self.assertIn('src/json/reader.cpp:1: includes "extra/thing.h", and src/extra has no row', output)

    def test_row_for_a_missing_folder_fails(self):
        table = TABLE.replace("| `src` |", "| `src/gone` | `src/devices` | `x_gone` |\n| `src` |")
        code, output = self.check({
            "src/base/text.h": "", "src/json/reader.h": "", "src/platform/files.h": "",
            "src/devices/model.h": '#include "base/text.h"\n', "src/devices/wire/device.h": "", "src/main.cpp": "",
        }, table)
        self.assertEqual(code, 1, output)
        self.assertIn("the layer table has a row for src/gone, which is not a folder", output)
        self.assertIn("layers: 1 fault(s)", output)

    def test_table_faults_fail(self):
        cases = {
            "a cycle": (TABLE.replace("| `src/base` | — |", "| `src/base` | `src/platform` |"),
                        "the layer table goes round: src/base -> src/platform -> src/json -> src/base"),
            "an unknown folder": (TABLE.replace("| `src/base` | — |", "| `src/base` | `src/nowhere` |"),
                                  "src/base rests on src/nowhere, which has no row in the layer table"),
            "two rows": (TABLE.replace("| `src` |", "| `src/json` |"), "the layer table has two rows for src/json"),
            "no section": (TABLE.replace("## Layers", "## Folders"), 'has no "## Layers" section'),
        }
        for name, (table, message) in cases.items():
            with self.subTest(name):
                code, output = self.check({"src/base/text.h": ""}, table)
                self.assertEqual(code, 1)
                self.assertIn(message, output)

    def test_the_resident_program_neither_includes_nor_links_the_svg_drawing(self):
        # The project's own table: the SVG drawing (the folder whose row names corvanel_svg)
        # lies in no layer the resident program rests on, so that including one of its headers
        # or linking its library anywhere under the resident program fails, while the SVG
        # helper program does both.
        spec = importlib.util.spec_from_file_location("check_includes", CHECK)
        layers = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(layers)
        doc = PROJECT / "docs" / "ARCHITECTURE.md"
        rows = layers.read_table(doc)
        drawing = next(layers.folder_key(folder) for folder in re.findall(
            r"^\| `(src[^`]*)` \|[^|]*\|[^|]*`corvanel_svg`", doc.read_text(encoding="utf-8"), re.MULTILINE))
        resident = {"programs/corvanel"} | layers.closures(rows)["programs/corvanel"]
        self.assertNotIn(drawing, resident, "the SVG drawing lies in a layer the resident program rests on")
        self.assertIn(drawing, layers.closures(rows)["programs/svg"])

        files = {f"src/{folder}/.keep": "" for folder in rows}
        files[f"src/{drawing}/drawing.h"] = ""
        files[f"src/{drawing}/CMakeLists.txt"] = "add_library(corvanel_svg drawing.cpp)\n"
        users = sorted(resident) + ["programs/svg"]
        for number, folder in enumerate(users):
            files[f"src/{folder}/uses_drawing.cpp"] = f'#include "{drawing}/drawing.h"\n'
            files[f"src/{folder}/CMakeLists.txt"] = (f"add_library(corvanel_user{number} uses_drawing.cpp)\n"
                                                     f"target_link_libraries(corvanel_user{number} PRIVATE corvanel_svg)\n")
        code, output = self.check(files, doc.read_text(encoding="utf-8"))
        self.assertEqual(code, 1, output)
        for number, folder in enumerate(sorted(resident)):
            self.assertIn(f'src/{folder}/uses_drawing.cpp:1: includes "{drawing}/drawing.h" of src/{drawing}, which is '
                          f"not below src/{folder}", output)
            self.assertIn(f"src/{folder}/CMakeLists.txt: corvanel_user{number} links corvanel_svg of src/{drawing}",
                          output)
        self.assertNotIn("src/programs/svg/", output)
        self.assertIn(f"layers: {2 * len(resident)} fault(s)", output)


if __name__ == "__main__":
    unittest.main()
