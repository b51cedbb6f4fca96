#include "commands/context.h"

#include "render/icons/theme_list.h"

namespace corvanel::commands {

const platform::Environment& environment_of(const EditorContext& context) {
    // Never destroyed: command threads may still ask while the process ends.
    static const auto& process = *new platform::ProcessEnvironment;
    return context.environment ? *context.environment : process;
}

icons::ThemeList& themes_of(const EditorContext& context) {
    return context.themes ? *context.themes : icons::theme_list();
}

}  // namespace corvanel::commands
