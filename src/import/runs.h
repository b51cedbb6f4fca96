#pragma once

// One import run from start to end, as the editor's import commands start it: finding the
// source, converting it, logging, showing the converted profiles, writing the report file
// and reloading the profiles. Runs never overlap: a second one waits for the first.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/shared.h"
#include "import/services.h"

namespace corvanel::import {

// Lets one import run in at a time.
class ImportGate {
public:
    // Waits until no other run is inside; the run is inside while the lock is held.
    std::unique_lock<std::mutex> enter();
    // How many runs wait to get in.
    std::uint64_t waiting() const;

private:
    std::mutex mutex_;
    mutable std::mutex count_mutex_;
    std::uint64_t waiting_ = 0;
};

// The gate every run of this program passes.
ImportGate& import_gate();

// Imports the Stream Dock app's profiles: the report text, or the sentence that ended it.
tl::expected<std::string, std::string> run_stream_dock_import(core::Shared& shared,
                                                              const ImportServices& services);

// Imports the Elgato app's profiles (`file` none) or one exported profile file onto the
// deck model `device`.
tl::expected<std::string, std::string> run_elgato_import(core::Shared& shared, const ImportServices& services,
                                                         std::string_view device,
                                                         const std::optional<std::string>& file);

}  // namespace corvanel::import
