// bench/editor_frame.sh's editor: stands in for corvanel-editor beside the release program
// and, once told to, sends the program one call far longer than any it takes, as a hostile
// editor process could: `editor_place` with a place of 250 MiB. It speaks the channel as the
// editor does (descriptor N of `--channel=N`), writes the frame's header and then its body as
// fast as the socket takes it, and writes what became of it to a file.
//
// Its files, named by the environment:
//   CORVANEL_FLOOD_READY  made once the program has shown the window
//   CORVANEL_FLOOD_GO     the call is sent once this exists
//   CORVANEL_FLOOD_DONE   "wrote N of M bytes; then: reply|ended" once the program answered or
//                         ended the channel
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/window/editor_channel.h"

namespace {

using namespace corvanel::platform;

std::string file_named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

// Writes all of `bytes` to `fd`, or as much as the other end takes before it ends.
std::uint64_t send_all(int fd, std::string_view bytes) {
    std::uint64_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--channel=")) fd = std::atoi(argv[i] + 10);
    }
    if (fd < 0) return 2;
    EditorChannel channel(UniqueFd(fd), EditorEnd::Editor);
    for (;;) {
        auto message = channel.receive_blocking();
        if (!message) return 0;
        if (message->kind == EditorFrame::Quit) return 0;
        if (message->kind == EditorFrame::Show) break;
    }
    std::ofstream(file_named("CORVANEL_FLOOD_READY")) << "shown\n";
    const std::filesystem::path go = file_named("CORVANEL_FLOOD_GO");
    while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // {"id":1,"cmd":"editor_place","args":{"place":{"profile":"xx…x"}}}, 250 MiB in all with
    // the token and the kind byte.
    constexpr std::uint64_t kLength = 250ull << 20;
    const std::string head = R"({"id":1,"cmd":"editor_place","args":{"place":{"profile":")";
    const std::string tail = R"("}}})";
    const std::uint64_t filler = kLength - 1 - 8 - head.size() - tail.size();
    std::string start(4, '\0');
    for (int i = 0; i < 4; ++i) start[i] = static_cast<char>((kLength >> (8 * i)) & 0xFF);
    start += static_cast<char>(EditorFrame::Call);
    start += token_body(1, head);
    std::uint64_t wrote = send_all(fd, start);
    bool open = wrote == start.size();
    const std::string chunk(1u << 20, 'x');
    for (std::uint64_t left = filler; open && left > 0;) {
        const std::string_view piece(chunk.data(), std::min<std::uint64_t>(left, chunk.size()));
        const auto sent = send_all(fd, piece);
        wrote += sent;
        left -= sent;
        open = sent == piece.size();
    }
    if (open) {
        const auto sent = send_all(fd, tail);
        wrote += sent;
        open = sent == tail.size();
    }
    std::string then = "ended";
    while (open) {
        auto message = channel.receive_blocking();
        if (!message) break;
        if (message->kind == EditorFrame::Reply) {
            then = "reply";
            break;
        }
    }
    std::ofstream(file_named("CORVANEL_FLOOD_DONE"))
        << "wrote " << wrote << " of " << (kLength + 4) << " bytes; then: " << then << "\n";
    // Kept until the program ends it, as an editor would be.
    for (;;) {
        auto message = channel.receive_blocking();
        if (!message || message->kind == EditorFrame::Quit) return 0;
    }
}
