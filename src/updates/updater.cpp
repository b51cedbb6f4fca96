/*
 * Finds, downloads, checks and starts a newer release of the program. Updater::make validates the
 * addresses and key; check then reads the manifest and gives a record if its version is newer,
 * download fetches that record's installer into a private folder, and install starts it. The
 * manifest's claims aren't relied on alone: download and install both verify the file's signature,
 * then compare the signed comment with the record and the running version. Failures come back as
 * texts, and the version helpers above the class methods decide what counts as newer.
 */
#include "updates/updater.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/base/files.h"
#include "platform/base/fresh_folder.h"
#include "platform/base/mapped_file.h"

namespace corvanel::updates {

namespace {

// The public half of the key that signs releases: the base64 form of its minisign
// public-key file.
constexpr std::string_view kReleaseKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUIxNTU0RDBFMzY4RTBERgpSV1RmNEdqajBGUVZxeEtSTjFETldQ"
    "NEFmeFA4bjcxWWVxNHpVVDZEa1pmeFkzZjVyY3lUSUF4bwo=";
constexpr std::string_view kEndpoint = "https://corvanel.app/updates/corvanel/latest.json";
// The file on disk gets this fixed name, so no text from the download address ends up in the local
// path.
constexpr std::string_view kInstallerName = "corvanel-installer";

// The identifiers are views into the text that was parsed, so that text must outlive the Version.
struct Version {
    std::uint64_t numbers[3] = {};
    std::vector<std::string_view> pre;  // pre-release identifiers; none for a release
};

bool all_digits(std::string_view text) {
    // Empty text is not a number, although it holds no other character either.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives at least one part, and keeps empty ones: "1..2" becomes "1", "" and "2". The callers
// depend on this to refuse doubled, leading and trailing separators.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = text.find(at);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool identifiers_ok(const std::vector<std::string_view>& ids) {
    for (auto id : ids)
        if (id.empty() ||
            id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                std::string_view::npos)
            return false;
    return true;
}

// Parses from the back: build data is cut off at the plus, then the pre-release part at the dash,
// and what is left must be three numbers. "1.6.0-rc.1+b-7" gives 1, 6, 0 with "rc" and "1". The
// plus has to go first, or the hyphen in the build data of "1.6.0+b-7" would be taken for the
// start of a pre-release.
std::optional<Version> parse_version(std::string_view text) {
    // Build data doesn't count in the comparison, but it must be well formed: the version
    // text goes into the log and the menu as it stands.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers_ok(split(text.substr(plus + 1), '.'))) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    // The first dash splits; later ones belong to the identifiers.
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre = split(text.substr(dash + 1), '.');
        if (!identifiers_ok(version.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto numbers = split(text, '.');
    if (numbers.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = numbers[i];
        // A lone 0 is fine, but "01" is refused, so each number has one spelling.
        if (!all_digits(n) || (n.size() > 1 && n[0] == '0')) return std::nullopt;
        const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), version.numbers[i]);
        // Digits alone don't guarantee a value: a number too large for 64 bits is reported here
        // and refused.
        if (error != std::errc{} || end != n.data() + n.size()) return std::nullopt;
    }
    return version;
}

// Pre-release identifiers: numbers compare as numbers and below words; words by their bytes.
int compare_identifier(std::string_view a, std::string_view b) {
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number != b_number) return a_number ? -1 : 1;
    // Length is compared before the digits, so 9 sorts below 10 although its first digit is
    // larger. Nothing is converted, so no number is too long to compare.
    if (a_number && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Gives -1, 0 or 1. The three numbers decide first, from left to right; pre-release identifiers
// count only when all three are equal.
int compare_versions(const Version& a, const Version& b) {
    for (int i = 0; i < 3; ++i)
        if (a.numbers[i] != b.numbers[i]) return a.numbers[i] < b.numbers[i] ? -1 : 1;
    // A release ranks above its own pre-releases: 1.6.0-rc.1 is below 1.6.0.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (const int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    // With all shared identifiers equal, the longer list ranks higher: 1.6.0-rc is below
    // 1.6.0-rc.1.
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

// The cap is used only in the text for an oversized body, and must be the one the request was made
// with for that text to be right. A general failure leaves the switch and shows the transport's
// own detail.
std::string fetch_error_text(const platform::HttpsError& error, std::uint64_t cap, std::string_view what) {
    using Kind = platform::HttpsError::Kind;
    switch (error.kind) {
        case Kind::not_https:
            return fmt::format("The address of {} isn't https", what);
        case Kind::redirect_not_https:
            return fmt::format("The update server sent {} on to an address that isn't https", what);
        case Kind::too_large:
            return fmt::format("The update server sent more than {} bytes for {}", cap, what);
        case Kind::stalled:
            return fmt::format("The update server stopped answering while sending {}", what);
        case Kind::too_slow:
            return fmt::format("The update server took too long to send {}", what);
        case Kind::status:
            return fmt::format("The update server answered {} for {}", error.status, what);
        case Kind::failed:
            break;
    }
    return fmt::format("Couldn't reach the update server: {}", error.detail);
}

}  // namespace

// Ties a verified comment to the record and to the running version. The comment must already have
// passed the signature check, since nothing here proves who wrote it.
tl::expected<void, std::string> check_release_comment(std::string_view comment, const core::UpdateRecord& record,
                                                      std::string_view running) {
    const auto version = trusted_comment_field(comment, "version");
    if (!version) return tl::unexpected(std::string("The update's signature doesn't say which version it is for"));
    // Compared as text, not as version numbers, so "1.6.0" and "1.6.0+2" count as different here.
    if (*version != record.version)
        return tl::unexpected(fmt::format("The update's signature is for version {}, not {}",
                                          std::string(version->substr(0, 64)), record.version));
    const auto file = trusted_comment_field(comment, "file");
    // An empty name is refused on its own, so that it can't match an address that yields an empty
    // file name.
    if (!file || file->empty() || *file != platform::url_file_name(record.url))
        return tl::unexpected(std::string("The update's signature is for another file"));
    // A good signature doesn't expire, so an older release would still verify; this is what stops
    // a downgrade or a reinstall of the same version.
    const auto newer = is_newer_version(*version, running);
    if (!newer) return tl::unexpected(newer.error());
    if (!*newer) return tl::unexpected(std::string("The update isn't newer than this program"));
    return {};
}

UpdaterConfig app_updater_config() {
    // Sets only the addresses and the key. The running version and the install mode, which check
    // and install read, are left for the caller to fill in.
    UpdaterConfig config;
    config.endpoints = {std::string(kEndpoint)};
    config.pubkey = std::string(kReleaseKey);
    return config;
}

// The name under which check looks up this build's download in the manifest's "platforms" object.
std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-other";
#endif
}

// An error means that one of the texts can't be parsed, while false means equal or older. Build
// data is ignored, so 1.6.0+2 isn't newer than 1.6.0+1.
tl::expected<bool, std::string> is_newer_version(std::string_view candidate, std::string_view running) {
    const auto a = parse_version(candidate);
    if (!a) return tl::unexpected(std::string("The update manifest's version isn't a version number"));
    const auto b = parse_version(running);
    if (!b) return tl::unexpected(std::string("This program's version isn't a version number"));
    return compare_versions(*a, *b) > 0;
}

tl::expected<Updater, std::string> Updater::make(const UpdaterConfig& config,
                                                 std::optional<std::string> endpoint, UpdaterPorts ports) {
    UpdaterConfig own = config;
    // A given endpoint replaces the whole configured list; it isn't added to it.
    if (endpoint) own.endpoints = {std::move(*endpoint)};
    if (own.endpoints.empty()) return tl::unexpected(std::string("No update address is set"));
    // Each address is checked, though check asks only the first.
    for (const auto& url : own.endpoints) {
        if (platform::url_scheme(url) == "https") continue;
        // A password in the address stays out of the log.
        const auto shown = platform::url_without_credentials(url);
        if (!shown) return tl::unexpected(std::string("Updates come only from https addresses"));
        return tl::unexpected(fmt::format("Updates come only from https addresses, not {}", *shown));
    }
    // Reading the key here makes a bad one fail at construction rather than after a download.
    auto key = read_configured_key(own.pubkey);
    if (!key) return tl::unexpected(key.error());
    return Updater(std::move(own), *key, std::move(ports));
}

// Size cap and overall deadline differ between manifest and installer, so the caller passes them;
// the connect and stall limits are shared.
platform::HttpsLimits Updater::limits_for(std::uint64_t cap, std::chrono::milliseconds deadline) const {
    platform::HttpsLimits limits;
    limits.max_bytes = cap;
    limits.connect_timeout = ports_.limits.connect_timeout;
    limits.stall_time = ports_.limits.stall_time;
    limits.deadline = deadline;
    return limits;
}

// Keeps the whole body in memory and applies the manifest's deadline, so it suits small texts; the
// installer goes straight to a file in download.
tl::expected<std::string, std::string> Updater::fetch(const std::string& url, std::uint64_t cap,
                                                      std::string_view what) const {
    auto body = ports_.https->get(url, limits_for(cap, ports_.limits.manifest_deadline));
    if (!body) return tl::unexpected(fetch_error_text(body.error(), cap, what));
    return std::move(*body);
}

// Has three results: an error, an empty optional when the program is up to date, and a record when
// there is something to install.
tl::expected<std::optional<core::UpdateRecord>, std::string> Updater::check() const {
    auto text = fetch(config_.endpoints.front(), ports_.limits.manifest_bytes, "the update manifest");
    if (!text) return tl::unexpected(text.error());
    // With exceptions turned off, bad JSON gives a discarded value, which the next line tests.
    const auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return tl::unexpected(std::string("The update manifest isn't a JSON object"));
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string())
        return tl::unexpected(std::string("The update manifest has no version"));
    const auto newer = is_newer_version(version->get_ref<const std::string&>(), config_.version);
    if (!newer) return tl::unexpected(newer.error());
    // Returns before the platform lookup, so an up-to-date program gets no error when the manifest
    // lacks a download for it.
    if (!*newer) return std::optional<core::UpdateRecord>{};

    const auto platforms = manifest.find("platforms");
    // Stays null if "platforms" is missing, isn't an object or has no object for this platform, so
    // one message covers all these cases. It points into the local manifest.
    const nlohmann::json* entry = nullptr;
    if (platforms != manifest.end() && platforms->is_object()) {
        const auto found = platforms->find(std::string(platform_key()));
        if (found != platforms->end() && found->is_object()) entry = &*found;
    }
    if (!entry)
        return tl::unexpected(fmt::format("The update manifest has no download for {}", platform_key()));
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return tl::unexpected(
            fmt::format("The update manifest's download for {} needs a url and a signature", platform_key()));
    // Nothing in the record is verified yet. The signature is carried along as text and first
    // parsed in verify_installer.
    return core::UpdateRecord{version->get<std::string>(), url->get<std::string>(),
                              signature->get<std::string>()};
}

// Works on an open descriptor rather than a path, so the caller knows that the file checked is the
// one it holds. Both download and install go through here.
tl::expected<void, std::string> Updater::verify_installer(const core::UpdateRecord& record, int fd) const {
    // Mapped rather than read: an installer of hundreds of megabytes costs no memory.
    const auto mapped = platform::MappedFile::map(fd);
    if (!mapped) {
        if (mapped.error().kind == platform::MapError::Kind::not_a_file)
            return tl::unexpected(std::string("The installer isn't a file"));
        return tl::unexpected(mapped.error().text);
    }
    // The signature comes first: only then is the comment known to come from the key's owner, and
    // its version and file name worth comparing.
    const auto comment = verify_minisign(key_, record.signature, mapped->bytes());
    if (!comment) return tl::unexpected(comment.error());
    return check_release_comment(*comment, record, config_.version);
}

// Makes a private folder, creates the file, fetches into it and verifies it, and gives the
// installer only if all of that succeeds. The caller passes the result to install together with
// the same record.
tl::expected<core::InstallerFile, std::string> Updater::download(const core::UpdateRecord& record) const {
    auto folder = platform::PrivateTempFolder::make(ports_.temp_folder, "corvanel-update-",
                                                    platform::TemporaryUse::programs, *ports_.folders);
    if (!folder)
        return tl::unexpected(fmt::format("Couldn't make a folder for the installer: {}", folder.error()));
    // The path is filled in afterwards because it depends on the folder, which has just been moved
    // into shared ownership. Copies of the InstallerFile share that one folder.
    core::InstallerFile installer{std::make_shared<platform::PrivateTempFolder>(std::move(*folder)), {}};
    installer.path = installer.folder->path() / kInstallerName;
    const auto fd = platform::make_private_file(installer.path);
    if (!fd) return tl::unexpected(fmt::format("Couldn't write the installer: {}", fd.error()));
    // Writes through the descriptor made above, and the check below reads through the same one, so
    // the name isn't looked up again in between.
    auto fetched = ports_.https->download(
        record.url, limits_for(ports_.limits.installer_bytes, ports_.limits.installer_deadline), fd->get());
    if (!fetched)
        return tl::unexpected(fetch_error_text(fetched.error(), ports_.limits.installer_bytes, "the installer"));
    if (auto verified = verify_installer(record, fd->get()); !verified) return tl::unexpected(verified.error());
    return installer;
}

// Takes the record that the installer was downloaded for; another record fails the repeated check.
// The order is open, verify, make executable, start, and a failure at one step ends it before the
// next.
tl::expected<void, std::string> Updater::install(const core::UpdateRecord& record,
                                                 const core::InstallerFile& installer) const {
    // The pointer is null in an InstallerFile that was default-made or moved from.
    if (!installer.folder) return tl::unexpected(std::string("The installer is gone"));
    // Only a file of this user's, that no one else may write, in a folder no one else may
    // enter, is started; and what is started is what was checked: the bytes as they now
    // stand on disk, started in the folder they were checked through, by their path only
    // while it still leads to the file checked, so that a folder or file put in their place
    // meanwhile is never run.
    const auto opened = platform::open_private_file(installer.folder->path(), installer.path.filename());
    if (!opened) {
        if (opened.error().kind == platform::PrivateFileError::Kind::not_private)
            return tl::unexpected(std::string("The installer was changed by someone else"));
        return tl::unexpected(fmt::format("Couldn't read the installer back: {}", opened.error().text));
    }
    // Only borrowed: the opened result must stay alive until the program has been started.
    const int fd = opened->file.get();
    // Checked again because time may have passed since the download and the bytes may have
    // changed. The version comparison is repeated too.
    if (auto verified = verify_installer(record, fd); !verified) return tl::unexpected(verified.error());
    // Comes after the check, so a file that fails it isn't made executable here. It acts on the
    // descriptor, and so on the very file that was checked.
    if (auto executable = platform::make_executable_for_owner(fd); !executable)
        return tl::unexpected(fmt::format("Couldn't write the installer: {}", executable.error()));
    // The install mode becomes a single option: a mode "quiet" would be passed as "--quiet".
    platform::ProgramStart start{installer.path, {"--" + config_.install_mode}, installer.folder->path()};
    start.program_fd = fd;
    start.folder_fd = opened->folder.get();
    if (auto started = ports_.processes->start(start); !started)
        return tl::unexpected(fmt::format("Couldn't start the installer: {}", started.error()));
    // Reached only once the start succeeded, because the started program still needs its folder;
    // the failing returns above leave the folder unkept.
    installer.folder->keep();
    return {};
}

}  // namespace corvanel::updates
