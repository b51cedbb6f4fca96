// Key drawing on the deck: one position, a whole page, and the live keys whose face changed.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "base/signal_asio.h"
#include "devices/deck_connection.h"
#include "devices/deck_rules.h"
#include "devices/quorbeck/images.h"
#include "log/log.h"
#include "profiles/log_text.h"
#include "render/compose.h"
#include "render/font_cache.h"
#include "render/key_look.h"
#include "render/picture_cache.h"

namespace corvanel::devices::detail {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result> DeckConnection::queue_batch(Batch& batch, bool write) {
    if (batch.empty() && (!write || !unwritten_)) co_return Result{};
    for (const auto& p : batch) {
        session_.shown[p.position] = p.picture;
        session_.cleared.erase(p.position);
    }
    if (!batch.empty()) unwritten_ = true;
    if (write) unwritten_ = false;
    DeviceCall queue = [d = device_, pending = std::move(batch), write]() -> DeviceResult {
        for (const auto& p : pending) {
            if (auto r = d->init_display_once(); !r) return r;
            auto bytes = quorbeck::convert_key_image(p.format, p.picture->clone());
            if (!bytes) return tl::unexpected(quorbeck::QuorbeckError::image(bytes.error()));
            if (auto r = d->queue_key_picture(p.key_index, std::move(*bytes)); !r) return r;
        }
        if (write) return d->write_key_image();
        return {};
    };
    batch.clear();
    co_return co_await device_call(queue);
}

asio::awaitable<Result> DeckConnection::push_key_image(DrawMode mode, float progress, bool pressed,
                                                       std::uint64_t position, Batch* batch) {
    std::optional<profiles::Key> look;
    std::optional<std::string> theme;
    std::optional<std::string> picture;
    std::size_t pages = 1;
    {
        auto main = shared_.lock();
        if (main->deck_test_target && *main->deck_test_target == model_->id) {
            profiles::Key number;
            number.title = std::to_string(position + 1);
            number.title_size = 40;
            look = std::move(number);
            theme = "Plain";
        } else if (const auto* profile = main->shown_profile(model_->id)) {
            pages = profile->pages.size();
            theme = profile->pack;
            if (session_.current_page < pages) picture = profile->pages[session_.current_page].picture;
            if (const auto* key = effective_key(profile, session_.current_page, session_.toggled, position))
                look = *key;
        }
    }
    const auto index = screen_key_index(*model_, position);
    if (!index) co_return Result{};
    if (!look && !picture) {
        session_.drawn_faces.erase(position);
        session_.drawn_for_now.erase(position);
        session_.shown.erase(position);
        if (batch != nullptr)
            std::erase_if(*batch, [&](const PendingPicture& p) { return p.position == position; });
        if (session_.cleared.contains(position)) co_return Result{};
        // Pictures composed before the clear are queued before it, as if one by one.
        if (batch != nullptr && !batch->empty())
            if (auto r = co_await queue_batch(*batch, false); !r) co_return r;
        session_.cleared.insert(position);
        DeviceCall clear = [d = device_, k = *index] { return d->clear_key_picture(k); };
        co_return co_await device_call(clear);
    }
    const profiles::Key merged = render::themed_style(theme, look.value_or(profiles::Key{}));
    render::KeyFace face;
    if (ctx_->services.faces)
        face = ctx_->services.faces->live_key_face(merged.action ? &*merged.action : nullptr,
                                                   session_.current_page, pages);
    if (mode == DrawMode::Progress) face.ring_progress = progress;
    if (mode == DrawMode::Hold) face.value = "Hold";
    const auto format = key_image_format(*model_, position);
    render::SharedFont font;
    if (ctx_->services.fonts) font = ctx_->services.fonts->font_by_name(merged.font);
    render::KeyIcon icon = render::resolve_key_icon(theme, merged, face);
    const auto& data_folder = shared_.paths().data_folder;
    // The drawings this key asks for and can't have now are told to this deck, for this key.
    // The scope is a thread's: it ends before anything here is awaited.
    std::optional<render::SvgRequestScope> asking(std::in_place, drawings_, position);
    if (picture)
        icon.page_tile = render::cached_picture(data_folder, *picture, model_->layout.cols, model_->layout.rows,
                                                position, model_->image.size[0], &icon.for_now);
    // Drawn straight in the panel's turn and mirroring, so the conversion only encodes. An SVG
    // drawing not at hand is never waited for here: the key is drawn without it now and again
    // when it comes.
    bool for_now = false;
    render::Image composed =
        render::compose_key_image(font.get(), data_folder, merged, format.width, format.height, pressed, face,
                                  icon, quorbeck::picture_orientation(format), &for_now);
    asking.reset();
    session_.drawn_faces[position] = std::move(face);
    if (for_now) {
        session_.drawn_for_now.insert(position);
    } else {
        session_.drawn_for_now.erase(position);
    }
    Batch own;
    Batch& pending = batch != nullptr ? *batch : own;
    std::erase_if(pending, [&](const PendingPicture& p) { return p.position == position; });
    if (const auto shown = session_.shown.find(position); shown != session_.shown.end() && *shown->second == composed)
        co_return Result{};
    pending.push_back({*index, quorbeck::drawn_oriented(format),
                       std::make_shared<const render::Image>(std::move(composed)), position});
    if (batch != nullptr) co_return Result{};
    co_return co_await queue_batch(own, false);
}

asio::awaitable<Result> DeckConnection::redraw_all_keys() {
    // The drawings the page shown until now still waits for are dropped, unless this page
    // asks for them again.
    drawings_->leave();
    session_.drawn_faces.clear();
    session_.drawn_for_now.clear();
    // Positions past the key order have no screen and draw nothing, so a model file
    // with an enormous grid costs no more than its key order.
    const auto& layout = model_->layout;
    const std::uint64_t cells =
        layout.cols != 0 && layout.rows > UINT64_MAX / layout.cols ? UINT64_MAX : layout.rows * layout.cols;
    const std::uint64_t count = std::min<std::uint64_t>(cells, model_->key_order.size());
    Batch batch;
    for (std::uint64_t p = 0; p < count; ++p) {
        // A clear goes out at once; what was composed before it is queued first.
        if (auto r = co_await push_key_image(DrawMode::Normal, 0, false, p, &batch); !r) {
            if (!batch.empty()) {
                const Result queued = co_await queue_batch(batch, false);
                (void)queued;  // the drawing's own failure is the one reported
            }
            co_return r;
        }
    }
    if (auto r = co_await await_page_drawings(batch); !r) {
        if (!batch.empty()) {
            const Result queued = co_await queue_batch(batch, false);
            (void)queued;
        }
        co_return r;
    }
    co_return co_await queue_batch(batch, true);
}

asio::awaitable<Result> DeckConnection::await_page_drawings(Batch& batch) {
    if (session_.drawn_for_now.empty() || asleep_) co_return Result{};
    // A deadline on the clock, never a blocking wait: the deck goes on without the drawings
    // once it passes, or at once when the deck reports input, which is never held up by it.
    const auto deadline = clock_.monotonic_now() + kPageDrawingWait;
    while (!session_.drawn_for_now.empty()) {
        if (!drawings_sub_->take_change()) {
            if (clock_.monotonic_now() >= deadline) break;
            base::Subscription arrivals = *drawings_sub_;
            if (input_) {
                if (input_ready()) break;
                try {
                    const auto woke = co_await (
                        base::async_wait(arrivals, asio::use_awaitable) || clock_wait_until(clock_, deadline) ||
                        input_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable));
                    if (woke.index() != 0) break;
                } catch (const boost::system::system_error&) {
                    break;  // a failed wait on the descriptor: the loop reads and reports it
                }
            } else {
                const auto woke =
                    co_await (base::async_wait(arrivals, asio::use_awaitable) || clock_wait_until(clock_, deadline));
                if (woke.index() == 1) break;
            }
            drawings_sub_->take_change();
        }
        const auto redrawn = co_await redraw_arrived(batch);
        if (!redrawn) co_return tl::unexpected(redrawn.error());
    }
    co_return Result{};
}

asio::awaitable<tl::expected<bool, std::string>> DeckConnection::redraw_arrived(Batch& batch) {
    const auto skip = busy_position();
    bool any = false;
    for (const auto position : drawings_->take_arrived()) {
        if (!session_.drawn_for_now.contains(position) || (skip && position == *skip)) continue;
        if (auto r = co_await push_key_image(DrawMode::Normal, 0, false, position, &batch); !r)
            co_return tl::unexpected(r.error());
        any = true;
    }
    co_return any;
}

render::LiveKeyWalk DeckConnection::live_key_walk(const core::MainBlock& main, std::size_t* pages) const {
    const auto* profile = main.shown_profile(model_->id);
    if (profile == nullptr) return {};
    if (pages != nullptr) *pages = profile->pages.size();
    if (session_.current_page >= profile->pages.size()) return {};
    return {&profile->pages[session_.current_page], session_.current_page, &session_.toggled,
            model_->key_order.size()};
}

asio::awaitable<Result> DeckConnection::refresh_live_keys(std::optional<std::uint64_t> skip) {
    std::vector<render::LiveKey> live;
    std::size_t pages = 1;
    {
        auto main = shared_.lock();
        render::LiveKeyWalk walk = live_key_walk(*main, &pages);
        while (auto key = render::next_live_key(walk)) live.push_back(std::move(*key));
    }
    bool pushed = false;
    Batch batch;
    for (const auto& key : live) {
        if (skip && key.position == *skip) continue;
        if (ctx_->services.faces) {
            const auto face = ctx_->services.faces->live_key_face(&key.action, session_.current_page, pages);
            const auto drawn = session_.drawn_faces.find(key.position);
            if (drawn != session_.drawn_faces.end() && render::key_face_eq(drawn->second, face)) continue;
        }
        if (auto r = co_await push_key_image(DrawMode::Normal, 0, false, key.position, &batch); !r)
            co_return r;
        pushed = true;
    }
    if (!pushed) co_return Result{};
    co_return co_await queue_batch(batch, true);
}

std::optional<std::uint64_t> DeckConnection::busy_position() {
    if (obs_press_) return obs_press_->position;
    if (hold_press_) return hold_press_->position;
    if (hold_hint_ && clock_.monotonic_now() < hold_hint_->until) return hold_hint_->position;
    return std::nullopt;
}

asio::awaitable<Result> DeckConnection::live_refresh() {
    co_return co_await refresh_live_keys(busy_position());
}

asio::awaitable<Result> DeckConnection::redraw_keys_drawn_for_now() {
    // A sleeping deck draws every key when it wakes.
    if (asleep_) {
        (void)drawings_->take_arrived();
        co_return Result{};
    }
    Batch batch;
    const auto redrawn = co_await redraw_arrived(batch);
    if (!redrawn) co_return tl::unexpected(redrawn.error());
    co_return co_await queue_batch(batch, true);
}

asio::awaitable<Result> DeckConnection::show_key(DrawMode mode, float progress, bool pressed,
                                                 std::uint64_t position) {
    Batch batch;
    if (auto r = co_await push_key_image(mode, progress, pressed, position, &batch); !r) co_return r;
    co_return co_await queue_batch(batch, true);
}

}  // namespace corvanel::devices::detail
