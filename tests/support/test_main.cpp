// Test entry point shared by every test program: before any test runs, HOME and the
// XDG folders are pointed into a fresh temporary folder, so no test can read or write
// the real home folder of whoever runs the suite, and SVG documents are drawn in the
// test's own process (the resident program draws them in its helper process).
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "render/svg/svg.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    corvanel::testing::TempDir home("corvanel-home");
    namespace fs = std::filesystem;
    auto set = [&](const char* name, const fs::path& value) {
        fs::create_directories(value);
        ::setenv(name, value.c_str(), 1);
    };
    set("HOME", home.path());
    set("XDG_CONFIG_HOME", home / ".config");
    set("XDG_STATE_HOME", home / ".local/state");
    set("XDG_DATA_HOME", home / ".local/share");
    set("XDG_CACHE_HOME", home / ".cache");
    corvanel::render::install_svg_rasterizer(corvanel::render::in_process_svg_rasterizer());
    return RUN_ALL_TESTS();
}
