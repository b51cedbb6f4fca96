/*
 * Frames leave through `send`, either appended to a queue that `write_queued` drains as far as the
 * socket allows, or written straight out when the cap is zero. Incoming bytes gather in
 * `pending_`, where `take_frame` cuts whole frames off the front for both receive methods. One
 * mutex guards the queue and the flags `shut_` and `broken_`; `pending_` has no lock, which is why
 * a single thread must do the receiving. The remaining functions turn tokens, file dialogs and
 * their answers into frame bodies and back.
 */
#include "platform/window/editor_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvanel::platform {

namespace {

// A kind added to the enum must be added here too, or `take_frame` rejects its frames. With no
// default case, the compiler can warn about the missing one.
bool known_kind(char kind) {
    switch (static_cast<EditorFrame>(kind)) {
        case EditorFrame::Call:
        case EditorFrame::Closed:
        case EditorFrame::PickAnswer:
        case EditorFrame::QuitAnyway:
        case EditorFrame::Reply:
        case EditorFrame::Event:
        case EditorFrame::Show:
        case EditorFrame::Hide:
        case EditorFrame::Pick:
        case EditorFrame::Unsaved:
        case EditorFrame::AskQuit:
        case EditorFrame::Quit:
            return true;
    }
    return false;
}

}  // namespace

// The token goes low byte first whatever the machine's byte order: 0x0102 becomes 02 01 and six
// zero bytes, then the text.
std::string token_body(std::uint64_t token, std::string_view text) {
    std::string body(8, '\0');
    for (int i = 0; i < 8; ++i) body[i] = static_cast<char>((token >> (8 * i)) & 0xFF);
    body.append(text);
    return body;
}

// The text returned is a view into `body`, so it is valid only as long as the caller's bytes are.
// A body of exactly 8 bytes gives an empty text; a shorter one gives nothing.
std::optional<std::pair<std::uint64_t, std::string_view>> split_token_body(std::string_view body) {
    if (body.size() < 8) return std::nullopt;
    std::uint64_t token = 0;
    // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and
    // set every higher bit of the token.
    for (int i = 0; i < 8; ++i) token |= static_cast<std::uint64_t>(static_cast<unsigned char>(body[i])) << (8 * i);
    return std::pair{token, body.substr(8)};
}

tl::expected<void, EditorChannel::Refused> EditorChannel::send(EditorFrame kind, std::string_view body, Room room) {
    if (body.size() + 1 > longest_sent_) return tl::unexpected(Refused::TooLarge);
    // The length counts the kind byte but not itself: a body of 5 bytes is announced as 6 and
    // takes 10 on the wire. The check above keeps it well within 32 bits.
    const auto length = static_cast<std::uint32_t>(body.size() + 1);
    char header[5];
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    header[4] = static_cast<char>(kind);

    if (cap_ > 0) {
        std::function<void()> backlog;
        {
            std::lock_guard lock(send_mutex_);
            if (shut_ || broken_) return tl::unexpected(Refused::Gone);
            const std::size_t waiting = queue_.size() - queue_from_;
            // With a cap of 100 and 60 bytes waiting, a 40-byte body is refused, since 60 + 5 + 40
            // is 105; with nothing waiting the same test is skipped. Nothing has been queued yet,
            // so a refusal leaves the stream intact.
            if (room == Room::WithinCap && waiting > 0 && waiting + sizeof header + body.size() > cap_)
                return tl::unexpected(Refused::TooLarge);
            const bool was_empty = waiting == 0;
            if (queue_from_ > 0 && queue_from_ == queue_.size()) {
                queue_.clear();
                queue_from_ = 0;
            }
            // Header and body join the queue under one lock, so frames from different threads
            // can't mix.
            queue_.append(header, sizeof header);
            queue_.append(body);
            if (!write_queued()) broken_ = true;
            // A failed write calls the handler too, so the owner hears of it even when frames were
            // already waiting. The handler is copied here and run after the lock is released,
            // because it may call `flush` or `queued`, which take the same mutex.
            if (broken_ || (was_empty && queue_.size() > queue_from_)) backlog = on_backlog_;
        }
        if (backlog) backlog();
        if (overflowed()) return tl::unexpected(Refused::Gone);
        return {};
    }

    // The lock is held until the whole frame is out, since a second sender writing between two
    // partial writes would break the framing.
    std::lock_guard lock(send_mutex_);
    if (shut_) return tl::unexpected(Refused::Gone);
    for (std::string_view rest : {std::string_view(header, sizeof header), body}) {
        while (!rest.empty()) {
            const auto n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A non-blocking descriptor without a queue: wait for room.
                pollfd entry{fd_.get(), POLLOUT, 0};
                (void)::poll(&entry, 1, -1);
                continue;
            }
            return tl::unexpected(Refused::Gone);
        }
    }
    return {};
}

// True means the queue is empty or the socket is full; false means the socket failed. MSG_DONTWAIT
// keeps this from blocking even on a blocking descriptor, and MSG_NOSIGNAL turns a vanished peer
// into an error instead of SIGPIPE.
bool EditorChannel::write_queued() {
    while (queue_from_ < queue_.size()) {
        const auto n = ::send(fd_.get(), queue_.data() + queue_from_, queue_.size() - queue_from_,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            queue_from_ += static_cast<std::size_t>(n);
            last_progress_ = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // What was written goes once it is most of the queue.
            if (queue_from_ > (1u << 20) && queue_from_ * 2 > queue_.size()) {
                // Erasing moves the unsent bytes down, so it waits until more has been written
                // than remains: 3 MiB written of 5 is dropped, 3 of 8 is kept.
                queue_.erase(0, queue_from_);
                queue_from_ = 0;
            }
            return true;
        }
        return false;
    }
    queue_.clear();
    queue_from_ = 0;
    return true;
}

void EditorChannel::on_backlog(std::function<void()> call) {
    std::lock_guard lock(send_mutex_);
    on_backlog_ = std::move(call);
}

// False can mean a full socket or a failed one; `overflowed` tells them apart. After a shut or a
// failure nothing more is written.
bool EditorChannel::flush() {
    std::lock_guard lock(send_mutex_);
    if (shut_ || broken_) return queue_from_ == queue_.size();
    if (!write_queued()) broken_ = true;
    return queue_from_ == queue_.size();
}

std::size_t EditorChannel::queued() const {
    std::lock_guard lock(send_mutex_);
    return queue_.size() - queue_from_;
}

// Starts at construction and moves only when queued bytes are taken, so an idle channel shows an
// old time too. Read it together with `queued`.
std::chrono::steady_clock::time_point EditorChannel::last_progress() const {
    std::lock_guard lock(send_mutex_);
    return last_progress_;
}

// Set by a failed write from the queue, not by reaching the cap.
bool EditorChannel::overflowed() const {
    std::lock_guard lock(send_mutex_);
    return broken_;
}

// Shutting the socket down also wakes a thread blocked in recv. The descriptor stays open, so its
// number can't be reused under that thread.
void EditorChannel::shut() {
    std::lock_guard lock(send_mutex_);
    shut_ = true;
    (void)::shutdown(fd_.get(), SHUT_RDWR);
}

// Nothing with `error` empty means more bytes are needed; with `error` set the stream can't be
// followed further. The bad bytes stay in `pending_`, so later calls fail the same way.
std::optional<EditorMessage> EditorChannel::take_frame(std::string& error) {
    if (pending_.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(pending_[i])) << (8 * i);
    if (length > longest_received_) {
        error = "The editor window sent a message longer than Corvanel takes";
        return std::nullopt;
    }
    // When only the length has arrived, 'C' stands in as a known kind, and the real one is checked
    // once its byte is there.
    if (length == 0 || !known_kind(pending_.size() > 4 ? pending_[4] : 'C')) {
        error = "The editor window sent something that isn't a message";
        return std::nullopt;
    }
    if (pending_.size() < 4 + static_cast<std::size_t>(length)) return std::nullopt;
    EditorMessage message{static_cast<EditorFrame>(pending_[4]), pending_.substr(5, length - 1)};
    pending_.erase(0, 4 + static_cast<std::size_t>(length));
    return message;
}

// One read can bring several frames, and those left in `pending_` don't make the descriptor
// readable again. Call this until it gives an empty optional before waiting on the socket.
tl::expected<std::optional<EditorMessage>, std::string> EditorChannel::receive() {
    std::string error;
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
        return tl::unexpected(std::string(kEditorChannelEnded));
    }
}

// Here a would-block error counts as the end of the connection, so the descriptor must be a
// blocking one.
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
        return tl::unexpected(std::string(kEditorChannelEnded));
    }
}

tl::expected<std::pair<UniqueFd, UniqueFd>, std::string> editor_socket_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return tl::unexpected(std::string("Couldn't open the editor window's connection: ") + os_error_text(errno));
    return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Gives, for example,
// {"folder":false,"title":"Open","filterName":null,"extensions":["svg","png"]}.
std::string pick_dialog_text(const PickDialog& dialog) {
    std::string out = "{\"folder\":";
    out += dialog.folder ? "true" : "false";
    out += ",\"title\":";
    json::append_quoted(out, dialog.title);
    out += ",\"filterName\":";
    if (dialog.filter_name) {
        json::append_quoted(out, *dialog.filter_name);
    } else {
        out += "null";
    }
    out += ",\"extensions\":[";
    for (std::size_t i = 0; i < dialog.extensions.size(); ++i) {
        if (i > 0) out += ',';
        json::append_quoted(out, dialog.extensions[i]);
    }
    out += "]}";
    return out;
}

// Each member is taken only if its type fits; others are passed over and leave the default in
// place, as a null filterName does.
PickDialog read_pick_dialog(std::string_view text) {
    PickDialog dialog;
    auto value = json::parse(text);
    if (!value || !value->is_object()) return dialog;
    for (const auto& m : value->as_object()) {
        if (m.name == "folder" && m.value.is_bool()) dialog.folder = m.value.as_bool();
        if (m.name == "title" && m.value.is_string()) dialog.title = m.value.as_string();
        if (m.name == "filterName" && m.value.is_string()) dialog.filter_name = m.value.as_string();
        if (m.name == "extensions" && m.value.is_array())
            for (const auto& e : m.value.as_array())
                if (e.is_string()) dialog.extensions.push_back(e.as_string());
    }
    return dialog;
}

// Three outcomes, three forms: an error sentence, a null path when there is no path, or the path
// as a string.
std::string pick_answer_text(const PickAnswer& answer) {
    std::string out = "{";
    if (!answer) {
        out += "\"error\":";
        json::append_quoted(out, answer.error());
    } else if (!*answer) {
        out += "\"path\":null";
    } else {
        out += "\"path\":";
        json::append_quoted(out, (*answer)->string());
    }
    out += "}";
    return out;
}

// The first usable member decides. A path that is neither null nor a string is skipped, and if
// nothing else fits the answer becomes the error below.
PickAnswer read_pick_answer(std::string_view text) {
    auto value = json::parse(text);
    if (value && value->is_object())
        for (const auto& member : value->as_object()) {
            if (member.name == "error" && member.value.is_string()) return tl::unexpected(member.value.as_string());
            if (member.name == "path") {
                if (member.value.is_null()) return std::optional<std::filesystem::path>{};
                if (member.value.is_string()) return std::optional<std::filesystem::path>(member.value.as_string());
            }
        }
    return tl::unexpected(std::string("The editor window gave an answer the program can't read"));
}

}  // namespace corvanel::platform
