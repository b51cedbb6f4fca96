#pragma once

// Watching the whole desktop's keyboard and mouse, for recording sequences. The watch
// tells each event's key by virtual-key code, and whether it was injected by a program
// (rather than typed or clicked by the user) or aimed at a window of this program.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>

namespace corvanel::platform {

struct WatchedInput {
    enum class Kind { KeyDown, KeyUp, Button, Wheel };
    Kind kind = Kind::KeyDown;
    std::uint16_t vk = 0;  // KeyDown, KeyUp
    int button = 0;        // Button: 0 left, 1 right, 2 middle
    std::int32_t x = 0;    // Button: the pointer's screen position
    std::int32_t y = 0;
    std::int32_t notches = 0;  // Wheel: positive away from the user
    bool injected = false;     // sent by a program through the input injection facility
    bool own_window = false;   // the window in front (keys) or under the pointer (mouse) is ours
    friend bool operator==(const WatchedInput&, const WatchedInput&) = default;
};

class InputWatch {
public:
    using Sink = std::function<void(const WatchedInput&)>;
    virtual ~InputWatch() = default;
    // Starts watching: every input goes to `sink`, from a thread of the watch, until
    // `stop`. Fails with a sentence when the desktop won't let the program watch.
    virtual tl::expected<void, std::string> start(Sink sink) = 0;
    // Stops watching and returns once `sink` will not be called again.
    virtual void stop() = 0;
};

// XInput2 raw events of the X server: input from the XTEST devices counts as injected.
std::shared_ptr<InputWatch> make_x11_input_watch();

// A watch for tests: the test feeds inputs while a watch runs; starting can be refused.
class ScriptedInputWatch final : public InputWatch {
public:
    tl::expected<void, std::string> start(Sink sink) override;
    void stop() override;

    void refuse_start(bool refuse);
    // While held, starting and stopping wait, as with an X server that doesn't answer.
    void hold(bool held);
    // Hands `input` to the running watch's sink; false when no watch runs.
    bool feed(const WatchedInput& input);
    bool running() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    Sink sink_;
    bool refuse_ = false;
    bool held_ = false;
};

}  // namespace corvanel::platform
