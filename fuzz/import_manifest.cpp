// An Elgato or Stream Dock page manifest from another program's files: whatever it holds,
// its keys convert onto a deck without a key off the deck's grid, and the report's notes
// of it stay within their bounds. Reading only its name gives the same verdict and the same
// name as reading it whole.

#include "devices/device_def.h"
#include "fuzz_input.h"
#include "import/elgato.h"
#include "import/foreign_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    const auto text = fuzz::text(data, size);
    const auto manifest = import::parse_foreign_json(text);
    const auto name = import::foreign_json_name(text);
    fuzz::require(manifest.has_value() == name.has_value(), "the name pass reads what the whole read reads");
    if (!manifest) {
        fuzz::require(manifest.error() == name.error(), "the name pass refuses for the same reason");
        return 0;
    }
    const auto whole_name = import::text_member(&*manifest, "Name");
    fuzz::require(name->has_value() == whole_name.has_value() && (!whole_name || **name == *whole_name),
                  "the name pass finds the same name");
    devices::DeviceDef model;
    model.id = "fuzz-deck";
    model.layout = {3, 5};
    model.display_only = {4};
    // Folders that don't exist: no picture is found and nothing is written.
    const std::filesystem::path nowhere = "/nonexistent/corvanel-fuzz";
    const import::ElgatoPage page = import::convert_elgato_page(*manifest, model, nowhere / "page",
                                                                {nowhere / "plugins"}, nowhere / "data");
    for (const auto& [position, key] : page.keys)
        fuzz::require(position < 15 && position != 4, "keys stay on the deck's buttons");
    fuzz::require(page.notes.size() <= import::ReportNotes::kMaxShownNotes, "a page keeps no more notes than a report shows");
    import::ImportSummary summary;
    for (const auto& note : page.notes) summary.notes.add(note.text, note.times);
    const std::string report = import::write_import_report(summary, "Elgato Stream Deck", {});
    fuzz::require(report.size() < (1u << 20), "the report stays small");
    return 0;
}
