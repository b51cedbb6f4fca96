// Reading 16 MiB profile files of several shapes: many keys, actions nested as deep as the
// nesting limit allows (many of them), one deep action with a wide list of steps at the
// bottom, and the same with each level nested in the last step of the level above. Each
// shape reports the time to read it and, as counters, the file size and the most heap memory
// the read held at once, counted as the allocator holds it (each block with its 8-byte
// header): peak_ratio is that peak over the file size, reading_ratio the memory in use while
// reading, the file's text and that peak, over the file size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "counting_new.h"
#include "profiles/profile_json.h"

namespace {

using namespace corvanel;

constexpr std::size_t target_size = 16u << 20;

std::string wrap_keys(const std::string& keys) {
    return R"({"name": "Big", "device": "mirabox-153", "pages": [{"name": "Main", "keys": {)" + keys + "}}]}";
}

std::string many_keys() {
    std::string keys;
    for (int i = 0; keys.size() < target_size; ++i) {
        keys += fmt::format(R"({}"{}": {{"title": "Key {}", "glyph": "mic", "textColor": "#F0F2F5", )"
                            R"("action": {{"type": "hotkey", "chords": [["ctrl", "shift", "{}"]]}}}})",
                            i ? ", " : "", i, i, i % 10);
    }
    return wrap_keys(keys);
}

std::string nested(int depth, const std::string& bottom) {
    std::string action = R"({"type": "multi", "steps": [)" + bottom + "]}";
    for (int i = 1; i < depth; ++i) action = R"({"steps": [)" + action + R"(], "type": "multi"})";
    return action;
}

std::string deep_nesting() {
    const std::string one = nested(58, R"({"type": "wait", "ms": 250}, {"type": "text", "text": "hello"})");
    std::string keys;
    for (int i = 0; keys.size() < target_size; ++i) keys += fmt::format(R"({}"{}": {{"action": {}}})", i ? ", " : "", i, one);
    return wrap_keys(keys);
}

std::string wide_bottom() {
    std::string steps;
    for (int i = 0; steps.size() < target_size; ++i) steps += fmt::format(R"({}{{"type": "wait", "ms": {}}})", i ? ", " : "", i);
    return wrap_keys(R"("0": {"action": )" + nested(58, steps) + "}");
}

// Each level's steps hold a wait and then the next level, so every list's later elements hold
// all the levels below it.
std::string nested_last() {
    std::string steps;
    for (int i = 0; steps.size() < target_size; ++i) steps += fmt::format(R"({}{{"type": "wait", "ms": {}}})", i ? ", " : "", i);
    std::string action = R"({"type": "multi", "steps": [)" + steps + "]}";
    for (int i = 1; i < 58; ++i) action = R"({"steps": [{"type": "wait", "ms": 1}, )" + action + R"(], "type": "multi"})";
    return wrap_keys(R"("0": {"action": )" + action + "}");
}

void read_shape(benchmark::State& state, const std::string& text) {
    double peak = 0;
    double kept = 0;
    for (auto _ : state) {
        const bench::HeapMark mark;
        auto profile = profiles::profile_from_text(text);
        if (!profile) return state.SkipWithError(profile.error().c_str());
        peak = static_cast<double>(mark.peak());
        kept = static_cast<double>(mark.kept());
        benchmark::DoNotOptimize(profile);
    }
    state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["peak_ratio"] = peak / static_cast<double>(text.size());
    state.counters["reading_ratio"] = (peak + static_cast<double>(text.size())) / static_cast<double>(text.size());
    // What the profile itself holds once read.
    state.counters["kept_ratio"] = kept / static_cast<double>(text.size());
}

void BM_ReadProfileManyKeys(benchmark::State& state) {
    static const std::string text = many_keys();
    read_shape(state, text);
}
void BM_ReadProfileDeepNesting(benchmark::State& state) {
    static const std::string text = deep_nesting();
    read_shape(state, text);
}
void BM_ReadProfileWideBottom(benchmark::State& state) {
    static const std::string text = wide_bottom();
    read_shape(state, text);
}
void BM_ReadProfileNestedLast(benchmark::State& state) {
    static const std::string text = nested_last();
    read_shape(state, text);
}
BENCHMARK(BM_ReadProfileManyKeys)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadProfileDeepNesting)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadProfileWideBottom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadProfileNestedLast)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
