#pragma once

// The page's saves that write files: the change is made, and the files written, on the file
// writer, in order with the program's other writes, so the main loop never waits on the disk.

#include <functional>
#include <optional>
#include <string>

#include "commands/command.h"
#include "core/settings_file.h"
#include "core/shared.h"
#include "platform/base/file_writer.h"

namespace corvanel::commands {

// The sentence the page is answered with when its save hasn't finished after kSlowWrite.
std::string slow_save_sentence(std::string_view what);

// A later command answered by the file writer: null once the file it wrote is on the disk, or
// why it isn't; answered slow_save_sentence(what) at once when the disk hasn't finished it
// after kSlowWrite, what became of it then logged. Given to save_settings.
using WrittenAnswer = core::SettingsWritten;
WrittenAnswer answer_when_written(Answer answer, std::string what);

// Runs `job` on `shared`'s file writer after the writes asked for before, and answers with its
// outcome once it is through. `what` names what it saves ("the profile Work"): a save the disk
// hasn't finished after kSlowWrite is answered with slow_save_sentence at once, and its
// outcome then goes to the log only. A job that gives none has left the answer to a write it
// asked for itself (answer_when_written, given to save_settings).
void save_on_writer(core::Shared& shared, std::string what, std::function<std::optional<Outcome>()> job,
                    Answer answer);

}  // namespace corvanel::commands
