// A stand-in for the editor process that a test hands to the resident shell: on "show" it
// sends one call, on the reply it sends the reply back as a call of its own ("echo"), on
// "pick" it answers with the dialog's title as the path, and on "hide" it asks to close.
// It ends on "quit" or when the channel ends, writing what it saw beside itself.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/editor_channel.h"

int main(int argc, char** argv) {
    using namespace corvanel::platform;
    if (argc < 2 || std::string(argv[1]) != "--channel=3") return 2;
    EditorChannel channel{UniqueFd(3)};
    std::ofstream seen(argv[0] + std::string(".seen"), std::ios::app);
    std::uint64_t token = 100;
    for (;;) {
        auto message = channel.receive_blocking();
        if (!message) {
            seen << "ended\n";
            return 0;
        }
        seen << static_cast<char>(message->kind) << "\n";
        seen.flush();
        switch (message->kind) {
            case EditorFrame::Show:
                (void)channel.send(EditorFrame::Call,
                                   token_body(token++, R"({"id":1,"cmd":"hello","args":{"n":1}})"));
                break;
            case EditorFrame::Reply: {
                auto reply = split_token_body(message->body);
                if (reply && reply->first == 100)
                    (void)channel.send(EditorFrame::Call,
                                       token_body(token++, std::string(R"({"id":2,"cmd":"echo","args":)") +
                                                               std::string(reply->second) + "}"));
                break;
            }
            case EditorFrame::Event:
                seen << "event " << message->body.substr(0, message->body.find('\0')) << "\n";
                break;
            case EditorFrame::Pick: {
                auto pick = split_token_body(message->body);
                if (pick) (void)channel.send(EditorFrame::PickAnswer, token_body(pick->first, R"({"path":"/tmp/chosen"})"));
                break;
            }
            case EditorFrame::Hide:
                (void)channel.send(EditorFrame::Closed);
                break;
            case EditorFrame::Quit:
                seen << "quit\n";
                return 0;
            default:
                break;
        }
    }
}
