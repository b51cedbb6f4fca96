#pragma once

// What the SVG pre-pass needs to know of CSS: the url() references in style sheets, style
// attributes and presentation attributes, read the way the rasteriser's CSS parser reads
// them, and which elements a style sheet's rules may reach.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanel::render::css {

// The targets of the url() references in CSS text: escapes undone, `url` in any letter case,
// the quoted and the unquoted form, surrounding white space removed.
std::vector<std::string> url_targets(std::string_view text);

// Whether a url() target is loaded as a document of its own: a data URL, read as the URL
// parser reads it (tabs and line ends anywhere, and controls and spaces around it, ignored).
bool names_data_url(std::string_view target);

// Whether a style sheet imports another, in any letter case or spelling with escapes.
bool imports_sheet(std::string_view css);

// The style sheet without its @font-face rules: nothing draws text, so no font is ever
// loaded, and what those rules name is never fetched.
std::string without_font_faces(std::string_view css);

// The url() targets of a document's style rules, by what a rule's selector requires of the
// element it styles. A selector is read loosely, so that an element gets the targets of
// every rule that could style it and perhaps of more; a sheet that can't be read that
// surely gives its targets to every element.
class StyleReferences {
public:
    void add_sheet(std::string_view css);
    bool empty() const { return every_element_.empty() && by_id_.empty() && by_class_.empty() && by_type_.empty(); }

    // Adds to `out` the distinct targets that may apply to an element of this local name, id
    // and class attribute. False, with nothing added, when the rules that may apply name more
    // than `limit` targets between them.
    bool for_element(std::string_view name, std::string_view id, std::string_view classes, std::size_t limit,
                     std::vector<std::string>& out) const;

private:
    void add_rule(std::string_view selectors, const std::vector<std::string>& targets);

    using Targets = std::unordered_set<std::string>;
    Targets every_element_;
    std::unordered_map<std::string, Targets> by_id_;
    std::unordered_map<std::string, Targets> by_class_;
    std::unordered_map<std::string, Targets> by_type_;
};

}  // namespace corvanel::render::css
