/*
 * Serves a line-by-line request and answer protocol on a Unix socket from one thread. `open`
 * prepares the socket file, the listener and an eventfd, then hands them to `Server`, whose thread
 * polls these and the clients together. Bytes read gather in each client's `pending` until a line
 * break completes a line, which goes to the handler, and its answer is sent back before the next
 * line is taken. The client list is used by that thread alone, so it needs no lock.
 */
#include "platform/base/line_socket.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/thread_name.h"

namespace corvanel::platform {

namespace {

constexpr std::size_t kMostClients = 8;

class Server final : public LineSocketServer {
public:
    Server(std::filesystem::path path, UniqueFd listener, UniqueFd stop, Handler handler)
        : path_(std::move(path)), listener_(std::move(listener)), stop_(std::move(stop)), handler_(std::move(handler)) {
        // Started last, once the members `serve` uses are set.
        thread_ = named_thread("line socket", [this] { serve(); });
    }

    ~Server() override {
        // An eventfd takes 8-byte writes; a nonzero count makes it readable, which wakes `poll`.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
        // Waits for a handler call still running; only then may the descriptors and the handler be
        // destroyed.
        thread_.join();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

private:
    struct Client {
        UniqueFd fd;
        std::string pending;
    };

    void serve() {
        std::vector<Client> clients;
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
            for (const auto& client : clients) fds.push_back({client.fd.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            // Read the clients first: accepting may move the vector.
            std::vector<bool> closed(clients.size(), false);
            // Two entries come before the clients, so `clients[0]` is `fds[2]`. Hang-ups and
            // errors also set `revents`, and the read then finds them out.
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (fds[i + 2].revents) closed[i] = !read_from(clients[i]);
            // Goes from the back so that an erase doesn't shift the indexes still to come: with 1
            // and 3 closed, 3 goes first and 1 keeps its place.
            for (std::size_t i = clients.size(); i-- > 0;)
                if (closed[i]) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            if (fds[1].revents & POLLIN) accept_one(clients);
        }
    }

    void accept_one(std::vector<Client>& clients) {
        // Non-blocking, so that a read with nothing to fetch can't stall the other clients.
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        // Only programs of this user may drive the decks.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
        // Taken from the queue and closed by `fd`; left there, it would make `poll` return again
        // and again.
        if (clients.size() >= kMostClients) return;
        clients.push_back({std::move(fd), {}});
    }

    // Handles every whole line that arrived; false when the connection is to be closed.
    bool read_from(Client& client) {
        char buffer[512];
        // One read for each wake-up: `poll` reports what is left again, so the clients take turns.
        const auto n = ::read(client.fd.get(), buffer, sizeof buffer);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
        client.pending.append(buffer, static_cast<std::size_t>(n));
        for (;;) {
            const auto end = client.pending.find('\n');
            if (end == std::string::npos) break;
            std::string_view line(client.pending.data(), end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Runs on the serving thread, so every client waits while the handler works.
            std::string answer = line.size() > kLongestLine ? "That line is too long" : handler_(line);
            answer += '\n';
            // `line` points into `pending`, so the erase has to come after the handler's call.
            client.pending.erase(0, end + 1);
            if (!send_all(client.fd.get(), answer)) return false;
        }
        // What is left has no line break; this bound keeps a client that never sends one from
        // growing `pending` without end.
        if (client.pending.size() > kLongestLine) {
            send_all(client.fd.get(), "That line is too long\n");
            return false;
        }
        return true;
    }

    // Sends without ever waiting: a client that doesn't read its answers is dropped.
    static bool send_all(int fd, std::string_view text) {
        while (!text.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE, which would by default end the process.
            const auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::filesystem::path path_;
    UniqueFd listener_;
    UniqueFd stop_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace

tl::expected<std::unique_ptr<LineSocketServer>, std::string> LineSocketServer::open(
    const std::filesystem::path& path, Handler handler) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // `>=` leaves room for the closing zero byte, which the copy below includes.
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return tl::unexpected(fmt::format("The socket path {} is too long", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    // A socket left behind by an earlier run is replaced; nothing else is ever removed.
    struct stat existing {};
    // `lstat` looks at a symbolic link itself, so a link is refused even if it leads to a socket.
    if (::lstat(text.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return tl::unexpected(fmt::format("Couldn't make the socket {}: something else is there", text));
        ::unlink(text.c_str());
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return tl::unexpected(fmt::format("Couldn't make the socket {}: {}", text, os_error_text(errno)));
    // Until the chmod below the socket has the umask's mode; the peer check in
    // `accept_one` keeps other users out in that moment too.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return tl::unexpected(fmt::format("Couldn't make the socket {}: {}", text, os_error_text(errno)));
    // Connecting fails until `listen`, which comes after the mode is set.
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
        // Kept because `unlink` may overwrite `errno` before the message is made.
        const int error = errno;
        ::unlink(text.c_str());
        return tl::unexpected(fmt::format("Couldn't make the socket {}: {}", text, os_error_text(error)));
    }
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) {
        const int error = errno;
        ::unlink(text.c_str());
        return tl::unexpected(fmt::format("Couldn't make the socket {}: {}", text, os_error_text(error)));
    }
    // From here the `Server` owns both descriptors, and its destructor removes the socket file.
    return std::make_unique<Server>(path, std::move(listener), std::move(stop), std::move(handler));
}

}  // namespace corvanel::platform
