/*
 * Carries messages over a stream socket, which keeps no message boundaries, by framing them. A
 * frame is a four-byte length, lowest byte first, then a kind byte and the body; the length counts
 * the kind and the body. send writes whole frames under a lock, while both receive methods gather
 * bytes in pending_ and let take_frame cut frames off its front. pending_ has no lock here, so one
 * thread at a time may receive.
 */
#include "platform/editor_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvanel::platform {

namespace {

constexpr std::string_view kGone = "The editor window's connection ended";

bool known_kind(char kind) {
    switch (static_cast<EditorFrame>(kind)) {
        case EditorFrame::Call:
        case EditorFrame::Closed:
        case EditorFrame::PickAnswer:
        case EditorFrame::Reply:
        case EditorFrame::Event:
        case EditorFrame::Show:
        case EditorFrame::Hide:
        case EditorFrame::Pick:
        case EditorFrame::Quit:
            return true;
    }
    return false;
}

}  // namespace

// Puts the token before the text as eight bytes, lowest first: 0x0102 becomes 02 01 and six zero
// bytes.
std::string token_body(std::uint64_t token, std::string_view text) {
    std::string body(8, '\0');
    for (int i = 0; i < 8; ++i) body[i] = static_cast<char>((token >> (8 * i)) & 0xFF);
    body.append(text);
    return body;
}

// The text returned is a view into body, so body has to outlive it. A body of exactly eight bytes
// gives an empty text.
std::optional<std::pair<std::uint64_t, std::string_view>> split_token_body(std::string_view body) {
    if (body.size() < 8) return std::nullopt;
    std::uint64_t token = 0;
    // Without the cast to unsigned char, a byte such as 0xFF could widen to a negative number and
    // set all the higher bits.
    for (int i = 0; i < 8; ++i) token |= static_cast<std::uint64_t>(static_cast<unsigned char>(body[i])) << (8 * i);
    return std::pair{token, body.substr(8)};
}

tl::expected<void, std::string> EditorChannel::send(EditorFrame kind, std::string_view body) {
    // The kind byte counts towards the limit, so the longest body is kMaxEditorFrame - 1.
    if (body.size() + 1 > kMaxEditorFrame) return tl::unexpected(std::string("That message is too large to send"));
    const auto length = static_cast<std::uint32_t>(body.size() + 1);
    std::string frame;
    frame.reserve(5 + body.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    frame.push_back(static_cast<char>(kind));
    frame.append(body);
    // Held until the whole frame is out, waits included: a second sender's bytes in the middle
    // would make the reader lose its place.
    std::lock_guard lock(send_mutex_);
    std::string_view rest = frame;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        const auto n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking end with a full socket: wait until it drains.
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(fd_.get(), &writable);
            (void)::select(fd_.get() + 1, nullptr, &writable, nullptr, nullptr);
            continue;
        }
        return tl::unexpected(std::string(kGone));
    }
    return {};
}

// Nothing returned with error still empty means more bytes are needed; with error set, the stream
// can't be followed further. For the body "hi" the length is 3: the text is the 2 bytes from
// offset 5, and 7 bytes leave pending_.
std::optional<EditorMessage> EditorChannel::take_frame(std::string& error) {
    if (pending_.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(pending_[i])) << (8 * i);
    // Checked before the body is in, so a bad length isn't waited for. While the kind byte is
    // still to come, 'C' is looked up in its place and must be a known kind.
    if (length == 0 || length > kMaxEditorFrame || !known_kind(pending_.size() > 4 ? pending_[4] : 'C')) {
        error = "The editor window sent something that isn't a message";
        return std::nullopt;
    }
    if (pending_.size() < 4 + static_cast<std::size_t>(length)) return std::nullopt;
    EditorMessage message{static_cast<EditorFrame>(pending_[4]), pending_.substr(5, length - 1)};
    pending_.erase(0, 4 + static_cast<std::size_t>(length));
    return message;
}

tl::expected<std::optional<EditorMessage>, std::string> EditorChannel::receive() {
    std::string error;
    // One recv can bring several frames, so those left over are handed out before the socket is
    // read. A caller woken by the socket should go on calling until it gets an empty optional.
    if (auto frame = take_frame(error)) return frame;
    if (!error.empty()) return tl::unexpected(error);
    char buffer[65536];
    for (;;) {
        const auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            if (auto frame = take_frame(error)) return frame;
            if (!error.empty()) return tl::unexpected(error);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<EditorMessage>{};
        return tl::unexpected(std::string(kGone));
    }
}

// Meant for a blocking descriptor: EAGAIN isn't told apart here and comes back as an ended
// connection.
tl::expected<EditorMessage, std::string> EditorChannel::receive_blocking() {
    std::string error;
    for (;;) {
        if (auto frame = take_frame(error)) return std::move(*frame);
        if (!error.empty()) return tl::unexpected(error);
        char buffer[65536];
        const auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return tl::unexpected(std::string(kGone));
    }
}

tl::expected<std::pair<UniqueFd, UniqueFd>, std::string> editor_socket_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return tl::unexpected(std::string("Couldn't open the editor window's connection: ") + os_error_text(errno));
    return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace corvanel::platform
