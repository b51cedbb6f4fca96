#include "render/svg/svg_css.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "base/ascii_text.h"
#include "base/utf8_encode.h"

namespace corvanel::render::css {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

using base::ascii_lower;

std::string_view trim(std::string_view s) {
    return base::trim_ascii_space(s);
}

// One escape at s[i] (the backslash): appends what it stands for and moves past it. A
// backslash before a line end stands for nothing (it continues a string).
void take_escape(std::string_view s, std::size_t& i, std::string& out) {
    ++i;
    if (i >= s.size()) {
        base::append_utf8(out, 0xFFFD);
        return;
    }
    if (base::ascii_hex_digit(s[i]) < 0) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        if (s[i] != '\n' && s[i] != '\r' && s[i] != '\f') out.push_back(s[i]);
        ++i;
        return;
    }
    std::uint32_t cp = 0;
    for (int k = 0; k < 6 && i < s.size() && base::ascii_hex_digit(s[i]) >= 0; ++k, ++i) {
        cp = cp * 16 + static_cast<std::uint32_t>(base::ascii_hex_digit(s[i]));
    }
    if (i < s.size() && is_space(s[i])) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        ++i;
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    base::append_utf8(out, cp);
}

bool is_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           u >= 0x80;
}

// The name that starts at s[i], escapes undone; i moves past it.
std::string take_name(std::string_view s, std::size_t& i) {
    std::string name;
    while (i < s.size()) {
        if (is_name_char(s[i])) {
            name.push_back(s[i++]);
        } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n' && s[i + 1] != '\r' && s[i + 1] != '\f') {
            take_escape(s, i, name);
        } else {
            break;
        }
    }
    return name;
}

// Every name in the text, with where it starts and ends. Names are found wherever they
// stand, strings and comments included, so that none the CSS parser reads is missed.
template <typename Fn>
void for_each_name(std::string_view s, Fn&& fn) {
    for (std::size_t i = 0; i < s.size();) {
        const bool escape = s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n' && s[i + 1] != '\r' && s[i + 1] != '\f';
        if (!is_name_char(s[i]) && !escape) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const std::string name = take_name(s, i);
        if (i == start) {
            ++i;
            continue;
        }
        fn(name, start, i);
    }
}

// What a url( holds from s[i] on: the quoted text, or the text up to the closing bracket.
// An unquoted one ends at white space, quotes and brackets too (the CSS parser takes none of
// those in it), so that reading every url( of a text stays linear in its length.
std::string url_argument(std::string_view s, std::size_t i) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::string out;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        while (i < s.size() && s[i] != quote && s[i] != '\n' && s[i] != '\r' && s[i] != '\f') {
            if (s[i] == '\\') {
                take_escape(s, i, out);
            } else {
                out.push_back(s[i++]);
            }
        }
        return std::string(trim(out));
    }
    while (i < s.size() && s[i] != ')' && s[i] != '(' && s[i] != '"' && s[i] != '\'' && !is_space(s[i])) {
        if (s[i] == '\\') {
            take_escape(s, i, out);
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// ---- rules ------------------------------------------------------------------------------

// Moves i past the string that starts at s[i]; false for a string broken by a line end,
// which the CSS parser reads in a way not followed here.
bool skip_string(std::string_view s, std::size_t& i) {
    const char quote = s[i++];
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            i += 2;
        } else if (c == quote) {
            ++i;
            return true;
        } else if (c == '\n' || c == '\r' || c == '\f') {
            return false;
        } else {
            ++i;
        }
    }
    i = s.size();
    return true;
}

bool starts_comment(std::string_view s, std::size_t i) {
    return s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*';
}

// Moves i past the comment at s[i] (to the end of the text when it stays open).
void skip_comment(std::string_view s, std::size_t& i) {
    const auto end = s.find("*/", i + 2);
    i = end == npos ? s.size() : end + 2;
}

// Moves i past the comment, string or escape at s[i]; false when there is none there.
// Sets `sure` to false for what this reading can't be sure of.
bool skip_unit(std::string_view s, std::size_t& i, bool& sure) {
    if (s[i] == '\\') {
        i += 2;
        return true;
    }
    if (starts_comment(s, i)) {
        skip_comment(s, i);
        return true;
    }
    if (s[i] == '"' || s[i] == '\'') {
        if (!skip_string(s, i)) sure = false;
        return true;
    }
    return false;
}

std::string without_comments(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (starts_comment(s, i)) {
            skip_comment(s, i);
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// Keeps count of the round and square brackets open at c.
void count_bracket(char c, int& brackets) {
    if (c == '(' || c == '[') ++brackets;
    if ((c == ')' || c == ']') && brackets > 0) --brackets;
}

// The end of the block whose opening brace is at s[open]: the index of its closing brace,
// or the end of the text when it stays open. False when a brace stands inside brackets.
bool block_end(std::string_view s, std::size_t open, std::size_t& close) {
    int depth = 0, brackets = 0;
    bool sure = true;
    for (std::size_t i = open; i < s.size();) {
        if (skip_unit(s, i, sure)) {
            if (!sure) return false;
            continue;
        }
        const char c = s[i];
        count_bracket(c, brackets);
        if ((c == '{' || c == '}') && brackets > 0) return false;
        if (c == '{') ++depth;
        if (c == '}' && --depth == 0) {
            close = i;
            return true;
        }
        ++i;
    }
    close = s.size();
    return true;
}

struct Rule {
    std::string_view selectors;
    std::string_view block;
};

// The qualified rules of a style sheet, those inside at-rules' blocks included. False when
// the sheet holds something this reading can't be sure of.
bool split_rules(std::string_view s, std::vector<Rule>& rules, int depth) {
    if (depth > 16) return false;
    std::size_t start = 0;
    int brackets = 0;
    bool sure = true;
    // Whether the rule being read is an at-rule, known from its first character.
    enum { unknown, at_rule, qualified } kind = unknown;
    for (std::size_t i = 0; i < s.size();) {
        if (kind == unknown && !starts_comment(s, i) && !is_space(s[i])) kind = s[i] == '@' ? at_rule : qualified;
        if (skip_unit(s, i, sure)) {
            if (!sure) return false;
            continue;
        }
        const char c = s[i];
        count_bracket(c, brackets);
        if (c == '}') return false;
        if (c == '{') {
            std::size_t close = 0;
            if (brackets > 0 || !block_end(s, i, close)) return false;
            const std::string_view block = s.substr(i + 1, close - i - 1);
            if (kind == at_rule) {
                if (!split_rules(block, rules, depth + 1)) return false;
            } else {
                rules.push_back({s.substr(start, i - start), block});
            }
            i = std::min(close + 1, s.size());
            start = i;
            brackets = 0;
            kind = unknown;
            continue;
        }
        if (c == ';' && brackets == 0 && kind == at_rule) {
            start = i + 1;
            kind = unknown;
        }
        ++i;
    }
    return true;
}

// The selectors of a rule, split at the commas between them.
std::vector<std::string> split_selectors(std::string_view list) {
    std::vector<std::string> out;
    const std::string text = without_comments(list);
    std::size_t start = 0;
    int brackets = 0;
    bool sure = true;
    for (std::size_t i = 0; i < text.size();) {
        if (skip_unit(text, i, sure)) continue;
        const char c = text[i];
        count_bracket(c, brackets);
        if (c == ',' && brackets == 0) {
            out.emplace_back(trim(std::string_view(text).substr(start, i - start)));
            start = i + 1;
        }
        ++i;
    }
    out.emplace_back(trim(std::string_view(text).substr(start)));
    return out;
}

enum class KeyKind { every, id, class_name, type };
struct Key {
    KeyKind kind = KeyKind::every;
    std::string name;
};

// What a selector requires of the element it styles, read from its last compound alone
// (the element itself; what it says of ancestors and siblings only narrows it further):
// an id, else a class, else a type, else nothing.
Key subject_of(std::string_view selector) {
    if (selector.find('\\') != npos || selector.find('"') != npos || selector.find('\'') != npos) return {};
    // The last compound starts after the last combinator outside brackets.
    std::size_t start = 0;
    int brackets = 0;
    for (std::size_t i = 0; i < selector.size(); ++i) {
        const char c = selector[i];
        count_bracket(c, brackets);
        if (brackets == 0 && (is_space(c) || c == '>' || c == '+' || c == '~')) start = i + 1;
    }
    // Brackets narrow a compound (attributes, arguments of pseudo-classes): left out.
    std::string compound;
    brackets = 0;
    for (std::size_t i = start; i < selector.size(); ++i) {
        const char c = selector[i];
        if (c == '(' || c == '[') ++brackets;
        if (brackets == 0) compound.push_back(c);
        if ((c == ')' || c == ']') && brackets > 0) --brackets;
    }
    std::string type, id, first_class;
    std::size_t i = 0;
    while (i < compound.size() && compound[i] != '.' && compound[i] != '#' && compound[i] != ':') {
        type.push_back(compound[i++]);
    }
    while (i < compound.size()) {
        const char mark = compound[i++];
        std::string part;
        while (i < compound.size() && compound[i] != '.' && compound[i] != '#' && compound[i] != ':') {
            part.push_back(compound[i++]);
        }
        if (mark == '#' && id.empty()) id = part;
        if (mark == '.' && first_class.empty()) first_class = part;
    }
    if (const auto bar = type.rfind('|'); bar != npos) type.erase(0, bar + 1);
    if (!id.empty()) return {KeyKind::id, ascii_lower(id)};
    if (!first_class.empty()) return {KeyKind::class_name, ascii_lower(first_class)};
    if (!type.empty() && type != "*") return {KeyKind::type, ascii_lower(type)};
    return {};
}

}  // namespace

std::vector<std::string> url_targets(std::string_view text) {
    std::vector<std::string> out;
    if (text.find('(') == npos) return out;
    for_each_name(text, [&](const std::string& name, std::size_t, std::size_t end) {
        if (end < text.size() && text[end] == '(' && base::equal_ascii_no_case(name, "url")) {
            out.push_back(url_argument(text, end + 1));
        }
    });
    return out;
}

bool names_data_url(std::string_view target) {
    std::string plain;
    for (char c : target) {
        if (c != '\t' && c != '\n' && c != '\r') plain.push_back(c);
    }
    std::size_t a = 0;
    while (a < plain.size() && static_cast<unsigned char>(plain[a]) <= 0x20) ++a;
    return plain.size() - a >= 5 && base::equal_ascii_no_case(std::string_view(plain).substr(a, 5), "data:");
}

bool imports_sheet(std::string_view css) {
    bool found = false;
    for_each_name(css, [&](const std::string& name, std::size_t start, std::size_t) {
        if (start > 0 && css[start - 1] == '@' && base::equal_ascii_no_case(name, "import")) found = true;
    });
    return found;
}

std::string without_font_faces(std::string_view css) {
    std::string out;
    std::size_t copied = 0;
    for_each_name(css, [&](const std::string& name, std::size_t start, std::size_t end) {
        if (start == 0 || start - 1 < copied || css[start - 1] != '@' || !base::equal_ascii_no_case(name, "font-face")) {
            return;
        }
        // The rule runs to the end of its block, or of its statement when it has none.
        bool sure = true;
        std::size_t i = end;
        while (i < css.size() && css[i] != '{' && css[i] != ';') {
            if (!skip_unit(css, i, sure)) ++i;
        }
        std::size_t stop = css.size();
        if (i < css.size() && css[i] == ';') {
            stop = i + 1;
        } else if (i < css.size()) {
            std::size_t close = css.size();
            if (!block_end(css, i, close)) close = css.size();
            stop = std::min(close + 1, css.size());
        }
        out.append(css.substr(copied, start - 1 - copied));
        copied = stop;
    });
    if (copied == 0) return std::string(css);
    if (copied < css.size()) out.append(css.substr(copied));
    return out;
}

void StyleReferences::add_sheet(std::string_view css) {
    const std::vector<std::string> all = url_targets(css);
    if (all.empty()) return;
    std::vector<Rule> rules;
    std::size_t placed = 0;
    if (split_rules(css, rules, 0)) {
        for (const Rule& rule : rules) {
            const auto targets = url_targets(rule.block);
            placed += targets.size();
            add_rule(rule.selectors, targets);
        }
    }
    // Every reference must have been found in a rule; where one wasn't, the sheet was read
    // differently from the CSS parser, and its references may reach any element.
    if (placed != all.size()) every_element_.insert(all.begin(), all.end());
}

void StyleReferences::add_rule(std::string_view selectors, const std::vector<std::string>& targets) {
    if (targets.empty()) return;
    for (const std::string& selector : split_selectors(selectors)) {
        const Key key = subject_of(selector);
        Targets* to = &every_element_;
        if (key.kind == KeyKind::id) to = &by_id_[key.name];
        if (key.kind == KeyKind::class_name) to = &by_class_[key.name];
        if (key.kind == KeyKind::type) to = &by_type_[key.name];
        to->insert(targets.begin(), targets.end());
    }
}

bool StyleReferences::for_element(std::string_view name, std::string_view id, std::string_view classes,
                                  std::size_t limit, std::vector<std::string>& out) const {
    std::vector<const Targets*> sets{&every_element_};
    const auto add = [&](const std::unordered_map<std::string, Targets>& map, std::string_view key) {
        if (const auto found = map.find(ascii_lower(key)); found != map.end()) sets.push_back(&found->second);
    };
    add(by_type_, name);
    if (!id.empty()) add(by_id_, id);
    for (std::size_t i = 0; i < classes.size();) {
        while (i < classes.size() && is_space(classes[i])) ++i;
        const std::size_t start = i;
        while (i < classes.size() && !is_space(classes[i])) ++i;
        if (i > start) add(by_class_, classes.substr(start, i - start));
        if (sets.size() > limit) return false;
    }
    std::size_t total = 0;
    for (const Targets* set : sets) total += set->size();
    if (total > limit) return false;
    Targets distinct;
    for (const Targets* set : sets) distinct.insert(set->begin(), set->end());
    out.insert(out.end(), distinct.begin(), distinct.end());
    return true;
}

}  // namespace corvanel::render::css
