/*
 * Fills in key faces for Claude's status and for its usage. The status face is a copy of what the
 * live state has published, with an icon to fall back on. The usage face goes through the cache in
 * the live state: refresh brings it up to date from "status.json", then the stored limits are
 * parsed and turned into a percentage, a time left and a ring. The cache stays locked from the
 * refresh until the face is finished.
 */
#include "live/claude_faces.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "live/claude_link.h"
#include "live/claude_settings.h"
#include "live/claude_status.h"
#include "live/live_state.h"
#include "platform/base/read_file.h"

namespace corvanel::live {

namespace fs = std::filesystem;

namespace {

constexpr render::Rgb kRed{0xF0, 0x50, 0x4A};
constexpr render::Rgb kAmber{0xF2, 0xA3, 0x3A};
constexpr render::Rgb kGreen{0x3D, 0xD6, 0x8C};
// Figures past these are no real usage or time left; they are held here before they
// become whole numbers, so a hostile file can't overflow them.
constexpr double kMostPercent = 1000;
constexpr double kMostMinutes = 1e9;

// Reads "status.json" again when it changed; holds the cache lock throughout, so a second
// key in the same second finds the check fresh.
void refresh(ClaudeUsageCache& cache, const fs::path& data_folder, platform::Clock& clock,
             const platform::Environment& environment) {
    const auto now = clock.monotonic_now();
    if (cache.last_check && now - *cache.last_check < std::chrono::seconds(1)) return;
    // Noted before the file is touched, so a failed reading also waits a full second before the
    // next try.
    cache.last_check = now;
    const fs::path file = data_folder / "claude" / "status.json";
    std::error_code ec;
    const auto modified = fs::last_write_time(file, ec);
    // Without a readable time the old figures are dropped, and the old time too, so a file that
    // comes back is read even if its time is the same. The settings are searched for the link only
    // here, because the answer matters only while there is no document.
    if (ec) {
        cache.has_document = false;
        cache.document_is_object = false;
        cache.rate_limits.reset();
        cache.last_modified.reset();
        cache.link_installed = claude_link_installed(data_folder, environment);
        return;
    }
    if (cache.last_modified == modified) return;
    const auto bytes = platform::read_regular_file_bytes(file, max_claude_status_bytes);
    // This return and the next two leave the stored time alone: the old figures stay on the key
    // and the file is tried again at the next check, which helps when it was caught half written.
    if (!bytes) return;
    if (!json_nesting_within(*bytes)) return;
    const auto document = nlohmann::json::parse(*bytes, nullptr, false);
    if (document.is_discarded()) return;
    // Taken before has_document is set below. A new record that is an object but lacks
    // "rate_limits" keeps the limits known so far; one that isn't an object clears them.
    const bool had_limits = cache.has_document && cache.rate_limits;
    cache.has_document = true;
    cache.document_is_object = document.is_object();
    cache.last_modified = modified;
    if (document.is_object() && document.contains("rate_limits")) {
        cache.rate_limits = document["rate_limits"].dump();
    } else if (!had_limits || !document.is_object()) {
        cache.rate_limits.reset();
    }
}

}  // namespace

// Shows the two largest units and drops the rest: 1500 minutes give 1 day with 60 minutes over, so
// "1d 1h"; 1439 give "23h 59m".
std::string usage_time_left(std::uint64_t m) {
    if (m >= 1440) return fmt::format("{}d {}h", m / 1440, (m % 1440) / 60);
    if (m >= 60) return fmt::format("{}h {}m", m / 60, m % 60);
    return fmt::format("{}m", m);
}

void claude_status_face(render::KeyFace& face, core::Shared& shared) {
    const auto& state = shared.action().live;
    if (state) {
        auto published = state->claude_face.lock();
        if (*published) {
            // Replaces the whole face, so anything the caller had set in it is lost.
            face = **published;
            return;
        }
    }
    face.face_svg = claude_working_icon(0.0f, 0, 2);
}

void claude_usage_face(render::KeyFace& face, core::Shared& shared, profiles::UsageWindow window) {
    const auto& state = shared.action().live;
    if (!state) return;
    const bool five_hour = window == profiles::UsageWindow::FiveHour;
    const std::string label = five_hour ? "5h" : "Week";
    const char* member = five_hour ? "five_hour" : "seven_day";
    platform::Clock& clock = *shared.action().clock;

    auto cache = state->claude_usage.lock();
    const fs::path& data_folder = shared.action().data_folder;
    if (!data_folder.empty()) refresh(*cache, data_folder, clock, *state->environment);

    if (!cache->has_document) {
        face.value = "—";
        face.face_title = cache->link_installed ? "Waiting" : "Connect";
        return;
    }
    const auto limits = cache->document_is_object && cache->rate_limits
                            ? nlohmann::json::parse(*cache->rate_limits, nullptr, false)
                            : nlohmann::json();
    if (!limits.is_object()) {
        face.value = "—";
        face.face_title = "No limits";
        return;
    }
    const auto found = limits.find(member);
    const nlohmann::json* window_value = found != limits.end() && found->is_object() ? &*found : nullptr;
    const auto used = window_value ? window_value->find("used_percentage") : limits.end();
    const auto resets = window_value ? window_value->find("resets_at") : limits.end();
    // The null test must come first: without a window, both iterators are only the end of `limits`
    // and may not be compared with another object's end.
    if (!window_value || used == window_value->end() || resets == window_value->end() || !used->is_number() ||
        !resets->is_number()) {
        face.value = "0%";
        face.face_title = label;
        return;
    }
    const double u = used->get<double>();
    const double r = resets->get<double>();
    // Seconds left, as "resets_at" counts in Unix seconds. With 5400 left, m below is 90 and the
    // title ends in "1h 30m".
    const double d = r - static_cast<double>(unix_seconds(clock));
    if (!(d > 0)) {
        face.value = "0%";
        face.face_title = label + " · reset";
        return;
    }
    // Anything that rounds to zero or below is 0 (a rounded -0.4 would print as "-0").
    const double rounded = std::round(u);
    const double p = rounded > 0 ? std::min(rounded, kMostPercent) : 0.0;
    const double m = std::clamp(std::round(d / 60), 0.0, kMostMinutes);
    face.value = fmt::format("{:.0f}%", p);
    face.face_title = fmt::format("{} · {}", label, usage_time_left(static_cast<std::uint64_t>(m)));
    // The ring is full at 100 while the text may go higher: 120 shows "120%" with a progress of
    // 1.0.
    if (p > 0) face.ring_progress = static_cast<float>(std::min(p / 100, 1.0));
    // Chosen by the rounded figure, so 89.5 shows as "90%" and is already red.
    face.ring_colour = p >= 90 ? kRed : p >= 70 ? kAmber : kGreen;
}

}  // namespace corvanel::live
