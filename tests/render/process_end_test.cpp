// What the drawing threads read lives as long as the process: a thread that is never joined
// (the drawing pool's, a deck worker) may still draw a key while a test binary ends, after
// every function-local static was destroyed. AddressSanitizer (the tests' build) tells a read
// of one destroyed.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "platform/base/manual_clock.h"
#include "render/decode_budget.h"
#include "render/icons/theme_list.h"
#include "render/key_look.h"
#include "render/svg_rasterizer.h"

namespace corvanel::render {
namespace {

// A thread that reads once more when asked, and the end of the process asking it: the exit
// handler is registered before `main`, so it runs after every function-local static made
// since was destroyed.
struct LateReader {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> read;
    bool asked = false;
    bool done = false;
};
LateReader* late_reader = nullptr;  // never destroyed either

void read_once_more_at_exit() {
    if (late_reader == nullptr) return;
    std::unique_lock lock(late_reader->mutex);
    late_reader->asked = true;
    late_reader->changed.notify_all();
    late_reader->changed.wait(lock, [] { return late_reader->done; });
}

[[maybe_unused]] const bool exit_handler_registered = std::atexit(read_once_more_at_exit) == 0;

// Reads once (making the statics it reads), leaves a thread that reads again as the process
// ends, and ends the process.
[[noreturn]] void end_while_a_thread_reads(std::function<void()> read) {
    read();
    late_reader = new LateReader;
    late_reader->read = std::move(read);
    std::thread([] {
        std::unique_lock lock(late_reader->mutex);
        late_reader->changed.wait(lock, [] { return late_reader->asked; });
        late_reader->read();
        late_reader->done = true;
        late_reader->changed.notify_all();
    }).detach();
    std::exit(0);
}

TEST(ProcessEnd, WhatDrawingThreadsReadOutlivesTheStatics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
    const auto document = [&] {
        return std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size());
    };
    // The rasteriser installed, and the signal its drawings are told through.
    EXPECT_EXIT(end_while_a_thread_reads([&] { (void)rasterize_svg(document(), 4, 4, SvgPlacement::fit); }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(end_while_a_thread_reads([] { svg_drawings_signal().bump(); }), ::testing::ExitedWithCode(0), "");
    // The program icons, the themes and the decode budget.
    EXPECT_EXIT(end_while_a_thread_reads([] { (void)app_icon_cache().icon("/no/such/program/anywhere"); }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(end_while_a_thread_reads([] { (void)icons::theme_list().find("Dark"); }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(end_while_a_thread_reads([] { (void)decode_budget().take(DecodeBudget::large_decode_bytes * 2); }),
                ::testing::ExitedWithCode(0), "");
    // The log, with a clock of its own and a folder that is never made.
    EXPECT_EXIT(end_while_a_thread_reads([] {
                    [[maybe_unused]] static const bool set = [] {
                        log::set_log_clock(std::make_shared<platform::ManualClock>());
                        log::set_log_folder("/nowhere/a/folder/for/the/log/of/a/program/that/ends");
                        return true;
                    }();
                    log::write_log_line("a key drawn as the program ends");
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvanel::render
