// The editor window, a process of its own that the resident program starts when the user
// opens the editor and ends a while after the window is closed. It shows the page in a
// GTK window with WebKitGTK and carries the page's messages to the resident program over
// the socket it was given (descriptor N of `--channel=N`), which answers them; it shows
// the file dialogs the resident program asks for, and asks before its window closes, or the
// program quits, while the page holds edits the program refused to save. When the channel ends, so does it; and
// when the program that started it ends (`--parent=<id>`), it is ended with it. When its
// display goes away, it ends quietly with an exit code that says so.
#include <fcntl.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <span>
#include <thread>

#include "platform/gtk/window_gtk.h"
#include "platform/window/editor_channel.h"
#include "platform/window/window_bridge.h"
#include "platform/gtk/file_picker_gtk.h"
#include "platform/process/helper_process.h"
#include "programs/editor/ui/window_assets.h"
#include "platform/window/window_shell.h"

namespace {

using namespace corvanel;

std::optional<int> channel_descriptor(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--channel=")) {
            const auto digits = argument.substr(10);
            if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            return std::stoi(std::string(digits));
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const auto descriptor = channel_descriptor(argc, argv);
    if (!descriptor) {
        std::fputs("corvanel-editor is opened by Corvanel itself\n", stderr);
        return 2;
    }
    // The channel is this process's alone: the web engine's processes, which it starts, must
    // never hold it (they could send the program anything). Taken first, before any library
    // can start a process.
    if (::fcntl(*descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        std::fputs("corvanel-editor was given no channel\n", stderr);
        return 2;
    }
    // It ends with the program that started it, whatever it is doing then.
    const auto parent = platform::parent_argument(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    if (!parent || !platform::end_with_parent(*parent)) return 0;
    auto channel = std::make_shared<platform::EditorChannel>(platform::UniqueFd(*descriptor), platform::EditorEnd::Editor);
    // The window belongs to Corvanel, as the desktop knows it.
    g_set_prgname("corvanel");

    std::mutex mutex;
    std::uint64_t next_token = 1;
    std::map<std::uint64_t, std::function<void(std::string)>> waiting;  // replies the page waits for

    platform::WindowShellOptions window;
    window.assets = [](std::string_view path) { return platform::editor_asset(path); };
    window.content_security_policy = std::string(platform::editor_content_security_policy());
    window.relay = [&, channel](std::string message, std::function<void(std::string)> reply) {
        std::uint64_t token = 0;
        {
            std::lock_guard lock(mutex);
            token = next_token++;
            waiting.emplace(token, std::move(reply));
        }
        const auto sent = channel->send(platform::EditorFrame::Call, platform::token_body(token, message));
        if (sent || sent.error() != platform::EditorChannel::Refused::TooLarge) return;
        // Longer than any call the program takes, which would end this window: answered here.
        std::function<void(std::string)> refused;
        {
            std::lock_guard lock(mutex);
            const auto found = waiting.find(token);
            if (found == waiting.end()) return;
            refused = std::move(found->second);
            waiting.erase(found);
        }
        platform::dispatch_bridge_message(
            [](platform::ShellCall& call) {
                call.reply->answer(platform::ShellReply::error(std::string(platform::kCallTooLarge)));
                return true;
            },
            message, std::move(refused));
    };
    // Without a display there is nowhere to show the window, and a display that goes away
    // takes the window with it: neither is a failure, and the program that started this
    // one, told by the exit code, shows the window again once the display is back.
    // The end with the display is asked for first, so that it holds from the moment GTK
    // has opened the display: one that goes away while the window is still being made
    // takes it too.
    platform::end_with_the_display(platform::kEditorEndedWithDisplay);
    auto made = platform::make_gtk_window_shell(std::move(window));
    if (!made) std::quick_exit(platform::kEditorEndedWithDisplay);
    std::shared_ptr<platform::WindowShell> shell = std::move(*made);
    auto picker = platform::make_gtk_file_picker();
    shell->set_close_requested([channel] { (void)channel->send(platform::EditorFrame::Closed); });

    // The channel is read on a thread of its own; what touches the window goes to the loop.
    std::thread([&, channel, shell, picker] {
        for (;;) {
            auto message = channel->receive_blocking();
            if (!message || message->kind == platform::EditorFrame::Quit) break;
            switch (message->kind) {
                case platform::EditorFrame::Reply: {
                    auto reply = platform::split_token_body(message->body);
                    if (!reply) break;
                    std::function<void(std::string)> give;
                    {
                        std::lock_guard lock(mutex);
                        const auto found = waiting.find(reply->first);
                        if (found == waiting.end()) break;
                        give = std::move(found->second);
                        waiting.erase(found);
                    }
                    give(std::string(reply->second));
                    break;
                }
                case platform::EditorFrame::Event: {
                    const auto split = message->body.find('\0');
                    if (split == std::string::npos) break;
                    shell->emit(message->body.substr(0, split), message->body.substr(split + 1));
                    break;
                }
                case platform::EditorFrame::Show:
                    (void)shell->post([shell] { shell->show_main(); });
                    break;
                case platform::EditorFrame::Hide:
                    (void)shell->post([shell] { shell->hide_main(); });
                    break;
                case platform::EditorFrame::Unsaved:
                    (void)shell->post([shell, sentence = std::move(message->body)]() mutable {
                        shell->ask_before_close(std::move(sentence));
                    });
                    break;
                case platform::EditorFrame::AskQuit:
                    (void)shell->post([shell, channel, sentence = std::move(message->body)]() mutable {
                        shell->ask_before_quit(std::move(sentence),
                                               [channel] { (void)channel->send(platform::EditorFrame::QuitAnyway); });
                    });
                    break;
                case platform::EditorFrame::Pick: {
                    auto pick = platform::split_token_body(message->body);
                    if (!pick) break;
                    // A dialog waits for the user: never on this thread, never on the loop's.
                    std::thread([channel, picker, token = pick->first, dialog = platform::read_pick_dialog(pick->second)] {
                        (void)channel->send(platform::EditorFrame::PickAnswer,
                                            platform::token_body(token, platform::pick_answer_text(picker->pick(dialog))));
                    }).detach();
                    break;
                }
                default:
                    break;
            }
        }
        (void)shell->quit(0);
    }).detach();

    const int code = shell->run();
    // The channel thread and any dialog thread may still run: end without static
    // destructors under them; the editor keeps nothing of its own on disk.
    std::fflush(nullptr);
    std::quick_exit(code);
}
