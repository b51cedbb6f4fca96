/*
 * Answers the page's calls about deck models and draws its key previews. Listings and the deck
 * under test are handled inside the call, while saving or forgetting a model checks its arguments
 * there and leaves the work to the file writer. A preview passes from read_preview to
 * key_preview_png, which looks up the model under the shared main lock, then styles, composes and
 * encodes the key with that lock released.
 */
#include "commands/deck_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/on_writer.h"
#include "devices/deck_services.h"
#include "devices/deck_setup.h"
#include "devices/device_def.h"
#include "json/writer.h"
#include "profiles/profile_json.h"
#include "render/codec.h"
#include "render/compose.h"
#include "render/font_cache.h"
#include "render/key_look.h"
#include "render/picture_cache.h"

namespace corvanel::commands {

namespace {

Outcome unknown_decks(EditorContext& ctx, const CommandArgs&) {
    if (!ctx.hid) return json_result("[]");
    return json_result(devices::unknown_decks_json(*ctx.shared, *ctx.hid));
}

Outcome deck_templates(EditorContext& ctx, const CommandArgs&) {
    return json_result(devices::deck_templates_json(*ctx.shared));
}

// An absent or null `device` is passed on as none; only a value of the wrong kind is refused.
Outcome deck_test(EditorContext& ctx, const CommandArgs& args) {
    auto device = args.optional_string("device");
    if (!device) return tl::unexpected(std::move(device.error()));
    devices::set_deck_under_test(*ctx.shared, std::move(*device));
    return null_result();
}

// The model's file is written (or removed) on the file writer, and the models reloaded then;
// the page is answered once it is on the disk.
void save_deck_setup(EditorContext& ctx, const CommandArgs& args, Answer answer) {
    // Read before anything is queued, so a malformed set-up is answered at once and never reaches
    // the writer.
    auto setup = args.record("setup", devices::setup_from_value);
    if (!setup) return answer(tl::unexpected(std::move(setup.error())));
    // Holds its own copy of the set-up and a share of the state, never ctx or args, since the job
    // may run after this call has returned.
    auto save = [shared = ctx.shared, setup = *setup]() -> std::optional<Outcome> {
        auto id = devices::save_deck_setup(*shared, setup);
        if (!id) return Outcome(tl::unexpected(std::move(id.error())));
        // The reply must be JSON text, so the bare id is written as a quoted and escaped string.
        json::Writer w(json::Writer::Style::Compact);
        w.string(*id);
        return json_result(w.take());
    };
    save_on_writer(*ctx.shared, "the deck's set-up", std::move(save), std::move(answer));
}

void forget_deck_setup(EditorContext& ctx, const CommandArgs& args, Answer answer) {
    auto id = args.string("id");
    if (!id) return answer(tl::unexpected(std::move(id.error())));
    auto forget = [shared = ctx.shared, id = *id]() -> std::optional<Outcome> {
        if (auto forgotten = devices::forget_deck_setup(*shared, id); !forgotten)
            return Outcome(tl::unexpected(std::move(forgotten.error())));
        return null_result();
    };
    // The job captured its own copy of the id, so the one read above is still there to name the
    // removal.
    save_on_writer(*ctx.shared, fmt::format("the removal of the deck model {}", *id), std::move(forget),
                   std::move(answer));
}

// Reads the fields one after another and stops at the first that fails, so the page gets one
// reason even when several are wrong. `pack` and `picture` may be absent or null; the other five
// are required.
tl::expected<KeyPreview, std::string> read_preview(const CommandArgs& args) {
    KeyPreview p;
    auto device = args.string("device");
    if (!device) return tl::unexpected(std::move(device.error()));
    p.device = std::move(*device);
    auto pos = args.u64("pos");
    if (!pos) return tl::unexpected(std::move(pos.error()));
    p.position = *pos;
    auto key = args.record("key", profiles::key_from_value);
    if (!key) return tl::unexpected(std::move(key.error()));
    p.key = std::move(*key);
    auto page = args.u64("page");
    if (!page) return tl::unexpected(std::move(page.error()));
    p.page = *page;
    auto pages = args.u64("pages");
    if (!pages) return tl::unexpected(std::move(pages.error()));
    p.pages = *pages;
    auto pack = args.optional_string("pack");
    if (!pack) return tl::unexpected(std::move(pack.error()));
    p.pack = std::move(*pack);
    auto picture = args.optional_string("picture");
    if (!picture) return tl::unexpected(std::move(picture.error()));
    p.picture = std::move(*picture);
    return p;
}

Outcome render_key(EditorContext& ctx, const CommandArgs& args) {
    auto preview = read_preview(args);
    if (!preview) return tl::unexpected(std::move(preview.error()));
    // Set to false first, as key_preview_png only hands the pointer on to the composing step; the
    // flag then goes out with the picture.
    bool for_now = false;
    auto png = key_preview_png(ctx, *preview, &for_now);
    if (!png) return tl::unexpected(std::move(png.error()));
    return bytes_result(std::move(*png), for_now);
}

}  // namespace

tl::expected<std::string, std::string> key_preview_png(EditorContext& ctx, const KeyPreview& preview,
                                                       bool* for_now) {
    devices::SharedDeviceDef model;
    {
        // The lock ends with this block, so fonts, icons and drawing never hold up the other users
        // of the shared state.
        auto main = ctx.shared->lock();
        const auto found = std::find_if(main->device_models.begin(), main->device_models.end(),
                                        [&](const auto& m) { return m->id == preview.device; });
        if (found == main->device_models.end()) return tl::unexpected(std::string("Unknown deck"));
        // Copying the shared handle keeps this model alive even if the models are reloaded while
        // the key is being drawn.
        model = *found;
    }
    // The model is immutable and shared, so its sizes are read without the lock.
    const auto format = devices::key_image_format(*model, preview.position);
    // Styling comes first because the live face, the font and the icon below are all chosen from
    // the themed key, not from the one the page sent.
    const profiles::Key themed = render::themed_style(preview.pack, preview.key);
    // Without a faces service this stays an empty face, and without a font cache the font below
    // stays null; the key is composed all the same.
    render::KeyFace face;
    if (ctx.faces)
        face = ctx.faces->live_key_face(themed.action ? &*themed.action : nullptr, preview.page, preview.pages);
    render::SharedFont font;
    if (ctx.fonts) font = ctx.fonts->font_by_name(themed.font);
    // Needs the face from above, and must precede the page tile, which is stored in this icon.
    render::KeyIcon icon = render::resolve_key_icon(preview.pack, themed, face);
    const auto& data_folder = ctx.shared->paths().data_folder;
    // The picture cache gives no tile for a model without columns and none for a grid
    // larger than a deck can be, so a broken model file costs nothing here.
    if (preview.picture)
        icon.page_tile = render::cached_picture(data_folder, *preview.picture, model->layout.cols,
                                                model->layout.rows, preview.position, model->image.size[0],
                                                &icon.for_now);
    // The size comes from the format for this key's position, while the tile above was cut at the
    // model's general image size. `font` owns what font.get() points to and has to outlive this
    // call.
    const render::Image picture = render::compose_key_image(font.get(), data_folder, themed, format.width,
                                                            format.height, false, face, icon, {}, for_now);
    auto png = render::encode_png(picture);
    if (!png) return tl::unexpected(std::move(png.error()));
    // Built from a range, not a C string, because PNG data contains zero bytes that would cut it
    // short.
    return std::string(png->begin(), png->end());
}

// Entries without a Runs value use the constructor for later commands, which sets Runs::Later and
// leaves `body` empty. Command keeps its name as a view, so each name must outlive the table, as
// these literals do.
std::vector<Command> deck_commands() {
    return {
        // A task: its SVG drawings may take the helper's time, which the loop never waits for.
        {"render_key", Runs::Task, render_key},
        {"unknown_decks", Runs::Inline, unknown_decks},
        {"deck_templates", Runs::Inline, deck_templates},
        {"deck_test", Runs::Inline, deck_test},
        {"save_deck_setup", save_deck_setup},
        {"forget_deck_setup", forget_deck_setup},
    };
}

}  // namespace corvanel::commands
