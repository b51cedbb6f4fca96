#pragma once

// A private PulseAudio server for the session tests: started by the test program before
// its first test, with two null outputs ("one" and "two"), a null input ("silent") and an
// input that hears output two ("tone_mic"), on a socket in a temporary folder. PULSE_SERVER
// points this process and the programs it runs at it. A server that doesn't come up fails
// every test.

#include <chrono>
#include <string>
#include <vector>

namespace corvanel::testing {

// True once the server answers.
bool pulse_ready();

// Runs a program to its end; its standard output, or none when it failed.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::vector<std::string>& args);

// A program left running until the object goes away (then interrupted and collected).
class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string>& args);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    bool started() const { return pid_ > 0; }
    // Interrupts the program and waits for it.
    void stop();

private:
    int pid_ = -1;
};

}  // namespace corvanel::testing
