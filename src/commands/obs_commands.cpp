#include "commands/obs_commands.h"

#include <fmt/format.h>

#include <functional>

#include "commands/context.h"
#include "commands/on_writer.h"
#include "json/writer.h"
#include "log/log.h"
#include "obs/connection.h"
#include "obs/faces.h"
#include "obs/link.h"
#include "platform/base/job_threads.h"
#include "platform/base/secrets.h"

namespace corvanel::commands {

namespace {

constexpr std::size_t kKeyringWaiting = 4;
constexpr std::string_view kSettings = "the settings";

// The answer to an added connection, given what became of the settings' write: null, or the
// notes the page shows, the password's (`password_note`) first.
Outcome added_answer(const std::string& name, const std::optional<std::string>& password_note,
                     const Outcome& written) {
    std::string note;
    if (password_note) note = *password_note + ".";
    if (!written) {
        if (!note.empty()) note += ' ';
        note += written.error() == slow_save_sentence(kSettings)
                    ? fmt::format("Saving the settings is taking long, so OBS {} isn't saved yet and may be kept "
                                  "only until Corvanel quits.",
                                  name)
                    : fmt::format("OBS {} couldn't be saved, so it is kept only until Corvanel quits.", name);
    }
    if (note.empty()) return null_result();
    json::Writer w(json::Writer::Style::Compact);
    w.begin_object();
    w.name("note");
    w.string(note);
    w.end_object();
    return json_result(w.take());
}

Outcome obs_info(EditorContext& context, const CommandArgs& args) {
    auto on = args.string("on");
    if (!on) return tl::unexpected(std::move(on.error()));
    // The page's own poller names the catalog version it holds; a call that names none,
    // or something that is no version, gets the whole answer.
    std::optional<std::uint64_t> held;
    if (const json::Value* catalog = args.find("catalog"); catalog && catalog->kind() == json::Value::Kind::U64) {
        held = catalog->as_u64();
    }
    return json_result(obs::obs_status_snapshot(*context.shared, *on, held));
}

// Keeping and forgetting a password go through the keyring, which may wait on the user to
// unlock it, or not answer at all: they run on a thread of their own, one at a time in the
// order the page asked, and the loop goes on meanwhile. A job that breaks down drops its
// answer (the page is told the command ended without one) and the thread goes on with the
// next. What waits holds its password, so past a few waiting changes a change is refused
// at once.
void on_keyring_thread(EditorContext& context, const Answer& answer, std::function<void()> job) {
    if (context.keyring->post(std::move(job)) == platform::Posted::full) {
        answer(tl::unexpected(std::string(kKeyringBusy)));
    }
    // Otherwise refused (no thread to be had): dropped with the job, the answer tells the page
    // the command ended without one.
}

void obs_add(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto name = args.string("name");
    if (!name) return answer(tl::unexpected(std::move(name.error())));
    auto host = args.string("host");
    if (!host) return answer(tl::unexpected(std::move(host.error())));
    auto port = args.u16("port");
    if (!port) return answer(tl::unexpected(std::move(port.error())));
    auto password = args.string("password");
    if (!password) return answer(tl::unexpected(std::move(password.error())));
    on_keyring_thread(context, answer,
                      [shared = context.shared, name = std::move(*name), host = std::move(*host), port = *port,
                       password = std::move(*password), answer]() -> void {
                          // Answered once the settings file holds the connection, or the disk
                          // has refused it or taken long with it: the connection is added all the
                          // same, and the page is told it is kept only until the program quits.
                          const auto written_for = [&answer](const std::string& added_name,
                                                             const std::optional<std::string>& note) {
                              return answer_when_written(
                                  [answer, added_name, note](const Outcome& written) {
                                      answer(added_answer(added_name, note, written));
                                  },
                                  std::string(kSettings));
                          };
                          auto added = obs::add_obs_connection(shared, name, host, port, password, written_for);
                          if (!added) answer(tl::unexpected(std::move(added.error())));
                      });
}

void obs_remove(EditorContext& context, const CommandArgs& args, Answer answer) {
    auto name = args.string("name");
    if (!name) return answer(tl::unexpected(std::move(name.error())));
    on_keyring_thread(context, answer, [shared = context.shared, name = std::move(*name), answer] {
        // Answered once the settings file is written, or the disk has refused it or taken long
        // with it (the writer logs which): the connection is gone for this session either way.
        if (!obs::remove_obs_connection(*shared, name,
                                        answer_when_written([answer](const Outcome&) { answer(null_result()); },
                                                            std::string(kSettings))))
            answer(null_result());
    });
}

// What a change to the OBS connections under way waits on, for the page to tell while it
// waits: "locked" (the keyring's unlock prompt), "unanswered" (the keyring's answer), or null.
Outcome keyring_wait(EditorContext& context, const CommandArgs&) {
    switch (context.shared->action().secrets->waiting()) {
        case platform::SecretWait::unlock:
            return json_result(R"("locked")");
        case platform::SecretWait::answer:
            return json_result(R"("unanswered")");
        case platform::SecretWait::nothing:
            break;
    }
    return null_result();
}

Outcome start_obs(EditorContext& context, const CommandArgs&) {
    auto started = obs::start_local_obs(*context.shared->action().processes);
    if (!started) return tl::unexpected(std::move(started.error()));
    return null_result();
}

}  // namespace

std::shared_ptr<platform::JobThreads> make_keyring_thread() {
    return std::make_shared<platform::JobThreads>(platform::JobThreads::Settings{
        .name = "keyring",
        .threads = 1,
        .keep_idle = false,
        .max_waiting = kKeyringWaiting,
        .limit = std::nullopt,
        .spare_threads = 0,
        .clock = nullptr,
        // The error's own text is left out: it may quote what it was given.
        .report = [](std::string_view) {
            log::write_log_line("Changing the OBS connections stopped on an unexpected error");
        }});
}

std::vector<Command> obs_commands() {
    return {
        {"obs_info", Runs::Inline, obs_info},
        {"obs_add", obs_add},
        {"obs_remove", obs_remove},
        {"keyring_wait", Runs::Inline, keyring_wait},
        {"start_obs", Runs::Inline, start_obs},
    };
}

}  // namespace corvanel::commands
