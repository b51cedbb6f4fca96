#pragma once

// Converting the Stream Dock app's installed profiles: every profile of a deck model the
// program knows becomes a profile file, one page per Stream Dock page; the profiles the
// app shows are reported so the decks can show the same after the import.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "devices/device_def.h"
#include "import/summary.h"
#include "platform/base/environment.h"
#include "platform/base/files.h"

namespace corvanel::import {

// Converts the profiles of the Stream Dock folder `folder` for the deck models `models`
// (in list order) into <data folder>/profiles. Fails with "Couldn't read Stream Dock's
// profiles: {}" when its profiles can't be listed, or when the profiles folder can't be
// made or a profile can't be saved (profiles written before stay). `env` names the
// program folders whose Stream Dock plugins are searched for pictures.
tl::expected<ConversionResult, std::string> convert_stream_dock_profiles(
    const std::filesystem::path& folder, const std::vector<devices::SharedDeviceDef>& models,
    const std::filesystem::path& data_folder, const platform::Environment& env,
    const platform::BeforeReplace& before_replace = {});

}  // namespace corvanel::import
