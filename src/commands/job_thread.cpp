/*
 * Feeds jobs through a channel to one detached thread, which the first post starts.
 */
#include "commands/job_thread.h"

#include <thread>

#include "log/log.h"
#include "platform/base/thread_name.h"

namespace corvanel::commands {

void JobThread::post(std::function<void()> job) {
    std::call_once(started_, [this] {
        auto [sender, receiver] = base::make_channel<std::function<void()>>();
        // The log line is copied in, since the detached thread may outlive this object.
        platform::named_thread(name_, [receiver = std::move(receiver), broke_down = broke_down_]() mutable {
            while (auto next = receiver.receive()) {
                // An exception leaving the thread would end the whole process.
                try {
                    (*next)();
                } catch (...) {
                    log::write_log_line(broke_down);
                }
            }
        }).detach();
        jobs_ = std::move(sender);
    });
    jobs_.send(std::move(job));
}

}  // namespace corvanel::commands
