#include "commands/on_writer.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "log/log.h"

namespace corvanel::commands {

std::string slow_save_sentence(std::string_view what) {
    return fmt::format("Saving {} is taking long: the disk hasn't answered in {} seconds", what,
                       platform::kSlowWrite.count());
}

void save_on_writer(core::Shared& shared, std::string what, std::function<std::optional<Outcome>()> job,
                    Answer answer) {
    struct Save {
        std::string what;
        Answer answer;
        std::optional<Outcome> outcome;  // the job's, set on the writer's thread before `done`
        bool answers_itself = false;     // the job left the answer to a write of its own
        std::atomic<bool> told_slow{false};
    };
    auto save = std::make_shared<Save>();
    save->what = what;
    save->answer = std::move(answer);
    platform::FileWriter::Options options;
    options.slow = [save] {
        save->told_slow = true;
        save->answer(tl::unexpected(slow_save_sentence(save->what)));
    };
    options.done = [save](const platform::WriteOutcome& written) {
        if (written && save->answers_itself) return;
        Outcome outcome = save->outcome ? std::move(*save->outcome)
                                        : Outcome(tl::unexpected(written ? std::string("The save ended without an outcome")
                                                                         : written.error()));
        if (save->told_slow) {
            // The page was told it takes long; what became of it is told where the user looks.
            if (outcome) log::write_log_line(fmt::format("Saved {} after all", save->what));
            else if (written) log::write_log_line(outcome.error());
        }
        save->answer(std::move(outcome));
    };
    shared.files().run(
        std::move(what),
        [save, job = std::move(job)]() -> platform::WriteOutcome {
            save->outcome = job();
            save->answers_itself = !save->outcome.has_value();
            return {};
        },
        std::move(options));
}

}  // namespace corvanel::commands
