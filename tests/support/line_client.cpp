/*
 * Puts one question to a Unix stream socket per call: connects, writes all the lines, half-closes
 * and reads until the other side closes, blocking throughout.
 */
#include "line_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace corvanel::testing {

std::string ask_socket(const std::filesystem::path& socket, const std::string& lines) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "no connection";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // Stays the answer when connecting fails; a side that accepts but answers nothing gives an
    // empty string instead.
    std::string answer = "no connection";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        answer.clear();
        std::string_view rest = lines;
        while (!rest.empty()) {
            const auto n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            // A write may take only part of the lines; the rest goes round again.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[256];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace corvanel::testing
