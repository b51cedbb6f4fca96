#pragma once

// The program's log as a test reads it: lines are written by the log's own thread, so a
// test reads the file once the lines written before have reached it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "log/log.h"
#include "temp_dir.h"

namespace corvanel::testing {

// What the log file `file` holds once every line written before the call is in it; empty
// when there is no such file.
inline std::string read_log(const std::filesystem::path& file) {
    EXPECT_TRUE(log::flush_log(std::chrono::seconds(10))) << "the log's writer didn't take the lines within 10 s";
    std::error_code error;
    return std::filesystem::exists(file, error) ? read_file(file) : std::string();
}

}  // namespace corvanel::testing
