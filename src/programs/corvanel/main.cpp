// Corvanel's entry point, the resident program: takes the quit signals before anything
// else, builds the real platform services (a GLib loop on this thread, the editor window
// as a process of its own started when it is opened, the notification-area icon over
// D-Bus with its pictures drawn when the program was built, SVG drawing in a helper
// process) and runs the program until it is asked to quit.
// It loads neither GTK nor the web engine, which live in corvanel-editor, nor librsvg and
// cairo, which live in corvanel-svg.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/program.h"
#include "log/log.h"
#include "platform/base/clock.h"
#include "platform/desktop/desktop.h"
#include "platform/base/environment.h"
#include "platform/base/files.h"
#include "platform/base/fonts.h"
#include "platform/base/heap.h"
#include "platform/process/helper_process.h"
#include "platform/hid/hid_linux.h"
#include "platform/base/known_folders.h"
#include "platform/process/processes.h"
#include "platform/base/quit_signals.h"
#include "platform/session/session_state.h"
#include "platform/tray/tray.h"
#include "platform/window/window_icon.h"
#include "platform/resident/resident_shell.h"
#include "render/svg_helper_client.h"
#include "render/svg_queue.h"
#include "render/svg_rasterizer.h"
#include "tray_pictures.h"

namespace {

// As many allocation arenas as the drawing pool may run threads.
constexpr int kHeapArenas = 4;

// The quit signals are taken before main runs, as soon as the program's own code runs at
// all: the libraries have started threads of their own by then, and a signal may land on
// any of them. A request that comes before the loop runs waits for it. The heap is set up
// for a program that stays resident before any thread of ours allocates, and the X
// authority file is named before any thread of ours connects to the X server.
[[gnu::constructor]] void set_up_before_main() {
    // Started with a standard stream closed, the quit signals' pipe would otherwise take its
    // place, and whatever is written there (a child's error output among it) would quit us.
    corvanel::platform::open_missing_standard_streams();
    (void)corvanel::platform::take_quit_signals();
    corvanel::platform::keep_heap_compact(kHeapArenas);
    corvanel::platform::name_x11_authority_file();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvanel;
    auto quit = platform::take_quit_signals();
    if (!quit) {
        fmt::print(stderr, "{}\n", quit.error());
        return 1;
    }
    auto env = std::make_shared<platform::ProcessEnvironment>();
    app::ProgramServices services;
    services.environment = env;
    services.folders = std::make_shared<platform::XdgKnownFolders>(*env);  // env lives in services
    services.fonts = platform::make_fontconfig_catalog();
    services.hid = platform::make_linux_hid_backend();
    services.clock = std::shared_ptr<platform::Clock>(std::shared_ptr<platform::Clock>{}, &platform::system_clock());
    services.idle = platform::make_x11_idle_time_source();
    services.lock = platform::make_logind_lock_state_source();
    services.watch_time_sets = platform::watch_system_time_sets;
    services.quit = std::move(*quit);

    // SVG documents are drawn by the helper program beside this one, started when one is
    // needed and ended after a quiet while. Its first start begins now, in the background,
    // while the decks are being found, so that their first pictures don't wait for it. Its
    // drawings are queued and served by a thread of their own: no deck and no loop thread
    // waits on the helper.
    platform::HelperLinkOptions svg_helper;
    svg_helper.program = platform::program_beside_this_one("corvanel-svg");
    svg_helper.thread_name = "svg helper";
    svg_helper.log = [](const std::string& line) { log::write_log_line(line); };
    // The helper's address space has a fixed ceiling from its start; one that a large
    // document left grown by more than this is replaced, so that the next drawing has the
    // whole allowance. Key glyphs and pictures leave it well within (the drawing threads'
    // stacks, some 2 MiB a processor). A sanitized build draws without a ceiling.
    if constexpr (platform::address_space_limit_possible) svg_helper.end_past_growth = 160ULL * 1024 * 1024;
    auto svg_link = std::make_shared<platform::ProcessHelperLink>(svg_helper);
    // The link draws its requests one after another and puts the next into the helper's input
    // while it works on one, so the queue hands it two at once: the one drawn and the one in its
    // input, after which the helper goes on at once while the queue hands over the next. One of
    // the two has drawn quickly before, so what another deck asks for meanwhile waits behind
    // one costly drawing at most.
    render::install_svg_rasterizer(std::make_shared<render::SvgDrawingQueue>(
        std::make_shared<render::SvgHelperClient>(svg_link), services.clock, svg_helper.deadline, 2));
    svg_link->start_early();

    platform::ResidentShellOptions window;
    window.editor_program = platform::editor_program_beside_this_one();
    window.log = [](const std::string& line) { log::write_log_line(line); };
    window.notices = platform::make_dbus_desktop_notices();
    // A window that went with the X display comes back once the desktop services reach it again.
    window.watch_display_back = platform::watch_x11_display_back;
    // An editor that ends while the X server is known to be away went with it, however it ended.
    window.display_lost = platform::x11_display_lost;
    auto shell = platform::make_resident_shell(std::move(window));
    services.picker = shell->picker();
    services.shell = std::move(shell);
    services.make_tray = [](const std::filesystem::path& state_folder, const platform::WriteAway& write_away) {
        return platform::make_status_notifier_tray(std::string(platform::kProgramIconSvg),
                                                   (state_folder / "icons").string(),
                                                   program_icon_tray_pictures(), write_away);
    };
    services.arguments.assign(argv, argv + argc);
    const int code = app::run_program(services);
    // The deck, watcher and action threads are detached and live as long as the process.
    // Ending it without running static destructors keeps them from touching torn-down
    // state in their last moments; every file worth keeping is already written. The log's
    // last lines are waited for a bounded while: a log disk that stopped answering costs
    // only them.
    (void)log::flush_log(log::kLastLinesWait);
    std::fflush(nullptr);
    std::quick_exit(code);
}
