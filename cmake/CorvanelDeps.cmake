# Every outside library the program links, found once here so each subsystem's
# CMakeLists only names the imported targets it uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED)

# tl::expected ships as a header only.
find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
add_library(tl_expected INTERFACE)
target_include_directories(tl_expected SYSTEM INTERFACE ${TL_EXPECTED_INCLUDE_DIR})

pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)

# giflib has no pkg-config file on Debian 12.
find_library(GIF_LIBRARY gif REQUIRED)
find_path(GIF_INCLUDE_DIR gif_lib.h REQUIRED)
add_library(giflib INTERFACE)
target_include_directories(giflib SYSTEM INTERFACE ${GIF_INCLUDE_DIR})
target_link_libraries(giflib INTERFACE ${GIF_LIBRARY})
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The X11 desktop: input injection (XTest), raw input for the recorder (XInput2), monitors
# (XRandR) and the window manager's hints (Xlib).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi)
pkg_check_modules(XRANDR REQUIRED IMPORTED_TARGET xrandr)
# xcb, below Xlib: a server is asked whether it answers before Xlib connects to it.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
# Sound: the PulseAudio client (also PipeWire's PulseAudio service) and sound file decoding.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(XCB_SCREENSAVER REQUIRED IMPORTED_TARGET xcb xcb-screensaver)
# Updates: downloads over HTTPS and minisign signatures (Ed25519, BLAKE2b).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Archives: exported profiles of other deck apps are unpacked in-process.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The editor window: GTK 3, WebKitGTK 4.1 for the editor page, and Brotli for the page packed
# into it.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
include(CorvanelAssets)

# Node.js runs the front-end tools: the glyph set, the editor page and its checks. The oldest
# Node the project supports is named once, in package.json's engines field; an older one
# fails here rather than halfway through the editor page's build.
find_program(CORVANEL_NODE node REQUIRED)
execute_process(COMMAND ${CORVANEL_NODE} --version OUTPUT_VARIABLE node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_status)
file(READ ${PROJECT_SOURCE_DIR}/package.json package_json)
string(JSON node_range GET "${package_json}" engines node)
string(REGEX REPLACE "^>= *" "" node_minimum "${node_range}")
string(REGEX REPLACE "^v" "" node_version "${node_version}")
if(NOT node_status EQUAL 0 OR node_version VERSION_LESS node_minimum)
  message(FATAL_ERROR "${CORVANEL_NODE} is Node.js '${node_version}', but Corvanel's editor page needs "
                      "Node.js ${node_minimum} or later: run scripts/setup, or put a newer node first on the PATH")
endif()
message(STATUS "Node.js ${node_version} at ${CORVANEL_NODE}")
