#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/fonts.h"

namespace corvanel::platform {
namespace {

struct ConfigDeleter {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetDeleter {
    void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};

std::optional<std::string> get_string(FcPattern* p, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(p, object, 0, &value) != FcResultMatch || value == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(value));
}

// What a configuration file or font folder was when the list was read: a folder changes
// when a font file is added to it, removed or renamed.
struct PathStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const PathStamp&, const PathStamp&) = default;
};

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

PathStamp stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

struct StrListDeleter {
    void operator()(FcStrList* l) const { FcStrListDone(l); }
};

void add_paths(FcStrList* list, std::vector<std::string>& paths) {
    std::unique_ptr<FcStrList, StrListDeleter> owned(list);
    if (!owned) return;
    while (FcChar8* path = FcStrListNext(owned.get())) paths.emplace_back(reinterpret_cast<const char*>(path));
}

// The configuration files, the folders named in them and every font folder below those.
std::vector<std::string> watched_paths(FcConfig* config) {
    std::vector<std::string> paths;
    add_paths(FcConfigGetConfigFiles(config), paths);
    add_paths(FcConfigGetConfigDirs(config), paths);
    add_paths(FcConfigGetFontDirs(config), paths);
    return paths;
}

std::int64_t wall_now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

std::map<std::string, std::filesystem::path> list_fonts(FcConfig* config) {
    std::map<std::string, std::filesystem::path> fonts;
    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, ObjectSetDeleter> objects(
        FcObjectSetBuild(FC_FULLNAME, FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, nullptr));
    if (!pattern || !objects) return fonts;
    std::unique_ptr<FcFontSet, FontSetDeleter> set(FcFontList(config, pattern.get(), objects.get()));
    if (!set) return fonts;
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* font = set->fonts[i];
        const auto file = get_string(font, FC_FILE);
        if (!file || !is_font_file_name(*file)) continue;
        int index = 0;
        // Only the first face of a collection file is ever loaded.
        if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch && index != 0) continue;
        auto name = get_string(font, FC_FULLNAME);
        if (!name) {
            const auto family = get_string(font, FC_FAMILY);
            if (!family) continue;
            const auto style = get_string(font, FC_STYLE);
            name = (style && *style != "Regular") ? *family + " " + *style : *family;
        }
        fonts[*name] = *file;
    }
    return fonts;
}

// One reading of a configuration and its list of fonts, never changed once made: callers
// share it without a lock. `config` is null when the configuration couldn't be read.
struct Reading {
    std::unique_ptr<FcConfig, ConfigDeleter> config;
    // None: changed while the list was read.
    std::vector<std::pair<std::string, std::optional<PathStamp>>> stamps;
    std::map<std::string, std::filesystem::path> fonts;

    // Whether no configuration file or font folder changed since this was read: a `stat` of
    // each.
    bool up_to_date() const {
        if (!config) return false;
        return std::all_of(stamps.begin(), stamps.end(),
                           [](const auto& kept) { return kept.second && stamp_of(kept.first) == *kept.second; });
    }
};

// Reads the configuration and the list. A folder that changes while they are read counts
// as changed, so it is looked at again next time. A time past the end of the reading (a
// folder stamped ahead of this computer's clock) is no change made meanwhile: it is kept,
// so that such a folder doesn't have the list read again on every call.
std::shared_ptr<const Reading> read_fonts(const std::optional<std::filesystem::path>& config_file) {
    auto reading = std::make_shared<Reading>();
    const std::int64_t started = wall_now_ns();
    if (!config_file) {
        reading->config.reset(FcInitLoadConfigAndFonts());
    } else {
        std::unique_ptr<FcConfig, ConfigDeleter> made(FcConfigCreate());
        const auto* file = reinterpret_cast<const FcChar8*>(config_file->c_str());
        if (made && FcConfigParseAndLoad(made.get(), file, FcTrue) && FcConfigBuildFonts(made.get()))
            reading->config = std::move(made);
    }
    if (!reading->config) return reading;
    for (auto& path : watched_paths(reading->config.get()))
        reading->stamps.emplace_back(std::move(path), stamp_of(path));
    const std::int64_t ended = wall_now_ns();
    const auto meanwhile = [&](std::int64_t t) { return t >= started && t <= ended; };
    for (auto& [path, stamp] : reading->stamps)
        if (meanwhile(stamp->modified_ns) || meanwhile(stamp->changed_ns)) stamp.reset();
    reading->fonts = list_fonts(reading->config.get());
    return reading;
}

}  // namespace

// A configuration of our own, never fontconfig's shared default one, which is not safe to
// build again while other threads (the toolkit's) use it. One caller at a time looks
// whether the list is still current (the stamps) and reads it again when it isn't, outside
// the lock; callers that come meanwhile take the list as last read, and wait only for the
// very first reading. So a configuration file or font folder that is slow to answer holds
// the one caller that looks at it, never another behind it.
struct FontconfigCatalog::State {
    std::optional<std::filesystem::path> config_file;
    std::mutex mutex;  // held only to look at or change the members below
    std::condition_variable looked;
    std::shared_ptr<const Reading> last;
    bool looking = false;
    std::uint64_t reads = 0;
    // Matching a pattern against a configuration, one at a time.
    std::mutex matching;

    std::shared_ptr<const Reading> current() {
        std::unique_lock lock(mutex);
        looked.wait(lock, [this] { return !looking || last; });
        if (looking) return last;
        looking = true;
        auto kept = last;
        lock.unlock();
        struct Done {
            State& state;
            ~Done() {
                std::lock_guard lock(state.mutex);
                state.looking = false;
                state.looked.notify_all();
            }
        } done{*this};
        if (kept && kept->up_to_date()) return kept;
        auto fresh = read_fonts(config_file);
        std::lock_guard relock(mutex);
        ++reads;
        last = fresh;
        return fresh;
    }
};

FontconfigCatalog::FontconfigCatalog(std::optional<std::filesystem::path> config_file)
    : state_(std::make_unique<State>()) {
    state_->config_file = std::move(config_file);
}

FontconfigCatalog::~FontconfigCatalog() = default;

std::map<std::string, std::filesystem::path> FontconfigCatalog::installed_fonts() const {
    return state_->current()->fonts;
}

std::optional<std::filesystem::path> FontconfigCatalog::font_file(std::string_view name) const {
    const auto reading = state_->current();
    const auto found = reading->fonts.find(std::string(name));
    if (found == reading->fonts.end()) return std::nullopt;
    return found->second;
}

std::optional<std::filesystem::path> FontconfigCatalog::system_font() const {
    const auto reading = state_->current();
    FcConfig* config = reading->config.get();
    if (config == nullptr) return std::nullopt;
    std::unique_ptr<FcPattern, PatternDeleter> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:weight=demibold")));
    if (!pattern) return std::nullopt;
    std::lock_guard lock(state_->matching);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, PatternDeleter> match(FcFontMatch(config, pattern.get(), &result));
    if (!match) return std::nullopt;
    const auto file = get_string(match.get(), FC_FILE);
    if (!file || !is_font_file_name(*file)) return std::nullopt;
    return std::filesystem::path(*file);
}

std::uint64_t FontconfigCatalog::reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
}

std::unique_ptr<FontCatalog> make_fontconfig_catalog() {
    return std::make_unique<FontconfigCatalog>();
}

std::optional<std::filesystem::path> FontCatalog::font_file(std::string_view name) const {
    const auto fonts = installed_fonts();
    const auto found = fonts.find(std::string(name));
    if (found == fonts.end()) return std::nullopt;
    return found->second;
}

bool is_font_file_name(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

}  // namespace corvanel::platform
