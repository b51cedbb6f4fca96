// Profile files and the editor's forms of profiles, keys and actions. A file reads the same
// in one pass as held whole; a profile that reads is written and read back to the same
// profile, in both forms.

#include "fuzz_input.h"
#include "json/reader.h"
#include "profiles/profile_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    const auto text = fuzz::text(data, size);
    const auto profile = profiles::profile_from_text(text);
    fuzz::require(profile == json::read_text_held<profiles::Profile>(text),
                  "one pass and the held reading give the same profile or error");
    if (profile) {
        auto written = profiles::profile_to_text(*profile);
        fuzz::require(written.has_value(), "a profile that was read can be written");
        auto reread = profiles::profile_from_text(*written);
        fuzz::require(reread && *reread == *profile, "a written profile reads back the same");
        auto editor = json::parse_merged(profiles::profile_to_editor(*profile));
        fuzz::require(editor.has_value(), "the editor form is JSON");
        auto from_editor = profiles::profile_from_value(*editor);
        fuzz::require(from_editor && *from_editor == *profile, "the editor form reads back the same");
    }
    if (auto value = json::parse_merged(text)) {
        (void)profiles::profile_from_value(*value);
        (void)profiles::key_from_value(*value);
        (void)profiles::action_from_value(*value);
        (void)profiles::keys_from_value(*value);
        (void)profiles::when_from_value(*value);
    }
    return 0;
}
