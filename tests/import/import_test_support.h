#pragma once

// Small helpers the import tests share: JSON from text, actions and keys as compact text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "profiles/profile_json.h"

namespace corvanel::import::testing {

inline json::Value parse_json(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value{};
}

inline std::string action_text(const profiles::Action& action) {
    json::Writer w(json::Writer::Style::Compact);
    profiles::write_action(w, action);
    return w.take();
}

inline std::string key_text(const profiles::Key& key) {
    json::Writer w(json::Writer::Style::Compact);
    profiles::write_key(w, key);
    return w.take();
}

}  // namespace corvanel::import::testing
