#include "commands/on_writer.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "log/log.h"

namespace corvanel::commands {

std::string slow_save_sentence(std::string_view what) {
    return fmt::format("Saving {} is taking long: the disk hasn't answered in {} seconds", what,
                       platform::kSlowWrite.count());
}

namespace {

// The answer of a page's save on the writer, given once: the slow sentence first when the disk
// takes long, and then what became of the save goes to the log instead.
struct PageAnswer {
    PageAnswer(std::string w, Answer a) : what(std::move(w)), answer(std::move(a)) {}

    void slow() {
        {
            // The outcome and the slow notice come on different threads: whichever comes
            // first answers, and an outcome after the slow sentence goes to the log.
            const std::lock_guard lock(mutex);
            if (given) return;
            told_slow = true;
        }
        answer(tl::unexpected(slow_save_sentence(what)));
    }
    // `logged`: a failure the writer has logged already.
    void give(Outcome outcome, bool logged) {
        bool after_slow = false;
        {
            const std::lock_guard lock(mutex);
            given = true;
            after_slow = told_slow;
        }
        if (after_slow) {
            if (outcome) log::write_log_line(fmt::format("Saved {} after all", what));
            else if (!logged) log::write_log_line(outcome.error());
        }
        answer(std::move(outcome));
    }

    const std::string what;
    const Answer answer;
    std::mutex mutex;
    bool told_slow = false;
    bool given = false;
};

}  // namespace

WrittenAnswer answer_when_written(Answer answer, std::string what) {
    auto page = std::make_shared<PageAnswer>(std::move(what), std::move(answer));
    return {[page](const platform::WriteOutcome& written) {
                page->give(written ? null_result() : Outcome(tl::unexpected(written.error())), true);
            },
            [page] { page->slow(); }};
}

void save_on_writer(core::Shared& shared, std::string what, std::function<std::optional<Outcome>()> job,
                    Answer answer) {
    struct Save {
        std::optional<Outcome> outcome;  // the job's, set on the writer's thread before `done`
        bool answers_itself = false;     // the job left the answer to a write of its own
    };
    auto save = std::make_shared<Save>();
    auto page = std::make_shared<PageAnswer>(what, std::move(answer));
    platform::FileWriter::Options options;
    options.slow = [page] { page->slow(); };
    options.done = [save, page](const platform::WriteOutcome& written) {
        if (written && save->answers_itself) return;
        if (save->outcome) return page->give(std::move(*save->outcome), false);
        page->give(tl::unexpected(written ? std::string("The save ended without an outcome") : written.error()), true);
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
