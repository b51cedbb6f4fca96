#pragma once

// Reading deck model files and loading the model list: the four built-in models first,
// then every "*.json" file of the devices folder, a later model replacing an earlier one
// of the same id.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "devices/device_def.h"

namespace corvanel::devices {

// Model files are small; anything larger than this is not one.
inline constexpr std::uint64_t kMaxModelFileBytes = 16u << 20;

// The JSON texts of the built-in models, in their order.
std::vector<std::string_view> builtin_device_files();

// Reads one device file's text; the error is the JSON reader's message with its position.
tl::expected<DeviceDef, std::string> read_device_def(std::string_view text);

// Reads one device file; the error is "{path}: {reason}".
tl::expected<DeviceDef, std::string> read_device_file(const std::filesystem::path& path);

// The four built-in models, in order. A built-in text that doesn't read is a fault of the
// build and stops the program.
std::vector<SharedDeviceDef> builtin_device_models();

// The model list. Appends "{path}: {reason}" to `errors` for every file that failed to load;
// a folder that can't be listed gives the built-in models and no error.
std::vector<SharedDeviceDef> load_device_models(const std::filesystem::path& folder,
                                                std::vector<std::string>& errors);

// Loads as `load_device_models` does and writes each error line to the log, in order, as
// start-up and every reload do.
std::vector<SharedDeviceDef> load_and_log_device_models(const std::filesystem::path& folder,
                                                        std::vector<std::string>& errors);

}  // namespace corvanel::devices
