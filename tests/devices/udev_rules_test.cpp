// The udev rule shipped for the decks must name every USB identity of the built-in models,
// or a deck of a newly added model stays unreadable for everyone but root; and nothing else,
// so a line left behind for a model that is gone fails too.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "devices/device_models.h"
#include "temp_dir.h"

namespace corvanel::devices {
namespace {

std::string rule_line(const UsbId& id) {
    return fmt::format(R"(SUBSYSTEM=="hidraw", ATTRS{{idVendor}}=="{:04x}", ATTRS{{idProduct}}=="{:04x}", )"
                       R"(TAG+="uaccess")",
                       id.vid, id.pid);
}

std::string joined(const std::set<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "\n" + line;
    return out;
}

TEST(UdevRules, GrantEveryBuiltinDeckAndNothingElse) {
    std::set<std::string> wanted;
    for (const auto& model : builtin_device_models()) {
        for (const auto& id : model->match) wanted.insert(rule_line(id));
    }

    std::set<std::string> shipped;
    std::istringstream in(testing::read_file(CORVANEL_UDEV_RULES));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() != '#') shipped.insert(line);
    }

    std::set<std::string> missing, extra;
    for (const auto& line : wanted) {
        if (!shipped.contains(line)) missing.insert(line);
    }
    for (const auto& line : shipped) {
        if (!wanted.contains(line)) extra.insert(line);
    }
    EXPECT_TRUE(missing.empty()) << CORVANEL_UDEV_RULES << " lacks these lines:" << joined(missing);
    EXPECT_TRUE(extra.empty()) << CORVANEL_UDEV_RULES
                               << " has lines no built-in model asks for:" << joined(extra);
}

}  // namespace
}  // namespace corvanel::devices
