#pragma once

// An X server that takes connections and never answers, as a stopped or wedged server
// does: a listening socket under a free display number, at the abstract socket name X
// clients try first. A client connecting to it waits for the server's first answer until
// `hang_up`, then fails. Made to refuse, it refuses every connection at once instead.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::testing {

// Listens on the abstract socket name X clients try first, under the first free display
// number in [first, last); gives the socket (-1 when none was free) and sets `display`
// (":7000").
inline int listen_as_display(int first, int last, std::string& display) {
    for (int number = first; number < last; ++number) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path + 1, name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) {
            display = ":" + std::to_string(number);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

class SilentXServer {
public:
    // `refuse`: each connection is refused at once, as by a server that wants an authorization
    // cookie the client hasn't got, in place of never being answered.
    explicit SilentXServer(bool refuse = false) : refuse_(refuse) {
        listener_ = listen_as_display(7000, 7100, display_);
        if (listener_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this] { take_connections(); });
    }
    ~SilentXServer() { hang_up(); }
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;

    bool ok() const { return !display_.empty() && thread_.joinable(); }
    // Such as ":7000".
    const std::string& display() const { return display_; }
    // The connections taken so far.
    int taken() const { return taken_.load(); }

    // Closes every connection and stops listening: the clients waiting fail.
    void hang_up() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!::write(stop_[1], &byte, 1);
            thread_.join();
        }
        std::lock_guard lock(mutex_);
        for (const int fd : clients_) ::close(fd);
        clients_.clear();
        for (int* fd : {&listener_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    void take_connections() {
        for (;;) {
            pollfd fds[2] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (refuse_) send_refusal(client);
            std::lock_guard lock(mutex_);
            clients_.push_back(client);
            ++taken_;
        }
    }

    // Answers the client's opening with "failed" and a reason, in the byte order its first
    // byte names ('l' for least significant first, 'B' for most).
    static void send_refusal(int client) {
        pollfd p{client, POLLIN, 0};
        char order = 'l';
        if (::poll(&p, 1, 1000) <= 0 || ::read(client, &order, 1) != 1) return;
        const std::string reason = "No protocol specified";
        const std::size_t padded = (reason.size() + 3) / 4 * 4;
        const auto put16 = [order](unsigned char* at, std::size_t value) {
            at[order == 'B' ? 1 : 0] = static_cast<unsigned char>(value & 0xFF);
            at[order == 'B' ? 0 : 1] = static_cast<unsigned char>(value >> 8);
        };
        std::vector<unsigned char> reply(8 + padded, 0);
        reply[0] = 0;  // failed
        reply[1] = static_cast<unsigned char>(reason.size());
        put16(&reply[2], 11);
        put16(&reply[4], 0);
        put16(&reply[6], padded / 4);
        reason.copy(reinterpret_cast<char*>(&reply[8]), reason.size());
        (void)!::write(client, reply.data(), reply.size());
    }

    bool refuse_ = false;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string display_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::atomic<int> taken_{0};
};

}  // namespace corvanel::testing
