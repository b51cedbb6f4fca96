#include "commands/context.h"

#include "render/icons/theme_list.h"

namespace corvanel::commands {

const platform::Environment& environment_of(const EditorContext& context) {
    static const platform::ProcessEnvironment process;
    return context.environment ? *context.environment : process;
}

icons::ThemeList& themes_of(const EditorContext& context) {
    return context.themes ? *context.themes : icons::theme_list();
}

}  // namespace corvanel::commands
