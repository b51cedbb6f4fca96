#pragma once

// Connections to the X server for the desktop backends. Each backend keeps connections of
// its own; protocol errors on them are counted and a broken connection is noted, neither
// ever fatal, while errors on other connections of the process (a toolkit's) go to
// whatever handler was there before. No thread waits on the X server without a bound: a
// connection is given up when the server doesn't answer it within `kAnswerLimit`, and the
// requests of a call made under an `AnswerDeadline` get as long for each answer.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvanel::platform::x11 {

// How long the X server has to answer a connection, and each request of a call made under
// an `AnswerDeadline`. A local server answers in well under a millisecond; one that takes
// this long, even on a loaded machine, is stopped or wedged.
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

// Names the X authority file in the environment (XAUTHORITY) where it isn't named, as the
// file the X libraries would read then: $HOME/.Xauthority. Without it they work that name
// out, on each connection, in one buffer of their own that they free and make again, so two
// connections being made at once write into freed memory; named, it is only read. Child
// processes inherit it, naming the file they would read anyway. Call before any thread
// starts: from a constructor that runs before main.
void name_authority_file();

struct DisplayCloser {
    void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Why `open_display` gave no connection: no X server to reach (or none named), one that
// refused the connection (one that wants an authorization cookie this user hasn't got, say),
// or one that took the connection and didn't answer within `kAnswerLimit`.
enum class NoConnection { unreachable, refused, silent };

// A new connection to $DISPLAY, or null, with `why` set when given. While a server keeps
// silent, later openings to it give null at once, until it answers again.
DisplayPtr open_display(NoConnection* why = nullptr);

// While it lives, the X server has `kAnswerLimit` to answer what the calling thread asks on
// `display`, counted from the guard's making and from each `renew`: past that the
// connection is cut, as if the server had gone (`connection_lost` and `connection_silent`
// then hold), so the thread waiting on it comes back and no later request on it waits, and
// the display counts as silent until it answers a connection again. Waits of the caller's
// own (for the window manager, between chords) call `renew` as they go. At most one guard
// per connection at a time; it must go before the connection is closed.
class AnswerDeadline {
public:
    explicit AnswerDeadline(Display* display);
    ~AnswerDeadline();
    AnswerDeadline(const AnswerDeadline&) = delete;
    AnswerDeadline& operator=(const AnswerDeadline&) = delete;

    void renew();

private:
    Display* display_;
    std::uint64_t id_ = 0;  // 0: not armed (no watch could be had)
};

// Xlib keeps a connection that broke locked for the thread that found it broken (it expects
// the program to end there): any other thread touching it, to close it too, would wait
// forever. Called on a thread once it is out of Xlib, after requests that may have found
// `display` broken, it lets go of that lock where this thread holds it. An `AnswerDeadline`
// does it as it goes; threads that ask without one do it themselves.
void let_go_if_broken(Display* display);

// How many protocol errors have arrived on `display` so far. Compare the count before and
// after a request (with XSync in between) to see whether the request failed.
unsigned long error_count(Display* display);

// The X error code of the last protocol error on `display` (0 when none came).
int last_error_code(Display* display);

// True once the connection broke (the X server went away, or didn't answer in time). Xlib
// doesn't end the program for it; the connection is of no further use and should be closed
// and opened anew.
bool connection_lost(Display* display);

// True once the connection was cut because the X server didn't answer within its
// `AnswerDeadline`.
bool connection_silent(Display* display);

// Gives `report` the one line that says a connection broke: once when the X server goes
// away, whatever number of connections it took, and again only after a connection was
// opened since. It is called on the thread whose request found the connection broken,
// inside Xlib, so it must make no X request. A connection cut for not answering isn't told.
void report_connection_loss(std::function<void(const std::string&)> report);

// Whether the X server is known to have gone away: a connection broke and none has been
// opened since. A server that couldn't be reached from the start doesn't count, nor one
// that only didn't answer.
bool display_lost();

// Gives `back` a call whenever a connection is opened after one broke or couldn't be
// opened: the X server is there again. It is called on the thread that opened it, outside
// Xlib and every lock of this file, and must not wait.
void report_display_back(std::function<void()> back);

}  // namespace corvanel::platform::x11
