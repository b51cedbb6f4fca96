/*
 * Chooses a backend for an action from its type alone, with `std::visit` over the action's
 * variant. `run_simple_action` maps the kind to one of six family slots and passes on the whole
 * action, which the family then takes apart itself. An empty slot and a `NotBuiltFamily` give the
 * same answer, the sentence for that kind. A kind that no branch names succeeds without doing
 * anything, so a new kind needs a branch here before it has an effect.
 */
#include "actions/families.h"

#include <fmt/format.h>

#include <string_view>

namespace corvanel::actions {

using profiles::Action;

namespace {

// True when K is exactly one of the listed types, so K has to be decayed first: `const
// Action::Text&` would not match `Action::Text`. An empty list gives false.
template <typename K, typename... Kinds>
constexpr bool one_of = (std::is_same_v<K, Kinds> || ...);

// What each kind of a family whose backend isn't built says when it is run.
std::string_view not_built_sentence(const Action& action) {
    // Each branch returns a string literal, so the view stays valid after the visit and callers
    // may copy it later.
    return std::visit(
        [](const auto& kind) -> std::string_view {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (one_of<K, Action::Hotkey>)
                return "Keystrokes can't be sent yet";
            else if constexpr (one_of<K, Action::Text>)
                return "Text can't be typed yet";
            else if constexpr (one_of<K, Action::Media, Action::NowPlaying>)
                return "Media keys can't be sent yet";
            else if constexpr (one_of<K, Action::Website>)
                return "Web addresses can't be opened yet";
            else if constexpr (one_of<K, Action::App>)
                return "Programs can't be started yet";
            else if constexpr (one_of<K, Action::Open>)
                return "Files and folders can't be opened yet";
            else if constexpr (one_of<K, Action::Run>)
                return "Commands can't be run yet";
            else if constexpr (one_of<K, Action::Kill>)
                return "Programs can't be closed yet";
            else if constexpr (one_of<K, Action::Window>)
                return "Windows can't be moved yet";
            else if constexpr (one_of<K, Action::Click>)
                return "Mouse clicks can't be sent yet";
            else if constexpr (one_of<K, Action::Scroll>)
                return "The mouse wheel can't be turned yet";
            else if constexpr (one_of<K, Action::AudioOutput, Action::AudioInput>)
                return "Audio devices can't be switched yet";
            else if constexpr (one_of<K, Action::MicMute, Action::PushToTalk>)
                return "The microphone can't be muted yet";
            else if constexpr (one_of<K, Action::Volume>)
                return "Volumes can't be changed yet";
            else if constexpr (one_of<K, Action::Voicemeeter>)
                return "Voicemeeter can't be controlled yet";
            else
                return "This action can't run yet";
        },
        action.as_variant());
}

// A family whose backend isn't built yet.
class NotBuiltFamily final : public ActionFamily {
public:
    ActionResult run(const Action& action) override {
        return tl::unexpected(std::string(not_built_sentence(action)));
    }
};

// An empty slot is a normal state and fails with a sentence instead of being dereferenced, so a
// caller may fill in just some of the families.
ActionResult run_in(const std::shared_ptr<ActionFamily>& family, const Action& action) {
    if (!family) return tl::unexpected(std::string(not_built_sentence(action)));
    return family->run(action);
}

}  // namespace

ActionFamilies built_families() {
    // One object can serve all six slots because it keeps no state and works out its sentence from
    // the action it is given. A caller can still replace single slots in the returned struct.
    auto not_built = std::make_shared<NotBuiltFamily>();
    return {not_built, not_built, not_built, not_built, not_built, not_built};
}

ActionResult run_simple_action(const ActionFamilies& families, const Action& action) {
    // The kinds listed in these branches must match the ones each family handles in its own `run`.
    // A kind sent to the wrong desktop family would fall through there and be logged as a success.
    return std::visit(
        [&](const auto& kind) -> ActionResult {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (one_of<K, Action::Hotkey, Action::Text, Action::Media, Action::NowPlaying>) {
                return run_in(families.keys, action);
            } else if constexpr (one_of<K, Action::Website, Action::App, Action::Open, Action::Run,
                                        Action::Kill>) {
                return run_in(families.programs, action);
            } else if constexpr (one_of<K, Action::Window>) {
                return run_in(families.windows, action);
            } else if constexpr (one_of<K, Action::Click, Action::Scroll>) {
                return run_in(families.mouse, action);
            } else if constexpr (one_of<K, Action::AudioOutput, Action::AudioInput, Action::MicMute,
                                        Action::PushToTalk, Action::Volume>) {
                return run_in(families.audio, action);
            } else if constexpr (one_of<K, Action::Voicemeeter>) {
                return run_in(families.voicemeeter, action);
            } else if constexpr (one_of<K, Action::Unsupported>) {
                // `from` exists on this kind alone, which is why the visit needs compile-time
                // branches.
                return tl::unexpected(fmt::format("{} isn't supported yet", kind.from));
            } else {
                // multi, wait, page, layer, pageIndicator, brightness, profile, clock, stat,
                // counter, clip, script, obs, sound, stopSounds, claudeStatus, claudeUsage
                return {};
            }
        },
        action.as_variant());
}

}  // namespace corvanel::actions
