#include "devices/device_models.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/log.h"
#include "platform/files.h"

namespace corvanel::devices {

extern const std::array<std::string_view, 4> kBuiltinDeviceFiles;

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// The whole file as UTF-8 text, or the reason it can't be had.
tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tl::unexpected(platform::os_error_text(errno));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(platform::os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!valid_utf8(text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// The text after the last "." of a file name; a name whose only "." is its first
// character has none.
bool has_json_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "json") == 0;
}

void add_model(std::vector<SharedDeviceDef>& models, DeviceDef model) {
    std::erase_if(models, [&](const SharedDeviceDef& m) { return m->id == model.id; });
    models.push_back(std::make_shared<const DeviceDef>(std::move(model)));
}

}  // namespace

std::vector<std::string_view> builtin_device_files() {
    return {kBuiltinDeviceFiles.begin(), kBuiltinDeviceFiles.end()};
}

std::vector<SharedDeviceDef> builtin_device_models() {
    std::vector<SharedDeviceDef> models;
    for (std::string_view text : kBuiltinDeviceFiles) {
        auto model = read_device_def(text);
        if (!model) {
            std::fprintf(stderr, "built-in device file: %s\n", model.error().c_str());
            std::abort();
        }
        add_model(models, std::move(*model));
    }
    return models;
}

std::vector<SharedDeviceDef> load_device_models(const std::filesystem::path& folder,
                                                std::vector<std::string>& errors) {
    auto models = builtin_device_models();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return models;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (!has_json_extension(path.filename().string())) continue;
        auto text = read_text_file(path);
        if (!text) {
            errors.push_back(fmt::format("{}: {}", path.string(), text.error()));
            continue;
        }
        auto model = read_device_def(*text);
        if (!model) {
            errors.push_back(fmt::format("{}: {}", path.string(), model.error()));
            continue;
        }
        add_model(models, std::move(*model));
    }
    return models;
}

std::vector<SharedDeviceDef> load_and_log_device_models(const std::filesystem::path& folder,
                                                        std::vector<std::string>& errors) {
    const std::size_t before = errors.size();
    auto models = load_device_models(folder, errors);
    for (std::size_t i = before; i < errors.size(); ++i) core::write_log_line(errors[i]);
    return models;
}

}  // namespace corvanel::devices
