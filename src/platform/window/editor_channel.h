#pragma once

// The private channel between the resident program and its editor window, a process of its
// own: one Unix stream socket, made as a pair when the resident starts the editor. Both
// ends send frames: a 4-byte little-endian length, then the frame's kind (one byte) and its
// body. The page's calls and their replies cross it as the bridge's own message texts
// (platform/window/window_bridge.h), so the editor process only carries them; an event
// crosses as its name and payload, from which the editor makes the page's event text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/window/file_picker.h"
#include "platform/base/files.h"

namespace corvanel::platform {

enum class EditorFrame : char {
    // Editor to resident.
    Call = 'C',      // a call message the page sent: 8-byte token, then the message text
    Closed = 'X',    // the user asked to close the window (it is hidden)
    PickAnswer = 'P',  // 8-byte token, then the dialog's answer (JSON, pick_answer_text below)
    QuitAnyway = 'Y',  // the user said to quit and lose the edits not saved (after AskQuit)
    // Resident to editor.
    Reply = 'A',     // 8-byte token, then the reply message text
    Event = 'E',     // the event's name, a zero byte, then its payload (JSON)
    Show = 'S',      // show the window, un-minimised, with the keyboard focus
    Hide = 'H',      // hide it
    Pick = 'K',      // 8-byte token, then the dialog to show (JSON, pick_dialog_text below)
    Unsaved = 'U',   // the page holds edits not saved, told in the body (a sentence; empty: none):
                     // a close of the window asks first
    AskQuit = 'W',   // the user asked the program to quit while the page holds edits not saved,
                     // told in the body: show the window and ask; QuitAnyway answers a yes
    Quit = 'Q',      // end the editor process
};

// The longest frames each way, counting the kind byte. A longer one is refused by the end
// that would send it; one announced to the other end ends the channel there at its length,
// before any of its body is read.
//
// From the editor: a call, which carries at most the largest record a command takes (a
// profile or a deck model file, 16 MiB) and the call's few words around it.
inline constexpr std::uint32_t kMaxFrameFromEditor = (16u << 20) + (1u << 20);
// To the editor: a reply with the overview or a drawing, or an event.
inline constexpr std::uint32_t kMaxFrameToEditor = 256u << 20;

// Which end of the channel an `EditorChannel` is.
enum class EditorEnd { Resident, Editor };

// The page's answer to a call longer than kMaxFrameFromEditor, which the editor never sends.
inline constexpr std::string_view kCallTooLarge = "That's too large to send to Corvanel";

// What `receive` gives once the other end has gone.
inline constexpr std::string_view kEditorChannelEnded = "The editor window's connection ended";

// The editor process's exit code when its display went away under it, or there was none to
// open: the window didn't fail, it has nowhere to show until the display is back.
inline constexpr int kEditorEndedWithDisplay = 4;

struct EditorMessage {
    EditorFrame kind;
    std::string body;
};

// A token and a text in one body, and back.
std::string token_body(std::uint64_t token, std::string_view text);
std::optional<std::pair<std::uint64_t, std::string_view>> split_token_body(std::string_view body);

// A file dialog and its answer as they cross the channel, and back. A dialog text that
// can't be read gives the default dialog; an answer that can't be read gives a sentence.
std::string pick_dialog_text(const PickDialog& dialog);
PickDialog read_pick_dialog(std::string_view text);
std::string pick_answer_text(const PickAnswer& answer);
PickAnswer read_pick_answer(std::string_view text);

// One end of the channel. Sending is safe from any thread; receiving belongs to one
// thread at a time.
//
// An end made with a queue never waits on the other side: `send` queues the frame and
// writes what the socket takes at once; the rest is written by `flush` whenever the socket
// can take more (its owner watches for that). The cap bounds what waits unsent: a frame is
// taken whole when nothing waits, and otherwise only while what waits and it stay within
// the cap; one that doesn't fit is refused (`TooLarge`) and the channel goes on. Whether
// the other side still reads is its owner's question (how long the queue makes no
// progress). An end without a queue (a blocking descriptor) writes each frame whole.
class EditorChannel {
public:
    EditorChannel(UniqueFd socket, EditorEnd end, std::size_t queue_cap = 0)
        : fd_(std::move(socket)),
          cap_(queue_cap),
          longest_sent_(end == EditorEnd::Resident ? kMaxFrameToEditor : kMaxFrameFromEditor),
          longest_received_(end == EditorEnd::Resident ? kMaxFrameFromEditor : kMaxFrameToEditor) {}

    enum class Refused {
        Gone,      // the other end has gone, or the channel was shut
        TooLarge,  // longer than this end's frames may be, or more than the queue can take now
    };
    // Which frames the cap holds back: all of them, or none, for the few bytes that stand
    // in for a frame it refused (the page must get an answer to every call) or that steer
    // the window (show, hide, quit, a dialog).
    enum class Room { WithinCap, PastCap };

    int fd() const { return fd_.get(); }
    // Sends one frame.
    tl::expected<void, Refused> send(EditorFrame kind, std::string_view body = {}, Room room = Room::WithinCap);
    // Runs whenever a frame is left waiting in an empty queue, on the sending thread with no
    // lock held: the owner starts watching the socket for room.
    void on_backlog(std::function<void()> call);
    // Writes what the socket takes of the queue now. Whether the queue is empty.
    bool flush();
    // What is queued, and when the socket last took any of it.
    std::size_t queued() const;
    std::chrono::steady_clock::time_point last_progress() const;
    // The socket failed: the other end is gone.
    bool overflowed() const;
    // Ends the channel both ways: the other side reads its end after what it was sent, and
    // every later send fails. The descriptor is closed with the object.
    void shut();

    // Reads what the socket holds without waiting (the descriptor is non-blocking) and
    // gives the next whole frame, if any has arrived. An error when the other end has gone
    // (kEditorChannelEnded) or sent something that isn't a frame of its own: one whose
    // length is past what that end sends is refused at its length, its body never read.
    tl::expected<std::optional<EditorMessage>, std::string> receive();
    // Waits for the next whole frame (a blocking descriptor).
    tl::expected<EditorMessage, std::string> receive_blocking();

private:
    std::optional<EditorMessage> take_frame(std::string& error);
    // Writes from the queue until the socket is full; false when the socket failed. Holds
    // send_mutex_.
    bool write_queued();

    UniqueFd fd_;
    const std::size_t cap_;  // 0: no queue
    const std::uint32_t longest_sent_;
    const std::uint32_t longest_received_;
    mutable std::mutex send_mutex_;
    std::string queue_;          // frames not yet written, whole
    std::size_t queue_from_ = 0;  // the first byte not yet written
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
    bool broken_ = false;
    bool shut_ = false;
    std::function<void()> on_backlog_;
    std::string pending_;  // bytes read but not yet taken as a frame
};

// A connected pair of stream sockets, both close-on-exec.
tl::expected<std::pair<UniqueFd, UniqueFd>, std::string> editor_socket_pair();

}  // namespace corvanel::platform
