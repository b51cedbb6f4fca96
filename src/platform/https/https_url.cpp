// The URL helpers of https.h, on GLib's URI parser (the resident program has GLib already;
// the transfer library stays in the transfer helper).
#include <glib.h>

#include <cctype>
#include <memory>

#include "platform/https/https.h"

namespace corvanel::platform {

namespace {

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriDeleter>;

struct TextDeleter {
    void operator()(char* text) const { g_free(text); }
};
using GlibText = std::unique_ptr<char, TextDeleter>;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// `text` read as an absolute URL with a host, its parts kept percent-encoded as written;
// null when it isn't one. Like the transfer library, this refuses white space and control
// characters anywhere and takes a "%" that starts no escape as itself.
Uri parse_url(std::string_view text) {
    std::string copy;
    copy.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7f) return nullptr;
        if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) {
            copy += "%25";
            continue;
        }
        copy.push_back(static_cast<char>(c));
    }
    Uri uri(g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) return nullptr;
    // GLib ends the user information at the first "@"; a password holding one would leave
    // its tail in the host ("https://me:pass@word@host/"), so such an address isn't one.
    const char* host = g_uri_get_host(uri.get());
    if (host == nullptr || *host == '\0' || std::string_view(host).find('@') != std::string_view::npos)
        return nullptr;
    return uri;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
    const auto uri = parse_url(text);
    if (!uri) return std::nullopt;
    return std::string(g_uri_get_scheme(uri.get()));  // GLib gives it lower-cased
}

std::optional<std::string> url_without_credentials(std::string_view text) {
    const auto uri = parse_url(text);
    if (!uri) return std::nullopt;
    const GlibText shown(g_uri_to_string_partial(uri.get(), G_URI_HIDE_USERINFO));
    return std::string(shown.get());
}

std::string url_file_name(std::string_view text) {
    const auto uri = parse_url(text);
    if (!uri) return {};
    // Split before decoding: an escaped slash belongs to the name.
    const std::string_view path = g_uri_get_path(uri.get());
    const std::string_view last = path.substr(path.rfind('/') + 1);
    // No name holds a zero byte: an escaped one gives none.
    const GlibText name(g_uri_unescape_segment(last.data(), last.data() + last.size(), nullptr));
    return name ? std::string(name.get()) : std::string();
}

}  // namespace corvanel::platform
