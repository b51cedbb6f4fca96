#include "live/live_threads.h"

#include <thread>

#include "live/claude_status.h"
#include "live/mic_meter.h"
#include "platform/base/thread_name.h"

namespace corvanel::live {

void start_live_threads(const std::shared_ptr<core::Shared>& shared, PollerSources sources) {
    std::shared_ptr<platform::CaptureRunner> runner =
        sources.runner ? sources.runner : std::make_shared<platform::LinuxCaptureRunner>();
    platform::named_thread("live poller", [shared, sources = std::move(sources)] {
        live_poller_thread(shared, sources, std::stop_token{});
    }).detach();
    platform::named_thread("claude status", [shared, runner] {
        claude_status_thread(shared, runner, std::stop_token{});
    }).detach();
    start_mic_meter(shared);
}

}  // namespace corvanel::live
