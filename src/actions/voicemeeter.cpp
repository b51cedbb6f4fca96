/*
 * Key presses and key faces reach Voicemeeter through one link object, which loads the library and
 * logs in when `api()` is first called. After that, both `press` and `read` take the call lock,
 * build a parameter name from target and control, let the library refresh, and then fetch the
 * value. `press` goes on to write a new value back, while `read` adds the strip's label. The
 * action family is a thin layer that checks the action's kind and hands it to its link.
 */
#include "actions/voicemeeter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "actions/audio.h"
#include "platform/base/shared_library.h"

namespace corvanel::actions {

namespace {

using LoginFn = std::int32_t (*)();
using DirtyFn = std::int32_t (*)();
using GetFloatFn = std::int32_t (*)(const char*, float*);
using SetFloatFn = std::int32_t (*)(const char*, float);
using GetStringFn = std::int32_t (*)(const char*, char*);

// The string call is given no buffer length, so this size has to hold whatever label the library
// writes.
constexpr std::size_t kLabelBytes = 512;

// Ignores letter case, so "Gain" and "GAIN" match too. The length is checked first because this
// form of `std::equal` doesn't know where its second range ends.
bool is_gain(std::string_view control) {
    if (control.size() != 4) return false;
    return std::equal(control.begin(), control.end(), "gain",
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

class VoicemeeterFamily final : public ActionFamily {
public:
    explicit VoicemeeterFamily(std::shared_ptr<VoicemeeterLink> link) : link_(std::move(link)) {}
    ActionResult run(const profiles::Action& action) override {
        const auto* key = profiles::get_kind<profiles::Action::Voicemeeter>(&action);
        if (key == nullptr) return tl::unexpected(std::string("This isn't a Voicemeeter action"));
        // The process's link is looked up at the press, not when the family is made, so a family
        // built without a link doesn't create one until it is needed.
        return (link_ ? *link_ : voicemeeter_link()).press(*key);
    }

private:
    std::shared_ptr<VoicemeeterLink> link_;
};

}  // namespace

// Filled in one go after a successful log-in, so whoever holds a non-null `Api` can call each
// pointer without checking it.
struct VoicemeeterLink::Api {
    DirtyFn is_parameters_dirty = nullptr;
    GetFloatFn get_parameter_float = nullptr;
    SetFloatFn set_parameter_float = nullptr;
    GetStringFn get_parameter_string = nullptr;
};

std::optional<std::string> voicemeeter_param(std::string_view target, std::string_view control) {
    std::string name = fmt::format("{}.{}", trim_ascii(target), trim_ascii(control));
    // The library takes C strings, so a NUL inside the name would cut it short and address a
    // different parameter.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    return name;
}

VoicemeeterLink::VoicemeeterLink(std::filesystem::path library) : library_(std::move(library)) {}

VoicemeeterLink::~VoicemeeterLink() = default;  // the library stays loaded

// `call_once` also counts an early return as done, so a failed load or log-in isn't tried again
// and later calls return null. It makes simultaneous first calls wait for each other, which is why
// callers needn't hold `calls_` here.
VoicemeeterLink::Api* VoicemeeterLink::api() {
    std::call_once(loaded_, [this] {
        const auto loaded = platform::LoadedLibrary::load(library_);
        if (!loaded) return;
        auto find = [&](const char* name) { return loaded->find(name); };
        void* login = find("VBVMR_Login");
        void* dirty = find("VBVMR_IsParametersDirty");
        void* get_float = find("VBVMR_GetParameterFloat");
        void* set_float = find("VBVMR_SetParameterFloat");
        void* get_string = find("VBVMR_GetParameterStringA");
        if (!login || !dirty || !get_float || !set_float || !get_string) return;
        // A negative answer counts as a refusal; zero and positive ones are accepted. Whether
        // Voicemeeter really answers shows later, when a parameter is read.
        if (reinterpret_cast<LoginFn>(login)() < 0) return;
        auto api = std::make_unique<Api>();
        api->is_parameters_dirty = reinterpret_cast<DirtyFn>(dirty);
        api->get_parameter_float = reinterpret_cast<GetFloatFn>(get_float);
        api->set_parameter_float = reinterpret_cast<SetFloatFn>(set_float);
        api->get_parameter_string = reinterpret_cast<GetStringFn>(get_string);
        api_ = std::move(api);
    });
    return api_.get();
}

// The new value is worked out from the one just read, so the lock spans both the read and the
// write. With a step of 3, a gain of 10 becomes 12, held at the upper bound, and a gain of -20
// becomes -17. Another control at 1 goes to 0, and one at 0 goes to 1, with 0.5 counting as on.
ActionResult VoicemeeterLink::press(const profiles::VoicemeeterStep& key) {
    Api* library = api();
    std::lock_guard lock(calls_);
    if (library == nullptr) return tl::unexpected(std::string("Voicemeeter isn't installed"));
    const auto name = voicemeeter_param(key.target, key.control);
    if (!name) return tl::unexpected(std::string("That Voicemeeter setting has an odd name"));
    float value = 0;
    // Called for its effect, not its answer: the library brings its parameter values up to date
    // here, and without it the next read could return an old value.
    library->is_parameters_dirty();
    if (library->get_parameter_float(name->c_str(), &value) != 0) {
        return tl::unexpected(
            fmt::format("Voicemeeter didn't answer about {}.{}; is it running?", key.target, key.control));
    }
    // The control is judged as the library sees it: without surrounding spaces.
    const float next = is_gain(trim_ascii(key.control)) ? std::min(std::max(value + key.step, -60.0F), 12.0F)
                                                         : (value >= 0.5F ? 0.0F : 1.0F);
    if (library->set_parameter_float(name->c_str(), next) != 0) {
        return tl::unexpected(fmt::format("Voicemeeter didn't take {}.{}", key.target, key.control));
    }
    return {};
}

std::optional<VoicemeeterLink::Reading> VoicemeeterLink::read(std::string_view target, std::string_view control) {
    Api* library = api();
    std::lock_guard lock(calls_);
    if (library == nullptr) return std::nullopt;
    const auto name = voicemeeter_param(target, control);
    const auto label_name = voicemeeter_param(target, "Label");
    if (!name || !label_name) return std::nullopt;
    Reading reading;
    library->is_parameters_dirty();
    if (library->get_parameter_float(name->c_str(), &reading.value) != 0) return std::nullopt;
    std::array<char, kLabelBytes> label{};
    // The result isn't checked: the buffer starts zeroed, so if nothing is written the label is
    // empty and the value is still returned.
    library->get_parameter_string(label_name->c_str(), label.data());
    // Ends the text inside the buffer even if the library filled it completely, so the conversion
    // to a string can't run past it.
    label.back() = '\0';
    reading.label = label.data();
    return reading;
}

VoicemeeterLink& voicemeeter_link() {
    // Kept for the life of the process, never destroyed: the action worker, which is never
    // joined, may still use it while the process ends.
    static auto& link = *new VoicemeeterLink{std::filesystem::path(kVoicemeeterLibrary)};
    return link;
}

std::shared_ptr<ActionFamily> make_voicemeeter_family(std::shared_ptr<VoicemeeterLink> link) {
    return std::make_shared<VoicemeeterFamily>(std::move(link));
}

}  // namespace corvanel::actions
