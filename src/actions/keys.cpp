// Keystrokes, typed text, media keys and the mouse.
#include <fmt/format.h>

#include <chrono>

#include "actions/desktop.h"
#include "actions/desktop_families.h"
#include "platform/base/linux_wording.h"

namespace corvanel::actions {

using platform::Input;
using platform::KeyInput;
using platform::MouseInput;
using profiles::Action;

namespace {

using namespace std::chrono_literals;

// Slept between two chords, not before the first or after the last.
constexpr auto kChordGap = 30ms;
// Input refused because the X server took it, or the connection, and didn't answer in time
// (a stopped or wedged server), unlike one that isn't there.
constexpr std::string_view kInputUnanswered = "The keystrokes didn't go through; the X display didn't answer";
// Input refused because the X server is there and refused the connection (it wants an
// authorization this user hasn't got), unlike one that isn't there.
constexpr std::string_view kInputRefused =
    "The keystrokes didn't go through; the X display refused the connection";
constexpr keynames::KeyCode kEnter = 0x0D;

ActionResult blocked() {
    return tl::unexpected(std::string(platform::linux_wording::kInputBlocked));
}

// `send` reports how many inputs were taken, and any shortfall fails the whole call. The display
// is then asked for the reason: silent first, then refused, and the general blocked sentence when
// neither applies. An empty list succeeds without reaching the display.
ActionResult send_all(platform::InputInjector& input, const std::vector<Input>& inputs) {
    if (inputs.empty()) return {};
    if (input.send(inputs) < inputs.size()) {
        if (input.display_silent()) return tl::unexpected(std::string(kInputUnanswered));
        if (input.display_refused()) return tl::unexpected(std::string(kInputRefused));
        return blocked();
    }
    return {};
}

// Decodes by the lead byte, which tells the length of the sequence. For example, C3 A9 gives (3 <<
// 6) | 0x29 = 0xE9, and E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // These defaults stand when the lead byte fits no pattern or the text ends inside a
        // sequence: one replacement character, then on by a single byte, so the loop always
        // advances. A text ending in E2 82 gives two of them.
        char32_t c = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b >> 5) == 0x6 && i + 1 < utf8.size()) {
            c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
            n = 2;
        } else if ((b >> 4) == 0xE && i + 2 < utf8.size()) {
            c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
                (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
            n = 3;
        } else if ((b >> 3) == 0x1E && i + 3 < utf8.size()) {
            c = ((b & 0x07) << 18) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 12) |
                ((static_cast<unsigned char>(utf8[i + 2]) & 0x3F) << 6) |
                (static_cast<unsigned char>(utf8[i + 3]) & 0x3F);
            n = 4;
        }
        if (c >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, whose upper
            // bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return out;
}

}  // namespace

KeyInput key_input(keynames::KeyCode code, bool up) {
    std::uint32_t flags = up ? platform::kKeyUp : 0;
    if (keynames::is_extended_key(code)) flags |= platform::kKeyExtended;
    return {code, 0, flags};
}

// The reverse release keeps the first keys held around the later ones: codes {A, B} become A down,
// B down, B up, A up, so a modifier listed first covers the whole stroke.
ActionResult send_key_chord(platform::InputInjector& input, const std::vector<keynames::KeyCode>& codes) {
    std::vector<Input> inputs;
    for (auto code : codes) inputs.emplace_back(key_input(code, false));
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) inputs.emplace_back(key_input(*it, true));
    return send_all(input, inputs);
}

ActionResult press_chords(platform::InputInjector& input, platform::Clock& clock,
                          const std::vector<std::vector<std::string>>& chords) {
    bool first = true;
    for (const auto& chord : chords) {
        if (!first) clock.sleep_for(kChordGap);
        first = false;
        // All names of a chord are looked up before any of its keys is sent, so an unreadable name
        // never leaves half a chord pressed. Chords before it have already gone out.
        std::vector<keynames::KeyCode> codes;
        for (const auto& name : chord) {
            auto code = keynames::next_key_code(name);
            if (!code) return tl::unexpected(code.error());
            codes.push_back(*code);
        }
        if (auto sent = send_key_chord(input, codes); !sent) return sent;
    }
    return {};
}

ActionResult type_text(platform::InputInjector& input, std::string_view text) {
    bool first = true;
    while (true) {
        const auto end = text.find('\n');
        std::string_view piece = text.substr(0, end);
        while (piece.ends_with('\r')) piece.remove_suffix(1);
        // Enter goes before each later line, not after each line, so text without a line break
        // gets none. "a\n" types a, then Enter, then an empty last line that sends nothing.
        if (!first) {
            if (auto enter = send_key_chord(input, {kEnter}); !enter) return enter;
        }
        first = false;
        std::vector<Input> inputs;
        for (char16_t unit : to_utf16(piece)) {
            // Unicode input leaves the key code at 0 and carries the UTF-16 unit instead. A
            // surrogate pair goes out as two units, each pressed and released in turn.
            inputs.emplace_back(KeyInput{0, unit, platform::kKeyUnicode});
            inputs.emplace_back(KeyInput{0, unit, platform::kKeyUnicode | platform::kKeyUp});
        }
        if (auto sent = send_all(input, inputs); !sent) return sent;
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
}

namespace {

// There is no default case, so a `MediaKey` value without a case of its own ends at the last
// return and acts as play/pause.
keynames::KeyCode media_code(profiles::MediaKey key) {
    switch (key) {
        case profiles::MediaKey::PlayPause:
            return 0xB3;
        case profiles::MediaKey::Next:
            return 0xB0;
        case profiles::MediaKey::Previous:
            return 0xB1;
        case profiles::MediaKey::Stop:
            return 0xB2;
        case profiles::MediaKey::Mute:
            return 0xAD;
        case profiles::MediaKey::VolumeUp:
            return 0xAF;
        case profiles::MediaKey::VolumeDown:
            return 0xAE;
    }
    return 0xB3;
}

}  // namespace

// Without an input service every kind fails as blocked, even one that would have had nothing to
// send.
ActionResult KeysFamily::run(const Action& action) {
    if (!services_.desktop.input) return blocked();
    auto& input = *services_.desktop.input;
    if (const auto* hotkey = std::get_if<Action::Hotkey>(&action)) {
        return press_chords(input, *services_.clock, hotkey->chords);
    }
    if (const auto* text = std::get_if<Action::Text>(&action)) return type_text(input, text->text);
    if (const auto* media = std::get_if<Action::Media>(&action))
        return send_key_chord(input, {media_code(media->key)});
    if (std::holds_alternative<Action::NowPlaying>(action)) return send_key_chord(input, {0xB3});
    return {};
}

ActionResult MouseFamily::run(const Action& action) {
    if (!services_.desktop.input) return blocked();
    auto& input = *services_.desktop.input;
    if (const auto* click = std::get_if<Action::Click>(&action)) {
        // Absolute positions run from 0 to 65535 across the whole virtual desktop, whose left or
        // top edge can be negative. With left -1920 and width 3840, x = 0 gives 1920 * 65535 /
        // 3839 = 32776, and the last column, 1919, gives 65535. The 64-bit product is needed
        // because an offset of 32769 would already overflow 32 bits, and the `max` keeps a desktop
        // one pixel wide from dividing by zero.
        const auto desk = input.virtual_desktop();
        const std::int64_t dx =
            (std::int64_t{click->x} - desk.left) * 65535 / std::max<std::int64_t>(desk.width - 1, 1);
        const std::int64_t dy =
            (std::int64_t{click->y} - desk.top) * 65535 / std::max<std::int64_t>(desk.height - 1, 1);
        std::uint32_t down = platform::kMouseLeftDown, up = platform::kMouseLeftUp;
        if (click->button == profiles::MouseButton::Right) {
            down = platform::kMouseRightDown;
            up = platform::kMouseRightUp;
        } else if (click->button == profiles::MouseButton::Middle) {
            down = platform::kMouseMiddleDown;
            up = platform::kMouseMiddleUp;
        }
        const std::uint32_t move =
            platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute;
        // The move comes first because the button inputs carry no position and act where the
        // pointer is.
        return send_all(input,
                        {MouseInput{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy), 0, move},
                         MouseInput{0, 0, 0, down}, MouseInput{0, 0, 0, up}});
    }
    if (const auto* scroll = std::get_if<Action::Scroll>(&action)) {
        // Multiplied as unsigned so that a huge amount wraps instead of overflowing a signed type;
        // the cast back restores the sign, so -2 becomes minus two wheel steps.
        const std::int32_t data = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(scroll->amount) * static_cast<std::uint32_t>(platform::kWheelDelta));
        return send_all(input, {MouseInput{0, 0, data, platform::kMouseWheel}});
    }
    return {};
}

}  // namespace corvanel::actions
