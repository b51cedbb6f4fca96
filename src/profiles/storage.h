#pragma once

// The profiles folder: which of its files are profiles, loading them all with a fall-back
// to the last version of a file that loaded, saving one profile through its temporary
// file, the starter profile of an empty folder, and safe file names.
//
// Nothing here takes a lock or keeps state; any thread may call it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/base/file_writer.h"
#include "platform/base/files.h"
#include "profiles/records.h"

namespace corvanel::profiles {

// Maps the identifier of another deck app's action, kept in an unsupported action by an
// import, to the action this program now offers for it. The import subsystem implements
// it; until one is installed nothing is mapped.
class PluginActionMap {
public:
    virtual ~PluginActionMap() = default;
    // The action for `from`, or none. Has no side effects and never fails.
    virtual std::optional<Action> map_plugin_action(std::string_view from) const = 0;
};

// The mapping that knows no identifier.
const PluginActionMap& no_plugin_actions();

// The mapping the loads of the running program use (no_plugin_actions until the import
// subsystem installs its own at start-up). Any thread may read or replace it.
std::shared_ptr<const PluginActionMap> installed_plugin_actions();
void install_plugin_actions(std::shared_ptr<const PluginActionMap> map);

// The largest profile file that is read; a bigger one fails to load.
inline constexpr std::uint64_t kMaxProfileFileBytes = 16u << 20;

// The entries of `folder` whose name has the extension "json" exactly (a.json, a.b.json;
// not .json, a.JSON or a.json.tmp), whatever their type, sorted by the bytes of their
// names. A folder that can't be listed gives no files.
std::vector<std::filesystem::path> list_profile_files(const std::filesystem::path& folder);

// Reads every profile file of `folder` in list order. A file that can't be read, isn't a
// profile or has no pages adds "{file}: {error}" to `messages` and, when `previous` holds
// a profile from a file of the same name, keeps a copy of that one in its place (the
// message then ends " (using the last version that worked)"). Unsupported actions of the
// keys' own actions are offered to `mapping`, in memory only.
//
// A profile's `file` is its file name's bytes as they are, so a later save finds the same
// file; messages show the name with any bytes that aren't UTF-8 as U+FFFD.
std::vector<Profile> load_profiles(const std::filesystem::path& folder, const std::vector<Profile>& previous,
                                   std::vector<std::string>& messages, const PluginActionMap& mapping);

// Writes `profile` to `path` through `path` + ".tmp", flushed to disk before it replaces
// the target, so a crash never leaves the target empty or half written. Saves of one path
// never overlap, and never hold up a save of another path. Fails with the profile writer's
// error; "The profile {name} is too large to save" when its file would be larger than a load
// reads (nothing is then written); or "Couldn't save {path}: {error}" (the target then
// unchanged, and no temporary file left). The folder must exist.
tl::expected<void, std::string> save_profile_file(const std::filesystem::path& path, const Profile& profile,
                                                  const platform::BeforeReplace& before_replace = {});

// What tells one content of a profile file from another: the byte count and the 64-bit
// FNV-1a hash of the bytes, as text ("{size}-{hash:016x}"). Profiles loaded from a file, and
// those the editor saves, carry the stamp of that file's bytes (`Profile::stamp`), so a save
// can tell whether the file still holds what its sender last saw.
std::string content_stamp(std::string_view bytes);

// The content_stamp of the text save_profile_file writes for `profile`; empty when it has none.
std::string written_stamp(const Profile& profile);

// The content_stamp of the profile file at `path` as it is now, or the bare reason it can't
// be read ("No such file or directory", "File too large" above kMaxProfileFileBytes).
tl::expected<std::string, std::string> profile_file_stamp(const std::filesystem::path& path);

// The starter profile, the profile a new user starts with, as a load of its file gives it: its
// file "starter.json" and the stamp of its text.
Profile starter_profile();

// Asks `files` to make `folder` (mode 0700) when it is missing and to write "starter.json" into
// it, unless a file of that name is there by then: what the user keeps under that name is
// never written over (the folder looks empty also when it can't be listed). Returns at once;
// the writer reports a write that fails, or finds the name taken.
void write_starter_profile(platform::FileWriter& files, const std::filesystem::path& folder);

// The text of the starter profile.
std::string_view starter_profile_text();

// `text` made usable as a file name: each of < > : " / \ | ? * and NUL becomes "_", so the
// length in characters stays the same. A result that would be empty, "." or ".." becomes
// "_", "_" or "__". The result always passes is_plain_file_name.
std::string sanitize_file_name(std::string_view text);

// True when `name` names an entry directly inside a folder: not empty, not "." or "..",
// and without "/" or NUL. Check names from outside with it before joining them to a folder.
bool is_plain_file_name(std::string_view name);

}  // namespace corvanel::profiles
