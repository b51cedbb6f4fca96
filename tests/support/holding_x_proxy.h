#pragma once

// An X server that stops answering in the middle of a connection: a proxy under a free
// display number (at the abstract socket name X clients try first) that carries each client's
// connection to a real server's, until told to hold. From then on it passes the server's next
// write to its client (an event, say) and nothing after it, as a server stopped right after
// sending it would, while it still takes what the clients send. Told to, it stops taking what
// the clients send instead. `hang_up` closes everything.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "silent_x_server.h"

namespace corvanel::testing {

class HoldingXProxy {
public:
    // `target`: the display carried to, such as ":5".
    explicit HoldingXProxy(const std::string& target) : target_("/tmp/.X11-unix/X" + target.substr(1)) {
        listener_ = listen_as_display(7100, 7200, display_);
        if (listener_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this] { carry(); });
    }
    ~HoldingXProxy() { hang_up(); }
    HoldingXProxy(const HoldingXProxy&) = delete;
    HoldingXProxy& operator=(const HoldingXProxy&) = delete;

    bool ok() const { return !display_.empty() && thread_.joinable(); }
    const std::string& display() const { return display_; }

    // The server's next write to a client goes through; nothing from the server after it.
    void hold_after_next_write() {
        std::lock_guard lock(mutex_);
        state_ = State::passing_one;
    }

    // Waits until a client, sent that last write, has asked the server something since
    // (and waits for an answer that won't come).
    bool wait_for_asking_held(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return asked_while_held_ > 0; });
    }

    // From now on what the clients write is left unread, so a client writing much finds its
    // writes waiting once the socket's buffer is full, as with a server that stopped taking
    // them; until `carry_on`.
    void stop_taking_writes() {
        std::lock_guard lock(mutex_);
        taking_ = false;
        writes_left_ = false;
    }
    void carry_on() {
        std::lock_guard lock(mutex_);
        taking_ = true;
    }

    // Waits until a client has written something since `stop_taking_writes` that is left
    // unread.
    bool wait_for_writes_left(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return writes_left_; });
    }

    void hang_up() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!::write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (const auto& pair : pairs_) {
            ::close(pair.client);
            ::close(pair.server);
        }
        pairs_.clear();
        for (int* fd : {&listener_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    enum class State { carrying, passing_one, holding };
    struct Pair {
        int client;
        int server;
    };

    int connect_target() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        target_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Moves what `from` has to `to`; false once either end is closed.
    static bool pass(int from, int to) {
        char buffer[65536];
        const ssize_t got = ::read(from, buffer, sizeof(buffer));
        if (got <= 0) return got < 0 && errno == EINTR;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    void carry() {
        for (;;) {
            State state = State::carrying;
            bool taking = true;
            {
                std::lock_guard lock(mutex_);
                state = state_;
                taking = taking_;
                if (!taking && !writes_left_) {
                    for (const auto& pair : pairs_) {
                        int unread = 0;
                        if (::ioctl(pair.client, FIONREAD, &unread) == 0 && unread > 0) writes_left_ = true;
                    }
                    if (writes_left_) changed_.notify_all();
                }
            }
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& pair : pairs_) {
                fds.push_back({pair.client, static_cast<short>(taking ? POLLIN : 0), 0});
                fds.push_back({pair.server, static_cast<short>(state == State::holding ? 0 : POLLIN), 0});
            }
            // A short poll, so that a hold asked for meanwhile is taken up.
            if (::poll(fds.data(), fds.size(), 20) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            if (fds[1].revents != 0) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int server = connect_target();
                    if (server >= 0) {
                        pairs_.push_back({client, server});
                    } else {
                        ::close(client);
                    }
                }
                continue;  // the pairs changed under the poll's entries
            }
            std::vector<std::size_t> closed;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                const auto& pair = pairs_[i];
                const auto& from_client = fds[2 + 2 * i];
                const auto& from_server = fds[3 + 2 * i];
                bool open = true;
                if (from_client.revents != 0) {
                    open = pass(pair.client, pair.server);
                    std::lock_guard lock(mutex_);
                    if (state_ == State::holding) {
                        ++asked_while_held_;
                        changed_.notify_all();
                    }
                }
                if (open && from_server.revents != 0) {
                    std::lock_guard lock(mutex_);
                    if (state_ != State::holding) {
                        open = pass(pair.server, pair.client);
                        if (state_ == State::passing_one) state_ = State::holding;
                    }
                }
                if (!open) closed.push_back(i);
            }
            for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
                ::close(pairs_[*it].client);
                ::close(pairs_[*it].server);
                pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }

    std::string target_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string display_;
    std::thread thread_;
    std::vector<Pair> pairs_;  // the carrying thread's own, until it has ended
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::carrying;
    int asked_while_held_ = 0;
    bool taking_ = true;
    bool writes_left_ = false;
};

}  // namespace corvanel::testing
