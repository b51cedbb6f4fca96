#pragma once

// The Voicemeeter link: Voicemeeter's remote-control library, loaded at run time on first
// use and kept for the life of the process. Every call into the library is made under
// one lock, so a key press and a key face never call it at the same moment.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "actions/families.h"
#include "profiles/records.h"

namespace corvanel::actions {

// Where the remote-control library is looked for.
inline constexpr std::string_view kVoicemeeterLibrary = "/opt/vb/voicemeeter/libVoicemeeterRemote64.so";

// "{target}.{control}" of the trimmed texts; none when it would hold a NUL character.
std::optional<std::string> voicemeeter_param(std::string_view target, std::string_view control);

class VoicemeeterLink {
public:
    // What a key face shows: the setting's value and its strip's label (possibly empty).
    struct Reading {
        float value = 0;
        std::string label;
    };

    // Loads `library` on first use; a path that isn't an existing regular file, or a
    // library that lacks a call or refuses the log-in, leaves the link empty for good.
    explicit VoicemeeterLink(std::filesystem::path library);
    ~VoicemeeterLink();
    VoicemeeterLink(const VoicemeeterLink&) = delete;
    VoicemeeterLink& operator=(const VoicemeeterLink&) = delete;

    // A press of a voicemeeter key: a gain control moves by the key's step within -60 to
    // 12 dB, every other control toggles.
    ActionResult press(const profiles::VoicemeeterStep& key);
    // The key's setting and its target's label; none without a usable library, with an odd
    // name, or when Voicemeeter doesn't answer.
    std::optional<Reading> read(std::string_view target, std::string_view control);

private:
    struct Api;
    Api* api();  // loads on first use; null when there is no usable library

    std::filesystem::path library_;
    std::once_flag loaded_;
    std::unique_ptr<Api> api_;
    std::mutex calls_;
};

// The process's one link, to `kVoicemeeterLibrary`.
VoicemeeterLink& voicemeeter_link();

// The family of voicemeeter keys, on `link` (null: the process's one).
std::shared_ptr<ActionFamily> make_voicemeeter_family(std::shared_ptr<VoicemeeterLink> link);

}  // namespace corvanel::actions
