// Idle time from the X screensaver extension, through xcb: a lost display is an error
// state to recover from, never a reason for the program to end.
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/session/session_state.h"

namespace corvanel::platform {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kRetryAfter = std::chrono::seconds(30);
// A local X server answers in well under a millisecond; one that takes this long, even on a
// loaded machine, is wedged. No deck waits for it: only the idle time keeper's thread does.
constexpr auto kAnswerWithin = std::chrono::seconds(2);

class XcbIdleTime final : public IdleTimeSource {
public:
    explicit XcbIdleTime(std::optional<std::string> display) : display_(std::move(display)) {}
    ~XcbIdleTime() override { disconnect(); }

    std::optional<std::uint64_t> idle_ms() override {
        std::lock_guard lock(mutex_);
        if (!connection_ && !connect()) return std::nullopt;
        const auto answer = query_within(kAnswerWithin);
        if (!answer) {
            // A display that fails or doesn't answer in time is let go, and tried again later.
            disconnect();
            retry_at_ = Steady::now() + kRetryAfter;
            return std::nullopt;
        }
        auto* reply = *answer;
        if (!reply) return std::nullopt;
        const std::uint64_t ms = reply->ms_since_user_input;
        std::free(reply);
        return ms;
    }

private:
    // The screensaver's answer (null when the server refused the request), or none when
    // the connection broke or no answer came within `limit`.
    std::optional<xcb_screensaver_query_info_reply_t*> query_within(std::chrono::nanoseconds limit) {
        const auto cookie = xcb_screensaver_query_info(connection_, root_);
        if (xcb_flush(connection_) <= 0) return std::nullopt;
        const auto deadline = Steady::now() + limit;
        for (;;) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(connection_, cookie.sequence, &reply, &error) != 0) {
                std::free(error);
                return static_cast<xcb_screensaver_query_info_reply_t*>(reply);
            }
            if (xcb_connection_has_error(connection_)) return std::nullopt;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
        }
    }

    // Connects and finds the root window of the display's screen, at most every 30 seconds.
    bool connect() {
        if (Steady::now() < retry_at_) return false;
        retry_at_ = Steady::now() + kRetryAfter;
        int screen_number = 0;
        xcb_connection_t* made = xcb_connect(display_ ? display_->c_str() : nullptr, &screen_number);
        xcb_window_t root = 0;
        if (!xcb_connection_has_error(made)) {
            const auto* extension = xcb_get_extension_data(made, &xcb_screensaver_id);
            auto screens = xcb_setup_roots_iterator(xcb_get_setup(made));
            for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
            if (extension && extension->present && screens.rem > 0) root = screens.data->root;
        }
        if (root == 0) {
            xcb_disconnect(made);
            return false;
        }
        connection_ = made;
        root_ = root;
        return true;
    }

    void disconnect() {
        if (connection_) xcb_disconnect(connection_);
        connection_ = nullptr;
    }

    std::mutex mutex_;
    std::optional<std::string> display_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    Steady::time_point retry_at_{};
};

}  // namespace

std::unique_ptr<IdleTimeSource> make_x11_idle_time_source(std::optional<std::string> display) {
    return std::make_unique<XcbIdleTime>(std::move(display));
}

}  // namespace corvanel::platform
