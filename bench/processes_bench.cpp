// The one-second watcher's look at the process list: every third second while a deck is
// plugged in it asks whether the Stream Dock app runs, which walks every process of the
// machine. Measured on this machine's own processes, topped up with sleeping children to
// a few hundred (BENCH_PROCESSES, 300 by default) as on a busy desktop. Run it as an
// ordinary user as well as root: root reads every process's program file, a user only
// those of its own.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/stream_dock.h"
#include "platform/process/processes.h"

namespace {

using namespace corvanel;

// Sleeping children that bring the machine's process count up to `wanted`, ended with the
// benchmark.
class ProcessFiller {
public:
    explicit ProcessFiller(std::size_t wanted) {
        const std::size_t running = platform::LinuxProcesses().list().size();
        for (std::size_t n = running; n < wanted; ++n) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::pause();
                ::_exit(0);
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~ProcessFiller() {
        for (const pid_t pid : children_) ::kill(pid, SIGKILL);
        for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

std::size_t wanted_processes() {
    const char* wanted = std::getenv("BENCH_PROCESSES");
    return wanted ? std::strtoul(wanted, nullptr, 10) : 300;
}

ProcessFiller& filler() {
    static ProcessFiller filler(wanted_processes());
    return filler;
}

void count_processes(benchmark::State& state, std::size_t processes) {
    state.counters["processes"] = static_cast<double>(processes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * processes));
}

// The whole list with each process's program file name, as OBS and the actions take it,
// looked at again and again as the watcher does.
void BM_ListProcesses(benchmark::State& state) {
    filler();
    platform::LinuxProcesses processes;
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = processes.list();
        listed = list.size();
        benchmark::DoNotOptimize(list);
    }
    count_processes(state, listed);
}
BENCHMARK(BM_ListProcesses)->Unit(benchmark::kMillisecond);

// A first look, with nothing known of the processes yet: every process read in full (as
// a look does for the short names it keeps, once they are old).
void BM_ListProcessesFirstLook(benchmark::State& state) {
    filler();
    std::size_t listed = 0;
    for (auto _ : state) {
        auto list = platform::LinuxProcesses().list();
        listed = list.size();
        benchmark::DoNotOptimize(list);
    }
    count_processes(state, listed);
}
BENCHMARK(BM_ListProcessesFirstLook)->Unit(benchmark::kMillisecond);

// The watcher's look: whether the Stream Dock app runs (it doesn't here).
void BM_FindStreamDock(benchmark::State& state) {
    filler();
    core::ProcessListStreamDockFinder finder(std::make_shared<platform::LinuxProcesses>());
    for (auto _ : state) {
        auto found = finder.find();
        benchmark::DoNotOptimize(found);
    }
    count_processes(state, platform::LinuxProcesses().list().size());
}
BENCHMARK(BM_FindStreamDock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
