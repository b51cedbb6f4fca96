// Key drawing on the deck: the gather step, the composition on the deck's drawing lane, and
// sending what came back: a whole page, the live keys whose face changed, single keys.

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <new>
#include <optional>
#include <variant>

#include "devices/deck_connection.h"
#include "devices/deck_rules.h"
#include "devices/quorbeck/images.h"
#include "log/log.h"
#include "profiles/log_text.h"
#include "render/compose.h"
#include "render/font_cache.h"
#include "render/icons/theme_list.h"
#include "render/key_loads.h"
#include "render/key_look.h"
#include "render/picture_cache.h"

namespace corvanel::devices::detail {

void DrawingBoard::finish(std::shared_ptr<Drawing> drawing) {
    {
        std::lock_guard lock(mutex_);
        finished_.push_back(std::move(drawing));
    }
    done_->bump();
}

std::vector<std::shared_ptr<Drawing>> DrawingBoard::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(finished_, {});
}

namespace {

// Program icons while their look-up doesn't answer: none, for now, and nothing asked of the
// system.
render::AppIconCache& icons_for_now() {
    // Never destroyed: the drawing threads, which are never joined, may still use it while
    // the process ends.
    static auto& cache =
        *new render::AppIconCache([](std::string_view) { return render::LoadedPicture(std::nullopt, true); });
    return cache;
}

// Logs that key `position` was drawn without `layer` (or not at all, without one) for `what`,
// once per key and failure for the connection.
void log_failure(const ComposeContext& context, std::uint64_t position, const char* layer, std::string_view what) {
    constexpr std::size_t kMostKept = 256;
    std::string text = layer != nullptr
                           ? fmt::format("{}: key {} was drawn without its {}: {}", context.deck_name, position + 1,
                                         layer, what)
                           : fmt::format("{}: key {} couldn't be drawn: {}", context.deck_name, position + 1, what);
    {
        std::lock_guard lock(context.failures->mutex);
        auto& logged = context.failures->logged;
        if (logged.size() >= kMostKept) logged.clear();
        if (!logged.emplace(position, text).second) return;
    }
    log::write_log_line(text);
}

}  // namespace

ComposedKey compose_key(std::uint64_t position, const quorbeck::KeyPictureFormat& format, const KeyWork& work,
                        const ComposeContext& context, std::uint64_t round, std::chrono::nanoseconds soon) {
    assert(!on_deck_worker());  // decodes and composes: never on a deck worker
    // The drawings this key asks for and can't have now are told to this deck, for this key,
    // and so are the files, fonts and icons it waits for no longer than its load wait, or, for a
    // page's key, than the page may wait for them up to a page's short wait: what comes by then
    // spares the key a second composition. What a page waits for longer (the first page) it
    // waits for without holding a drawing thread.
    render::SvgRequestScope asking(context.requester, position, round);
    asking.soon = soon;
    const render::KeyLoadWait loads(std::max<std::chrono::nanoseconds>(
        context.load_wait, std::min<std::chrono::nanoseconds>(soon, kPageDrawingWait)));
    bool for_now = false;
    // Runs one layer's part; one that throws (but for a failed allocation) is left out,
    // `instead`, and logged.
    const auto layer = [&](const char* name, const auto& run, const auto& instead) {
        try {
            run();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            log_failure(context, position, name, e.what());
            instead();
        } catch (...) {
            log_failure(context, position, name, "an exception of no known kind");
            instead();
        }
    };
    try {
        render::SharedFont font;
        if (context.fonts) {
            font = context.fonts->default_font();
            if (work.look.font)
                layer(
                    "font", [&] { font = context.fonts->font_by_name(work.look.font, &for_now); },
                    [&] { font = context.fonts->default_font(); });
        }
        render::KeyIcon icon;
        layer(
            "icon",
            [&] {
                icon = render::resolve_key_icon(icons::theme_list(),
                                                context.app_icons ? *context.app_icons : render::app_icon_cache(),
                                                work.theme, work.look, work.face);
            },
            [&] {
                icon = render::resolve_key_icon(icons::theme_list(), icons_for_now(), work.theme, work.look,
                                                work.face);
            });
        if (work.page_picture) {
            layer(
                "page picture",
                [&] {
                    icon.page_tile = render::cached_picture(context.data_folder, *work.page_picture, context.columns,
                                                            context.rows, position, context.picture_key_size,
                                                            &icon.for_now);
                },
                [&] { icon.page_tile = nullptr; });
        }
        // Drawn straight in the panel's turn and mirroring, so the conversion only encodes. An
        // SVG drawing or a file not at hand is never waited for past the short wait: the key is
        // drawn without it now and again when it comes.
        std::optional<render::Image> composed;
        bool drawn_for_now = false;
        const auto compose_with = [&](const render::Font* with_font, const render::KeyIcon& with_icon) {
            composed = render::compose_key_image(with_font, context.data_folder, work.look, format.width,
                                                 format.height, work.pressed, work.face, with_icon,
                                                 quorbeck::picture_orientation(format), &drawn_for_now);
        };
        // Composes with what was had, and when that fails, with the key's colours and the page
        // picture alone.
        const auto failed = [&](const char* what_failed, std::string_view what) {
            log_failure(context, position, what_failed, what);
            composed.reset();
        };
        try {
            compose_with(font.get(), icon);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            failed("text and icon", e.what());
        } catch (...) {
            failed("text and icon", "an exception of no known kind");
        }
        if (!composed) {
            render::KeyIcon colours;
            colours.page_tile = icon.page_tile;
            colours.theme_background = icon.theme_background;
            colours.theme_text = icon.theme_text;
            colours.picture_for_now = true;
            try {
                compose_with(nullptr, colours);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                failed(nullptr, e.what());
            } catch (...) {
                failed(nullptr, "an exception of no known kind");
            }
        }
        if (!composed) return {};  // the key keeps what it shows
        const bool left_out = for_now || drawn_for_now;
        return {std::make_shared<const render::Image>(std::move(*composed)), left_out, left_out && asking.comes_soon(),
                left_out && asking.load_coming()};
    } catch (const std::bad_alloc&) {
        // No memory for the picture now: the key keeps what it shows, and is drawn again.
        return {};
    }
}

namespace {

// What one key's composition on the deck's drawing lane uses: copies of what it reads of the
// key, so that the composition reads nothing the deck may change meanwhile.
struct KeyTask {
    std::shared_ptr<DrawingBoard> board;
    std::shared_ptr<Drawing> drawing;
    std::size_t index = 0;
    std::uint64_t position = 0;
    quorbeck::KeyPictureFormat format{};
    KeyWork work;
    std::shared_ptr<const ComposeContext> compose;
    std::weak_ptr<DrawingLane> lane;
    bool first = false;
};

void key_done(const KeyTask& task) {
    if (task.drawing->left.fetch_sub(1) == 1) task.board->finish(task.drawing);
}

// Composes the key on its lane, unless its page was left since (or the lane is gone): the
// drawing's key takes what came of it, written by this job alone and read once every key of
// the drawing is done. A composition never waits on the file system, so it ends within its
// own work; what waits for a thread waits in its lane.
void compose_on_lane(const std::shared_ptr<const KeyTask>& task) {
    const auto lane = task->lane.lock();
    const bool taken =
        lane && lane->post(
                    [task] {
                        Drawing& drawing = *task->drawing;
                        if (!drawing.pressed_look && drawing.generation != task->board->generation.load()) return;
                        // A page's drawings are of use while it may wait for them.
                        std::chrono::nanoseconds soon{0};
                        if (drawing.wanted_until && task->compose->clock)
                            soon = std::max(soon, *drawing.wanted_until - task->compose->clock->monotonic_now());
                        auto composed =
                            compose_key(task->position, task->format, task->work, *task->compose, drawing.round, soon);
                        auto& key = drawing.keys[task->index];
                        key.picture = std::move(composed.picture);
                        key.for_now = composed.for_now;
                        key.comes_soon = composed.comes_soon;
                        key.load_coming = composed.load_coming;
                    },
                    [task](platform::JobEnd) { key_done(*task); }, task->first);
    if (!taken) key_done(*task);
}

}  // namespace

asio::awaitable<Result> DeckConnection::queue_batch(Batch& batch, bool write) {
    if (batch.empty() && (!write || !unwritten_)) co_return Result{};
    for (const auto& p : batch) {
        session_.shown[p.position] = p.picture;
        session_.cleared.erase(p.position);
    }
    if (!batch.empty()) unwritten_ = true;
    if (write) unwritten_ = false;
    gathered_.push_back(GatheredBatch{std::move(batch), write});
    batch.clear();
    if (gathering_) co_return Result{};
    DeviceCall sent = gathered_call();
    co_return co_await device_call(sent);
}

DeckConnection::DeviceCall DeckConnection::gathered_call() {
    return [d = device_, batches = std::exchange(gathered_, {})]() -> DeviceResult {
        for (const auto& batch : batches) {
            for (const auto& p : batch.pictures) {
                if (auto r = d->init_display_once(); !r) return r;
                auto bytes = quorbeck::convert_key_image(p.format, p.picture->clone());
                if (!bytes) return tl::unexpected(quorbeck::QuorbeckError::image(bytes.error()));
                if (auto r = d->queue_key_picture(p.key_index, std::move(*bytes)); !r) return r;
            }
            if (batch.write)
                if (auto r = d->write_key_image(); !r) return r;
        }
        return {};
    };
}

asio::awaitable<Result> DeckConnection::draw(std::vector<std::uint64_t> positions, Look look, DrawMode mode,
                                             float progress, bool pressed) {
    auto drawing = std::make_shared<Drawing>();
    drawing->page = look == Look::Page;
    drawing->pressed_look = look == Look::Pressed;
    drawing->for_held_page = look == Look::HeldPage;
    drawing->released = look == Look::Released;
    drawing->order = ++next_order_;
    drawing->generation = generation_;
    drawing->round = drawings_->round();
    drawing->asked = clock_.monotonic_now();
    drawing->inputs = inputs_;
    // A new page may wait for the drawings that can come until the bound counted from what asked
    // for it (the press that turned to it), never longer; its keys drawn again while it waits,
    // until its wait ends.
    if (look == Look::Page) {
        drawing->wanted_until = handling_since_ + page_wait_;
        drawing->loads_until = handling_since_ + std::max<std::chrono::nanoseconds>(page_wait_, kPageLoadsWait);
    }
    if (look == Look::HeldPage && held_page_ && !held_for_redraw_) drawing->wanted_until = held_until_;

    // The gather step: what each key shows, copied under the main lock.
    std::vector<std::optional<profiles::Key>> looks(positions.size());
    std::optional<std::string> theme;
    std::optional<std::string> picture;
    std::size_t pages = 1;
    {
        auto main = shared_.lock();
        if (main->deck_test_target && *main->deck_test_target == model_->id) {
            for (std::size_t i = 0; i < positions.size(); ++i) {
                profiles::Key number;
                number.title = std::to_string(positions[i] + 1);
                number.title_size = 40;
                looks[i] = std::move(number);
            }
            theme = "Plain";
        } else if (const auto* profile = main->shown_profile(model_->id)) {
            pages = profile->pages.size();
            theme = profile->pack;
            if (session_.current_page < pages) picture = profile->pages[session_.current_page].picture;
            for (std::size_t i = 0; i < positions.size(); ++i)
                if (const auto* key =
                        effective_key(profile, session_.current_page, session_.toggled, positions[i]))
                    looks[i] = *key;
        }
    }
    std::size_t to_compose = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::uint64_t position = positions[i];
        const auto index = screen_key_index(*model_, position);
        if (!index) continue;  // no screen: nothing is drawn or cleared
        DrawnKey key;
        key.position = position;
        key.key_index = *index;
        key.format = key_image_format(*model_, position);
        key.serial = ++next_serial_;
        asked_[position] = key.serial;
        came_early_.erase(position);
        if (!looks[i] && !picture) {
            session_.drawn_faces.erase(position);
            drawing->keys.push_back(std::move(key));
            continue;
        }
        // An empty look draws the page picture alone.
        KeyWork work;
        work.look = render::themed_style(theme, looks[i].value_or(profiles::Key{}));
        if (ctx_->services.faces)
            work.face = ctx_->services.faces->live_key_face(work.look.action ? &*work.look.action : nullptr,
                                                            session_.current_page, pages);
        if (mode == DrawMode::Progress) work.face.ring_progress = progress;
        if (mode == DrawMode::Hold) work.face.value = "Hold";
        work.theme = theme;
        work.page_picture = picture;
        work.pressed = pressed;
        session_.drawn_faces[position] = work.face;
        key.work = std::move(work);
        drawing->keys.push_back(std::move(key));
        ++to_compose;
    }
    if (to_compose == 0) {
        // Nothing to compose (keys cleared): back at once, unless a pressed key's look asked
        // before it is still being composed. Keys of a page held for its drawings take their
        // places in it, so that the page goes out.
        if (!pressed_in_flight_.empty() && *pressed_in_flight_.begin() < drawing->order) {
            came_back_.push_back(std::move(drawing));
            co_return Result{};
        }
        co_return co_await came_back(drawing);
    }
    // Each key is one job on the lane, so that a pressed key's look is composed between the
    // keys of a page, and a page left meanwhile stops at the next key. Only the looks of keys
    // pressed and let go go first: nothing else of the deck's is composed ahead of a press.
    const bool first = look == Look::Pressed || look == Look::Released;
    if (drawing->pressed_look) pressed_in_flight_.insert(drawing->order);
    if (drawing->page) page_in_flight_ = drawing->order;
    if (!first) others_in_flight_.insert(drawing->order);
    drawing->left = to_compose;
    for (std::size_t i = 0; i < drawing->keys.size(); ++i) {
        const DrawnKey& key = drawing->keys[i];
        if (!key.work) continue;
        auto task = std::make_shared<const KeyTask>(
            KeyTask{board_, drawing, i, key.position, key.format, *key.work, compose_, drawing_lane_, first});
        compose_on_lane(task);
    }
    co_return Result{};
}

asio::awaitable<Result> DeckConnection::send(Drawing& drawing) {
    if (!drawing.pressed_look && drawing.generation != generation_) co_return Result{};  // a page left
    Batch batch;
    std::vector<std::uint64_t> again;
    for (auto& key : drawing.keys) {
        const std::uint64_t position = key.position;
        auto& sent = sent_[position];
        // A later request of the key goes out itself; a pressed key's look only while no
        // later look of it was sent.
        if (key.serial <= sent) continue;
        if (key.serial != asked_[position] && !drawing.pressed_look && !drawing.page) continue;
        if (key.work && !key.picture) {
            // Couldn't be made (memory short, or no thread to be had): the key keeps what it
            // shows for now and is composed again a little later.
            if (!drawing.pressed_look) {
                again_.insert(position);
                if (!again_due_) again_due_ = clock_.monotonic_now() + kComposeAgainAfter;
            }
            continue;
        }
        sent = key.serial;
        const bool came_early = came_early_.erase(position) != 0;
        if (!key.work) {
            session_.drawn_for_now.erase(position);
            session_.shown.erase(position);
            std::erase_if(batch, [&](const PendingPicture& p) { return p.position == position; });
            // A blank key is never cleared again.
            if (session_.cleared.contains(position)) continue;
            // Pictures composed before the clear are queued before it, as if one by one.
            if (!batch.empty())
                if (auto r = co_await queue_batch(batch, false); !r) co_return r;
            session_.cleared.insert(position);
            DeviceCall clear = [d = device_, k = key.key_index] { return d->clear_key_picture(k); };
            if (auto r = co_await device_call(clear); !r) co_return r;
            continue;
        }
        if (key.for_now) {
            session_.drawn_for_now.insert(position);
            // Its drawing came while it was being composed without it.
            if (came_early) again.push_back(position);
        } else {
            session_.drawn_for_now.erase(position);
        }
        std::erase_if(batch, [&](const PendingPicture& p) { return p.position == position; });
        // A key is never sent the picture it shows.
        if (const auto shown = session_.shown.find(position);
            shown != session_.shown.end() && *shown->second == *key.picture)
            continue;
        batch.push_back({key.key_index, quorbeck::drawn_oriented(key.format), key.picture, position});
    }
    if (auto r = co_await queue_batch(batch, true); !r) co_return r;
    if (!again.empty() && !asleep_) co_return co_await draw(std::move(again), Look::Keys);
    co_return Result{};
}

asio::awaitable<Result> DeckConnection::drawings_finished() {
    // What goes out now goes to the device lane in one trip.
    struct Gathering {
        bool& on;
        explicit Gathering(bool& flag) : on(flag) { on = true; }
        ~Gathering() { on = false; }
        Gathering(const Gathering&) = delete;
        Gathering& operator=(const Gathering&) = delete;
    };
    Result sent;
    {
        const Gathering gathering(gathering_);
        sent = co_await send_finished();
    }
    if (!sent) co_return sent;
    if (gathered_.empty()) co_return Result{};
    DeviceCall call = gathered_call();
    co_return co_await device_call(call);
}

asio::awaitable<Result> DeckConnection::send_finished() {
    for (auto& drawing : board_->take()) {
        if (drawing->pressed_look) pressed_in_flight_.erase(drawing->order);
        if (page_in_flight_ == drawing->order) page_in_flight_.reset();
        others_in_flight_.erase(drawing->order);
        came_back_.push_back(std::move(drawing));
    }
    // In the order they were asked for, except that what was asked after a pressed key's look
    // still being composed waits for that look (a press is shown before what it does), and a
    // key let go after a page was asked for waits a little for that page, so that both go out
    // with one write.
    std::sort(came_back_.begin(), came_back_.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
    const std::uint64_t first_pressed = pressed_in_flight_.empty() ? UINT64_MAX : *pressed_in_flight_.begin();
    const auto now_time = clock_.monotonic_now();
    came_back_due_.reset();
    std::vector<std::shared_ptr<Drawing>> now;
    const std::uint64_t first_other = others_in_flight_.empty() ? UINT64_MAX : *others_in_flight_.begin();
    std::erase_if(came_back_, [&](const std::shared_ptr<Drawing>& drawing) {
        if (drawing->order > first_pressed) return false;
        // The deck's other drawings are composed several at once: one waits for those asked
        // before it, so that a key never ends showing an older look than its latest.
        if (!drawing->pressed_look && !drawing->released && drawing->order > first_other) return false;
        if (drawing->released && drawing->generation == generation_ && page_in_flight_ &&
            *page_in_flight_ < drawing->order) {
            const auto due = drawing->asked + kPageDrawingWait;
            if (now_time < due) {
                came_back_due_ = came_back_due_ ? std::min(*came_back_due_, due) : due;
                return false;
            }
        }
        now.push_back(drawing);
        return true;
    });
    for (const auto& drawing : now)
        if (auto r = co_await came_back(drawing); !r) co_return r;
    if (held_page_due(clock_.monotonic_now()))
        if (auto r = co_await send_held_page(); !r) co_return r;
    if (again_due_ && clock_.monotonic_now() >= *again_due_) {
        again_due_.reset();
        std::vector<std::uint64_t> again(again_.begin(), again_.end());
        again_.clear();
        if (!asleep_) co_return co_await draw(std::move(again), Look::Keys);
    }
    co_return Result{};
}

asio::awaitable<Result> DeckConnection::came_back(const std::shared_ptr<Drawing>& drawing) {
    if (!drawing->pressed_look && drawing->generation != generation_) co_return Result{};  // a page left
    const auto in_held_page = [&](const DrawnKey& key) {
        return std::find_if(held_page_->keys.begin(), held_page_->keys.end(),
                            [&](const DrawnKey& k) { return k.position == key.position; });
    };
    if (held_page_ && !drawing->pressed_look && !drawing->page &&
        std::all_of(drawing->keys.begin(), drawing->keys.end(),
                    [&](const DrawnKey& key) { return in_held_page(key) != held_page_->keys.end(); })) {
        // Keys of the held page drawn again with what came, the look of a key let go and live
        // keys whose face changed meanwhile: they take their places in it and go out with it,
        // never onto the page the deck still shows. One whose drawing came
        // while it was being composed without it is composed again.
        std::vector<std::uint64_t> again;
        for (auto& key : drawing->keys) {
            if (key.serial != asked_[key.position]) continue;
            if (key.for_now && came_early_.erase(key.position) != 0) again.push_back(key.position);
            *in_held_page(key) = std::move(key);
        }
        held_page_progressed(clock_.monotonic_now());
        if (!again.empty()) co_return co_await draw(std::move(again), Look::HeldPage);
        // Complete once no key lacks a drawing that can still come within the wait, nor (while
        // the page waits for them) a key load still coming.
        const bool complete =
            std::none_of(held_page_->keys.begin(), held_page_->keys.end(), [&](const DrawnKey& k) {
                return k.for_now && (k.comes_soon || (held_loads_until_ && k.load_coming));
            });
        if (complete || (drawing->for_held_page && held_for_redraw_)) co_return co_await send_held_page();
        co_return Result{};
    }
    if (drawing->page) {
        // A new page whose keys lack drawings that can come within the wait (the SVG queue
        // says so as they are asked for) waits for them, until the bound counted from what
        // asked for it and never longer, unless the deck sleeps or was pressed since. Drawings
        // from a drawer that must start first (a helper that ended after a quiet while) are
        // waited for within the same bound, never as long as a start may take: the page's
        // titles and colours never wait on a start, which may fail slowly, and each key goes out
        // again as its drawing comes. One whose drawings can't come (a start that failed, a
        // costly document) goes out at once, for now, and each key again as its drawing comes.
        // A page that took longer to compose than the wait goes out at once too, except that
        // the keys whose drawings came while it was being composed are composed again first, so
        // that each goes out once, with its drawing.
        // Keys that lack key loads still on their way from places that answer (large pictures
        // read and decoded side by side) are waited for as long as those keep coming, within
        // `kPageLoadsGap` of each other and `kPageLoadsWait` of the press: a folder that stops
        // answering holds the page no longer than the gap.
        const auto now = clock_.monotonic_now();
        auto until = *drawing->wanted_until;
        const bool may_hold = !asleep_ && inputs_ == drawing->inputs;
        const bool lacking = std::any_of(drawing->keys.begin(), drawing->keys.end(),
                                         [](const DrawnKey& k) { return k.for_now && k.comes_soon; });
        const bool loads_lacking = std::any_of(drawing->keys.begin(), drawing->keys.end(),
                                               [](const DrawnKey& k) { return k.for_now && k.load_coming; });
        std::vector<std::uint64_t> arrived;
        for (const auto& key : drawing->keys)
            if (key.for_now && came_early_.contains(key.position)) arrived.push_back(key.position);
        bool waits = lacking && now < until;
        std::optional<TimePoint> loads_until;
        if (loads_lacking && drawing->loads_until && now < *drawing->loads_until) {
            loads_until = drawing->loads_until;
            until = std::max(waits ? until : now, std::min(*loads_until, now + kPageLoadsGap));
            waits = true;
        }
        if (may_hold && (waits || !arrived.empty())) {
            held_page_ = drawing;
            held_until_ = until;
            held_for_redraw_ = !waits;
            held_loads_until_ = waits ? loads_until : std::nullopt;
            for (const auto position : arrived) came_early_.erase(position);
            if (arrived.empty()) co_return Result{};
            co_return co_await draw(std::move(arrived), Look::HeldPage);
        }
    }
    co_return co_await send(*drawing);
}

void DeckConnection::held_page_progressed(TimePoint now) {
    if (!held_page_ || held_for_redraw_ || !held_loads_until_) return;
    held_until_ = std::max(held_until_, std::min(*held_loads_until_, now + kPageLoadsGap));
}

asio::awaitable<Result> DeckConnection::send_held_page() {
    if (!held_page_) co_return Result{};
    const auto page = std::move(held_page_);
    held_page_.reset();
    held_for_redraw_ = false;
    held_loads_until_.reset();
    co_return co_await send(*page);
}

bool DeckConnection::drawing_pending(std::uint64_t order) const {
    if (pressed_in_flight_.contains(order) || page_in_flight_ == order) return true;
    if (held_page_ && held_page_->order == order) return true;
    return std::any_of(came_back_.begin(), came_back_.end(), [&](const auto& d) { return d->order == order; });
}

asio::awaitable<Result> DeckConnection::drawings_until(const std::function<bool()>& done,
                                                       std::optional<TimePoint> until) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (done()) co_return Result{};
        const auto now = clock_.monotonic_now();
        if (until && now >= *until) co_return Result{};
        if (finished_sub_->take_change() || held_page_due(now) ||
            (came_back_due_ && now >= *came_back_due_)) {
            if (auto r = co_await drawings_finished(); !r) co_return r;
            continue;
        }
        if (drawings_sub_->take_change()) {
            if (auto r = co_await redraw_keys_drawn_for_now(); !r) co_return r;
            continue;
        }
        std::optional<TimePoint> due = until;
        if (held_page_ && !held_for_redraw_) due = due ? std::min(*due, held_until_) : held_until_;
        if (came_back_due_) due = due ? std::min(*due, *came_back_due_) : *came_back_due_;
        // Copies, so that waking takes nothing as seen.
        base::Subscription finished = *finished_sub_, drawings = *drawings_sub_;
        std::vector<base::Subscription*> signals{&finished, &drawings};
        if (due) {
            co_await (clock_wait_until(clock_, *due) || base::async_wait_any(std::move(signals), asio::use_awaitable));
        } else {
            co_await base::async_wait_any(std::move(signals), asio::use_awaitable);
        }
    }
}

asio::awaitable<Result> DeckConnection::redraw_all_keys(std::chrono::nanoseconds wait) {
    page_wait_ = wait;
    // A new page generation: what was asked for the page shown until now is dropped, its
    // keys' compositions and its drawings unless this page asks for them again.
    board_->generation = ++generation_;
    drawings_->leave();
    held_page_.reset();
    held_for_redraw_ = false;
    held_loads_until_.reset();
    page_in_flight_.reset();
    came_early_.clear();
    again_.clear();
    again_due_.reset();
    session_.drawn_faces.clear();
    session_.drawn_for_now.clear();
    // Positions past the key order have no screen and draw nothing, so a model file
    // with an enormous grid costs no more than its key order.
    const auto& layout = model_->layout;
    const std::uint64_t cells =
        layout.cols != 0 && layout.rows > UINT64_MAX / layout.cols ? UINT64_MAX : layout.rows * layout.cols;
    const std::uint64_t count = std::min<std::uint64_t>(cells, model_->key_order.size());
    std::vector<std::uint64_t> positions(count);
    for (std::uint64_t p = 0; p < count; ++p) positions[p] = p;
    co_return co_await draw(std::move(positions), Look::Page);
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
    std::vector<std::uint64_t> changed;
    for (const auto& key : live) {
        if (skip && key.position == *skip) continue;
        if (ctx_->services.faces) {
            const auto face = ctx_->services.faces->live_key_face(&key.action, session_.current_page, pages);
            const auto drawn = session_.drawn_faces.find(key.position);
            if (drawn != session_.drawn_faces.end() && render::key_face_eq(drawn->second, face)) continue;
        }
        changed.push_back(key.position);
    }
    if (changed.empty()) co_return Result{};
    co_return co_await draw(std::move(changed), Look::Keys);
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
    const auto arrived = drawings_->take_arrived();
    // A sleeping deck draws every key when it wakes.
    if (asleep_) co_return Result{};
    const auto skip = busy_position();
    std::vector<std::uint64_t> held, again;
    for (const auto position : arrived) {
        if (skip && position == *skip) continue;
        if (held_page_) {
            const auto at = std::find_if(held_page_->keys.begin(), held_page_->keys.end(),
                                         [&](const DrawnKey& k) { return k.position == position; });
            if (at != held_page_->keys.end() && at->serial == asked_[position]) {
                if (at->for_now) held.push_back(position);
                continue;
            }
        }
        if (asked_[position] != sent_[position]) {
            came_early_.insert(position);  // being composed: looked at when it comes back
        } else if (session_.drawn_for_now.contains(position)) {
            again.push_back(position);
        }
    }
    if (!held.empty()) {
        held_page_progressed(clock_.monotonic_now());
        if (auto r = co_await draw(std::move(held), Look::HeldPage); !r) co_return r;
    }
    if (again.empty()) co_return Result{};
    co_return co_await draw(std::move(again), Look::Keys);
}

asio::awaitable<Result> DeckConnection::show_key(DrawMode mode, float progress, bool pressed,
                                                 std::uint64_t position, Look look) {
    std::vector<std::uint64_t> positions{position};
    co_return co_await draw(std::move(positions), look, mode, progress, pressed);
}

bool live_faces_changed(LiveView& view, KeyFaces* faces, platform::Clock& clock) {
    if (faces == nullptr) return false;
    std::vector<std::pair<render::LiveKey, std::optional<render::KeyFace>>> keys;
    std::size_t page = 0;
    std::size_t pages = 1;
    std::optional<std::uint64_t> held;
    {
        std::lock_guard lock(view.mutex);
        if (!view.awake) return false;
        keys = view.keys;
        page = view.page;
        pages = view.pages;
        held = view.held;
        if (view.hint && clock.monotonic_now() < view.hint->second) held = held ? held : view.hint->first;
    }
    for (const auto& [key, drawn] : keys) {
        if (held && key.position == *held) continue;
        const auto face = faces->live_key_face(&key.action, page, pages);
        if (!drawn || !render::key_face_eq(*drawn, face)) return true;
    }
    return false;
}

void DeckConnection::publish_live_view() {
    std::vector<std::pair<render::LiveKey, std::optional<render::KeyFace>>> keys;
    std::size_t pages = 1;
    {
        auto main = shared_.lock();
        render::LiveKeyWalk walk = live_key_walk(*main, &pages);
        while (auto key = render::next_live_key(walk)) keys.emplace_back(std::move(*key), std::nullopt);
    }
    for (auto& [key, face] : keys)
        if (const auto drawn = session_.drawn_faces.find(key.position); drawn != session_.drawn_faces.end())
            face = drawn->second;
    const bool wanted = !asleep_ && !keys.empty();
    {
        std::lock_guard lock(live_view_->mutex);
        live_view_->awake = !asleep_;
        live_view_->page = session_.current_page;
        live_view_->pages = pages;
        live_view_->keys = std::move(keys);
        live_view_->held.reset();
        if (obs_press_) {
            live_view_->held = obs_press_->position;
        } else if (hold_press_) {
            live_view_->held = hold_press_->position;
        }
        live_view_->hint.reset();
        if (hold_hint_) live_view_->hint.emplace(hold_hint_->position, hold_hint_->until);
    }
    if (live_ticks_) ctx_->ticks->want(live_ticks_, wanted);
}

}  // namespace corvanel::devices::detail
