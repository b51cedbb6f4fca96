#pragma once

// SVG drawing under a test's control: a rasteriser that draws each document as a solid
// green picture of the box asked for, but only once the test opens its gate (a drawing that
// takes as long as the test likes), or gives "unavailable now" or "no picture" instead; and
// the drawing queue the resident program puts in front of its helper, installed over it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "render/svg/svg.h"
#include "render/svg_queue.h"
#include "render/svg_rasterizer.h"

namespace corvanel::testing {

class StandInRasterizer final : public render::SvgRasterizer {
public:
    enum class Gives { picture, unavailable, no_picture };

    render::SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                                 render::SvgPlacement) override {
        const std::string text(reinterpret_cast<const char*>(document.data()), document.size());
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        const auto own = gives_for_.find(text);
        const Gives gives = own != gives_for_.end() ? own->second : gives_;
        changed_.wait(lock, [&] { return open_ || let_through_ > 0 || gives != Gives::picture; });
        if (gives == Gives::picture && !open_) --let_through_;
        drawn_.push_back(text);
        changed_.notify_all();
        if (gives == Gives::unavailable) return render::SvgDrawing::unavailable();
        if (gives == Gives::no_picture) return render::SvgDrawing::none();
        render::Image picture(w, h, render::Image::rgba);
        picture.fill(0, 200, 0);
        return render::SvgDrawing::drawn(std::move(picture));
    }

    render::SvgDrawerState state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Whether a drawing could begin at once (a helper that runs), must start the drawer first,
    // or can't begin for a while (a start that failed).
    void set_state(render::SvgDrawerState state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    void warm_up() override {
        std::lock_guard lock(mutex_);
        ++warm_ups_;
        if (ready_on_warm_up_) state_ = render::SvgDrawerState::ready;
    }
    // Whether a warm-up makes the drawer ready at once: a helper whose start is over before
    // anything is asked of it.
    void ready_on_warm_up(bool ready) {
        std::lock_guard lock(mutex_);
        ready_on_warm_up_ = ready;
    }
    int warm_ups() const {
        std::lock_guard lock(mutex_);
        return warm_ups_;
    }

    // While closed, drawings of pictures wait.
    void open(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    // While closed, lets `count` more drawings of pictures through.
    void let_through(int count) {
        std::lock_guard lock(mutex_);
        let_through_ += count;
        changed_.notify_all();
    }
    void give(Gives gives) {
        std::lock_guard lock(mutex_);
        gives_ = gives;
        changed_.notify_all();
    }
    // What the document `document` gives, whatever the others give.
    void give_for(const std::string& document, Gives gives) {
        std::lock_guard lock(mutex_);
        gives_for_[document] = gives;
        changed_.notify_all();
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The documents drawn (or given up) so far, in order.
    std::vector<std::string> drawn() const {
        std::lock_guard lock(mutex_);
        return drawn_;
    }
    // Waits (a few real seconds at most) until `count` drawings were begun.
    bool wait_for_calls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= count; });
    }
    // Waits (a few real seconds at most) until `count` drawings were done.
    bool wait_for_drawn(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return drawn_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    render::SvgDrawerState state_ = render::SvgDrawerState::ready;
    int warm_ups_ = 0;
    bool ready_on_warm_up_ = false;
    int let_through_ = 0;
    Gives gives_ = Gives::picture;
    std::map<std::string, Gives> gives_for_;
    int calls_ = 0;
    std::vector<std::string> drawn_;
};

// While it lives, the program draws its SVG documents through a drawing queue in front of
// `drawer`, on `clock`.
struct InstalledQueue {
    InstalledQueue(std::shared_ptr<StandInRasterizer> drawer, std::shared_ptr<platform::Clock> clock)
        : drawer(std::move(drawer)), queue(std::make_shared<render::SvgDrawingQueue>(this->drawer, std::move(clock))) {
        render::install_svg_rasterizer(queue);
    }
    ~InstalledQueue() {
        render::install_svg_rasterizer(render::in_process_svg_rasterizer());
        drawer->open(true);  // the queue's thread lets go of a drawing it waits for
        queue->stop_and_join();
    }
    InstalledQueue(const InstalledQueue&) = delete;
    InstalledQueue& operator=(const InstalledQueue&) = delete;

    std::shared_ptr<StandInRasterizer> drawer;
    std::shared_ptr<render::SvgDrawingQueue> queue;
};

}  // namespace corvanel::testing
