// The idle time's keeper: the last answer of the session, asked for on a thread of its own.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/thread_name.h"
#include "platform/session/session_state.h"

namespace corvanel::platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kFreshFor = 250ms;
// Two answers that place the last input this much apart or less saw the same input: the
// times of the answers are taken before each question, so they differ by how long the
// session took to answer.
constexpr auto kSameInput = 100ms;

}  // namespace

// What the keeper shares with its thread, which may outlive it inside a call to the source.
struct IdleKeeperState {
    struct Answer {
        std::uint64_t ms;
        Clock::MonotonicPoint taken;  // just before the question
    };

    IdleKeeperState(std::shared_ptr<IdleTimeSource> source, std::shared_ptr<Clock> clock)
        : source(std::move(source)), clock(std::move(clock)) {}

    // The caller holds the mutex.
    void ask() {
        asked = true;
        bell.ring();
    }

    bool fresh(Clock::MonotonicPoint now) const { return answer && now - answer->taken <= kFreshFor; }

    // Starts the thread with the first question; the caller holds the mutex. A thread that
    // can't be had leaves the keeper without answers.
    void start(const std::shared_ptr<IdleKeeperState>& self) {
        if (started) return;
        started = true;
        try {
            named_thread("idle time", [self] { self->run(); }).detach();
        } catch (const std::system_error&) {
        }
    }

    void run() {
        for (;;) {
            clock->wait_until(Clock::forever, bell);
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                if (!asked) continue;
                asked = false;
            }
            const auto taken = clock->monotonic_now();
            const auto ms = source->idle_ms();
            std::function<void()> tell;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                const auto before = answer;
                answer.reset();
                if (ms) answer = Answer{*ms, taken};
                // The last input as each answer places it.
                const auto input_since = [&] {
                    return before && answer &&
                           answer->taken - std::chrono::milliseconds(answer->ms) >
                               before->taken - std::chrono::milliseconds(before->ms) + kSameInput;
                };
                if (std::exchange(tell_fresh, false) || input_since()) tell = told;
            }
            if (tell) tell();
        }
    }

    std::mutex mutex;
    Bell bell;
    const std::shared_ptr<IdleTimeSource> source;
    const std::shared_ptr<Clock> clock;
    std::optional<Answer> answer;
    std::function<void()> told;
    bool started = false;
    bool asked = false;
    bool tell_fresh = false;
    bool stopping = false;
};

IdleTimeKeeper::IdleTimeKeeper(std::shared_ptr<IdleTimeSource> source, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<IdleKeeperState>(std::move(source), std::move(clock))) {}

IdleTimeKeeper::~IdleTimeKeeper() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->told = nullptr;
    state_->bell.ring();
}

std::optional<IdleTime> IdleTimeKeeper::idle_time() {
    std::lock_guard lock(state_->mutex);
    state_->start(state_);
    const auto now = state_->clock->monotonic_now();
    const bool fresh = state_->fresh(now);
    if (!fresh) state_->ask();
    const auto& answer = state_->answer;
    if (!answer) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - answer->taken);
    return IdleTime{answer->ms + static_cast<std::uint64_t>(std::max<std::int64_t>(age.count(), 0)), fresh};
}

void IdleTimeKeeper::tell_when_fresh() {
    std::function<void()> tell;
    {
        std::lock_guard lock(state_->mutex);
        state_->start(state_);
        if (state_->fresh(state_->clock->monotonic_now())) {
            tell = state_->told;
        } else {
            state_->tell_fresh = true;
            state_->ask();
        }
    }
    if (tell) tell();
}

void IdleTimeKeeper::tell_answers(std::function<void()> told) {
    std::lock_guard lock(state_->mutex);
    state_->told = std::move(told);
}

}  // namespace corvanel::platform
