/*
 * Passes each drawing request to the one rasteriser installed for the process, and keeps the
 * records of who is asking. A request scope puts itself in a thread-local pointer, where a
 * rasteriser can read the requester and tag. Tags reported back through `arrived` gather in the
 * requester under its mutex until `take_arrived` empties them. The installed rasteriser, the
 * signal and the table of names are shared by all threads, while the scope pointer and the wait
 * limit are each thread's own.
 */
#include "render/svg_rasterizer.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace corvanel::render {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<SvgRasterizer> rasterizer;
};

Installed& installed() {
    // Kept for the life of the process, never destroyed: threads that are never joined may
    // still use it while the process ends.
    static auto& one = *new Installed;
    return one;
}

std::shared_ptr<SvgRasterizer> installed_rasterizer() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    return slot.rasterizer;
}

thread_local const SvgRequestScope* request_scope = nullptr;

}  // namespace

void install_svg_rasterizer(std::shared_ptr<SvgRasterizer> rasterizer) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    slot.rasterizer = std::move(rasterizer);
}

SvgDrawing rasterize_svg(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) {
    // This copy is taken under the lock but used without it, so a drawing that blocks holds up no
    // other caller, and a rasteriser replaced meanwhile lives until the call returns.
    const auto rasterizer = installed_rasterizer();
    if (!rasterizer) return SvgDrawing::none();
    return rasterizer->rasterize(document, w, h, placement);
}

void warm_up_svg_drawing() {
    if (const auto rasterizer = installed_rasterizer()) rasterizer->warm_up();
}

base::GenerationSignal& svg_drawings_signal() {
    // Kept for the life of the process, never destroyed: threads that are never joined may
    // still use it while the process ends.
    static auto& signal = *new std::shared_ptr<base::GenerationSignal>(base::GenerationSignal::create());
    return *signal;
}

SvgRequester::SvgRequester(Private, std::uint64_t id, std::uint64_t lasting_id)
    : id_(id), lasting_id_(lasting_id), arrivals_(base::GenerationSignal::create()) {}

std::shared_ptr<SvgRequester> SvgRequester::create(std::string_view lasting) {
    static std::atomic<std::uint64_t> next{1};
    // Both kinds of id come from this counter, so a name's id never equals another requester's
    // own. From the start, `create("a")` takes 1 and gives the name 2; a second `create("a")`
    // takes 3 and keeps 2.
    const std::uint64_t id = next.fetch_add(1);
    if (lasting.empty()) return std::make_shared<SvgRequester>(Private{}, id, id);
    // The names seen, never forgotten (a few per deck ever plugged in); never destroyed, as
    // threads that are never joined may make requesters while the process ends.
    static auto& mutex = *new std::mutex;
    static auto& lasting_ids = *new std::map<std::string, std::uint64_t, std::less<>>;
    std::lock_guard lock(mutex);
    auto found = lasting_ids.find(lasting);
    if (found == lasting_ids.end()) found = lasting_ids.emplace(std::string(lasting), next.fetch_add(1)).first;
    return std::make_shared<SvgRequester>(Private{}, id, found->second);
}

std::vector<std::uint64_t> SvgRequester::take_arrived() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> tags(arrived_.begin(), arrived_.end());
    arrived_.clear();
    return tags;
}

void SvgRequester::leave() {
    std::lock_guard lock(mutex_);
    // Goes up under the same lock that clears the tags, so no tag gathered before is left once the
    // new round can be read.
    ++round_;
    arrived_.clear();
}

std::uint64_t SvgRequester::round() const {
    std::lock_guard lock(mutex_);
    return round_;
}

void SvgRequester::arrived(std::span<const std::uint64_t> tags) {
    {
        std::lock_guard lock(mutex_);
        arrived_.insert(tags.begin(), tags.end());
    }
    // Comes after the insert, so that whoever it wakes finds the tags, and outside the lock, so
    // that they needn't wait for it.
    arrivals_->bump();
}

void tell_key(const std::weak_ptr<SvgRequester>& who, std::uint64_t tag) {
    if (const auto requester = who.lock()) {
        const std::uint64_t tags[] = {tag};
        requester->arrived(tags);
    }
}

SvgRequestScope::SvgRequestScope(std::shared_ptr<SvgRequester> requester, std::uint64_t tag,
                                 std::optional<std::uint64_t> round)
    : requester(std::move(requester)), tag(tag), before_(request_scope), round_(round) {
    // Scopes nest through `before_`, so they must end in reverse order on the thread that made
    // them.
    request_scope = this;
}

std::uint64_t SvgRequestScope::round() const {
    // A given round stays fixed; otherwise a `leave` during the scope changes the answer.
    if (round_) return *round_;
    return requester ? requester->round() : 0;
}

SvgRequestScope::~SvgRequestScope() {
    request_scope = before_;
}

const SvgRequestScope* svg_request_scope() {
    return request_scope;
}

std::optional<std::chrono::milliseconds>& SvgWaitAllowed::slot() {
    thread_local std::optional<std::chrono::milliseconds> limit;
    return limit;
}

std::optional<std::chrono::milliseconds> svg_wait_allowed() {
    return SvgWaitAllowed::allowed();
}

}  // namespace corvanel::render
