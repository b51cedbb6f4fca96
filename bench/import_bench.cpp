// Importing exported Stream Deck profile files built to flood the import: one whose page
// list names its one page 8,000 times, one of fifteen 16 MiB page manifests whose every key
// gives the report a note, and one of fifteen 16 MiB manifests of tiny values (zeros and
// empty arrays), which cost the most memory per byte once parsed. Each reports the time of the whole import (unpacking,
// converting, writing the profile) and, as counters, the export's size, the report's size
// and the most heap memory the import held at once. Targets: at most 10 s and 512 MiB each,
// and a report under 1 MB.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/import/hostile_exports.h"
#include "counting_new.h"
#include "devices/device_def.h"
#include "import/elgato.h"

namespace {

using namespace corvanel;
namespace fs = std::filesystem;

fs::path work_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "corvanel-import-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

devices::DeviceDef deck() {
    devices::DeviceDef def;
    def.id = "deck-a";
    def.layout = {3, 5};
    return def;
}

template <typename Make>
void import_export(benchmark::State& state, const char* name, Make make) {
    const fs::path file = work_folder() / name;
    if (!fs::exists(file) && !make(file)) {
        state.SkipWithError("couldn't write the export");
        return;
    }
    std::size_t report_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work_folder() / "data");
        const bench::HeapMark mark;
        state.ResumeTiming();
        auto result = import::convert_elgato_file(file, work_folder() / "tmp", deck(), work_folder() / "data", {});
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        report_bytes = result->report.size();
        state.counters["peak_MiB"] = static_cast<double>(mark.peak()) / (1 << 20);
        state.ResumeTiming();
    }
    state.counters["export_KiB"] = static_cast<double>(fs::file_size(file)) / 1024;
    state.counters["report_KiB"] = static_cast<double>(report_bytes) / 1024;
}

void BM_ImportDuplicatePages(benchmark::State& state) {
    import_export(state, "copies.streamDeckProfile",
                  [](const fs::path& file) { return import::testing::write_duplicate_page_export(file, 8000); });
}
BENCHMARK(BM_ImportDuplicatePages)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportNoteFlood(benchmark::State& state) {
    import_export(state, "flood.streamDeckProfile", [](const fs::path& file) {
        return import::testing::write_note_flood_export(file, 15, (16u << 20) - 1024);
    });
}
BENCHMARK(BM_ImportNoteFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ImportTinyValues(benchmark::State& state) {
    import_export(state, "tiny.streamDeckProfile", [](const fs::path& file) {
        return import::testing::write_tiny_value_export(file, 15, (16u << 20) - 1024);
    });
}
BENCHMARK(BM_ImportTinyValues)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(work_folder(), ignored);
    return 0;
}
