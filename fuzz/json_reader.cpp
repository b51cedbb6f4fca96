// The strict JSON reader, whole and partial, and the editor's merging reader; what reads
// whole is written and read again to the same value.

#include "fuzz_input.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    const auto text = fuzz::text(data, size);
    auto whole = json::parse(text);
    auto partial = json::parse_partial(text);
    fuzz::require(whole.has_value() == partial.has_value(), "partial and whole reads agree");
    if (whole) {
        json::Writer w(json::Writer::Style::Compact);
        json::write_value(w, *whole);
        const std::string again = w.take();
        auto reread = json::parse(again);
        fuzz::require(reread && *reread == *whole, "a written value reads back the same");
    }
    (void)json::parse_merged(text);
    return 0;
}
