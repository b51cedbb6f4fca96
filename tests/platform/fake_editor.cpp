// A stand-in for the editor process that a test hands to the resident shell: on "show" it
// sends one call, on the reply it sends the reply back as a call of its own ("echo"; one
// longer than 1 MiB as {"bytes": its length}), on
// "pick" it answers with the dialog's title as the path, and on "hide" it asks to close; it
// notes the edits not saved it is told of ("unsaved <sentence>"), and the quit questions it is
// asked ("ask quit <sentence>"), which it answers with a yes.
// It ends on "quit" or when the channel ends. What it saw goes to the file
// CORVANEL_FAKE_EDITOR_NOTES names, each test's own (tests run side by side); unset: nowhere.
//
// CORVANEL_FAKE_EDITOR_MODE makes it misbehave as a real one might:
//   "stall"  never reads its channel (a stopped or hung editor);
//   "deaf"   takes no notice of "quit" or of the channel's end, and lives on;
//   "busy"   once hidden, keeps calling, as a hidden page redrawing live keys does;
//   "flood"  on "show", announces a call of 250 MiB and writes its body as fast as the
//            socket takes it, noting each MiB written ("wrote N");
//   "exit"   ends at once with exit code 3;
//   "display"         ends as its display goes, once shown (exit code 4);
//   "display-hidden"  the same once hidden, after asking to close.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/window/editor_channel.h"

int main(int argc, char** argv) {
    using namespace corvanel::platform;
    if (argc < 2 || std::string(argv[1]) != "--channel=3") return 2;
    const char* mode_text = std::getenv("CORVANEL_FAKE_EDITOR_MODE");
    const std::string mode = mode_text != nullptr ? mode_text : "";
    if (mode == "exit") return 3;
    const char* notes = std::getenv("CORVANEL_FAKE_EDITOR_NOTES");
    std::ofstream seen(notes != nullptr ? notes : "/dev/null", std::ios::app);
    seen << "pid " << ::getpid() << "\n";
    seen.flush();
    if (mode == "stall") {
        for (;;) ::pause();
    }
    EditorChannel channel{UniqueFd(3), EditorEnd::Editor};
    std::uint64_t token = 100;
    for (;;) {
        auto message = channel.receive_blocking();
        if (!message) {
            seen << "ended\n";
            seen.flush();
            if (mode == "deaf") {
                for (;;) ::pause();
            }
            std::_Exit(0);
        }
        seen << static_cast<char>(message->kind) << "\n";
        seen.flush();
        switch (message->kind) {
            case EditorFrame::Show:
                if (mode == "display") std::_Exit(kEditorEndedWithDisplay);
                if (mode == "flood") {
                    constexpr std::uint32_t kLength = 250u << 20;
                    const char header[5] = {static_cast<char>(kLength & 0xFF), static_cast<char>((kLength >> 8) & 0xFF),
                                            static_cast<char>((kLength >> 16) & 0xFF),
                                            static_cast<char>((kLength >> 24) & 0xFF), 'C'};
                    const std::string chunk(1u << 20, ' ');
                    bool open = ::send(3, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header);
                    for (std::uint32_t mib = 1; open && mib <= (kLength >> 20); ++mib) {
                        for (std::size_t at = 0; open && at < chunk.size();) {
                            const auto n = ::send(3, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
                            if (n > 0) at += static_cast<std::size_t>(n);
                            open = n > 0 || (n < 0 && errno == EINTR);
                        }
                        if (open) seen << "wrote " << mib << "\n" << std::flush;
                    }
                    break;
                }
                (void)channel.send(EditorFrame::Call,
                                   token_body(token++, R"({"id":1,"cmd":"hello","args":{"n":1}})"));
                break;
            case EditorFrame::Reply: {
                auto reply = split_token_body(message->body);
                // A long reply comes back as its length alone.
                const std::string echoed = reply && reply->second.size() > (1u << 20)
                                               ? R"({"bytes":)" + std::to_string(reply->second.size()) + "}"
                                               : std::string(reply ? reply->second : "");
                if (reply && reply->first == 100)
                    (void)channel.send(EditorFrame::Call,
                                       token_body(token++, std::string(R"({"id":2,"cmd":"echo","args":)") + echoed + "}"));
                break;
            }
            case EditorFrame::Event:
                seen << "event " << message->body.substr(0, message->body.find('\0')) << "\n";
                break;
            case EditorFrame::Unsaved:
                seen << "unsaved " << message->body << "\n";
                break;
            case EditorFrame::AskQuit:
                seen << "ask quit " << message->body << "\n";
                seen.flush();
                (void)channel.send(EditorFrame::QuitAnyway);
                break;
            case EditorFrame::Pick: {
                auto pick = split_token_body(message->body);
                if (pick) (void)channel.send(EditorFrame::PickAnswer, token_body(pick->first, R"({"path":"/tmp/chosen"})"));
                break;
            }
            case EditorFrame::Hide:
                (void)channel.send(EditorFrame::Closed);
                if (mode == "display-hidden") std::_Exit(kEditorEndedWithDisplay);
                if (mode == "busy") {
                    // Calls every few milliseconds from now on, whatever comes back.
                    std::thread([&channel] {
                        for (std::uint64_t n = 1000;; ++n) {
                            if (!channel.send(EditorFrame::Call, token_body(n, R"({"id":9,"cmd":"live","args":{}})")))
                                return;
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        }
                    }).detach();
                }
                break;
            case EditorFrame::Quit:
                seen << "quit\n";
                seen.flush();
                if (mode == "deaf") break;
                std::_Exit(0);
            default:
                break;
        }
    }
}
