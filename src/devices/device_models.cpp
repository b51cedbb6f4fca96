/*
 * Parses device texts into shared, read-only definitions and gathers them in one list where each
 * id occurs once. Compiled-in texts go in first and folder entries follow through the same helper,
 * so a file can take the place of a compiled-in model. A bad compiled-in text ends the process,
 * while a bad file only adds a line to the caller's error list and the scan goes on.
 */
#include "devices/device_models.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "json/file_name.h"
#include "log/log.h"
#include "platform/base/files.h"
#include "platform/base/read_file.h"

namespace corvanel::devices {

extern const std::array<std::string_view, 4> kBuiltinDeviceFiles;

namespace {

void add_model(std::vector<SharedDeviceDef>& models, DeviceDef model) {
    // The erase must come before the move below, because the comparison reads model.id. A
    // replacement goes to the end of the list: a, b, c with a new b becomes a, c, b. Whoever still
    // holds the old pointer keeps the old definition.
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

tl::expected<DeviceDef, std::string> read_device_file(const std::filesystem::path& path) {
    auto text = platform::read_text_file(path, kMaxModelFileBytes);
    if (!text) return tl::unexpected(fmt::format("{}: {}", path.string(), text.error()));
    auto model = read_device_def(*text);
    if (!model) return tl::unexpected(fmt::format("{}: {}", path.string(), model.error()));
    return model;
}

std::vector<SharedDeviceDef> load_device_models(const std::filesystem::path& folder,
                                                std::vector<std::string>& errors) {
    auto models = builtin_device_models();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return models;
    // A directory is listed in no fixed order, so of two files with one id the one visited last
    // stays. An error while advancing ends the scan and keeps the models read so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (!json::has_json_extension(path.filename().native())) continue;
        auto model = read_device_file(path);
        if (!model) {
            errors.push_back(std::move(model.error()));
            continue;
        }
        add_model(models, std::move(*model));
    }
    return models;
}

std::vector<SharedDeviceDef> load_and_log_device_models(const std::filesystem::path& folder,
                                                        std::vector<std::string>& errors) {
    // The caller's list may already hold lines; with 2 there before and 3 added, only indexes 2 to
    // 4 are logged.
    const std::size_t before = errors.size();
    auto models = load_device_models(folder, errors);
    for (std::size_t i = before; i < errors.size(); ++i) log::write_log_line(errors[i]);
    return models;
}

}  // namespace corvanel::devices
