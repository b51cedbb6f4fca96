#include "render/svg/svg.h"

#include <cairo.h>
#include <glib.h>
#include <librsvg/rsvg.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii_text.h"
#include "render/blend.h"
#include "render/codec.h"
#include "render/svg/svg_css.h"

namespace corvanel::render {
namespace {

const auto svg_ns = reinterpret_cast<const xmlChar*>("http://www.w3.org/2000/svg");
const auto xlink_ns = reinterpret_cast<const xmlChar*>("http://www.w3.org/1999/xlink");
const auto xinclude_ns = reinterpret_cast<const xmlChar*>("http://www.w3.org/2001/XInclude");
const auto xinclude_ns_old = reinterpret_cast<const xmlChar*>("http://www.w3.org/2003/XInclude");
constexpr int max_nesting = 8;

const xmlChar* x(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

// ---- small RAII holders -----------------------------------------------------------------

struct XmlDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct XmlFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// No document is allowed to pull in a file or a network resource through a DTD or an
// external entity: the entity loader of the XML library refuses every such request.
xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

void init_xml_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external);
    });
}

// ---- data URLs --------------------------------------------------------------------------

enum class Embedded { png, jpeg, gif, webp, svg, unknown };

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = base::ascii_hex_digit(s[i + 1]);
            const int lo = base::ascii_hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

struct DataUrl {
    std::string media_type;
    std::vector<std::uint8_t> bytes;
};

bool is_data_url(std::string_view href) {
    return href.size() >= 5 && lower_ascii(href.substr(0, 5)) == "data:";
}

std::optional<DataUrl> parse_data_url(std::string_view href) {
    const auto comma = href.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view meta = href.substr(5, comma - 5);
    DataUrl url;
    bool base64 = false;
    std::size_t start = 0;
    for (bool first = true; start <= meta.size(); first = false) {
        const auto end = std::min(meta.find(';', start), meta.size());
        const std::string part = lower_ascii(trim(meta.substr(start, end - start)));
        if (first && part.find('/') != std::string::npos) url.media_type = part;
        if (!first && part == "base64") base64 = true;
        start = end + 1;
    }
    const std::string payload = percent_decode(href.substr(comma + 1));
    if (base64) {
        std::string clean;
        clean.reserve(payload.size());
        for (char c : payload) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
        }
        gsize len = 0;
        std::unique_ptr<guchar, GFree> raw(g_base64_decode(clean.c_str(), &len));
        if (raw) url.bytes.assign(raw.get(), raw.get() + len);
    } else {
        url.bytes.assign(payload.begin(), payload.end());
    }
    return url;
}

Embedded sniff(const std::vector<std::uint8_t>& b) {
    auto starts = [&](std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
        if (b.size() < at + sig.size()) return false;
        return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return Embedded::png;
    if (starts({0xFF, 0xD8, 0xFF})) return Embedded::jpeg;
    if (starts({'G', 'I', 'F', '8'})) return Embedded::gif;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Embedded::webp;
    const auto first = std::find_if(b.begin(), b.end(), [](std::uint8_t c) {
        return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0xEF && c != 0xBB && c != 0xBF;
    });
    if (first != b.end() && *first == '<') return Embedded::svg;
    return Embedded::unknown;
}

Embedded kind_of(const DataUrl& url) {
    const std::string& t = url.media_type;
    if (t.empty()) return sniff(url.bytes);
    if (t == "image/png") return Embedded::png;
    if (t == "image/jpeg" || t == "image/jpg") return Embedded::jpeg;
    if (t == "image/gif") return Embedded::gif;
    if (t == "image/webp") return Embedded::webp;
    if (t == "image/svg+xml") return Embedded::svg;
    return Embedded::unknown;
}

// ---- the pre-pass -----------------------------------------------------------------------

bool in_ns(xmlNodePtr node, const xmlChar* ns) {
    return node->ns != nullptr && xmlStrEqual(node->ns->href, ns);
}

// Both forms of a reference, xlink:href and plain href: the rasteriser follows either.
std::vector<xmlAttrPtr> hrefs_of(xmlNodePtr node) {
    std::vector<xmlAttrPtr> out;
    if (xmlAttrPtr a = xmlHasNsProp(node, x("href"), xlink_ns)) out.push_back(a);
    if (xmlAttrPtr a = xmlHasNsProp(node, x("href"), nullptr)) out.push_back(a);
    return out;
}

std::string attr_value(xmlNodePtr node, xmlAttrPtr attr) {
    std::unique_ptr<xmlChar, XmlFree> v(xmlNodeListGetString(node->doc, attr->children, 1));
    return v ? std::string(reinterpret_cast<const char*>(v.get())) : std::string();
}

std::string text_of(xmlNodePtr node) {
    std::unique_ptr<xmlChar, XmlFree> v(xmlNodeGetContent(node));
    return v ? std::string(reinterpret_cast<const char*>(v.get())) : std::string();
}

// What one document and the documents nested in it may still spend: embedded-picture bytes,
// and elements walked (repeated ones again at every place).
struct Allowance {
    std::uint64_t bytes = svg_image_budget_bytes;
    std::uint32_t elements = 0;
};

std::optional<std::string> sanitise(std::span<const std::uint8_t> data, Allowance& allowance, int depth);

// The rasteriser takes an element without a namespace inside a document for an SVG element.
bool is_svg_element(xmlNodePtr n, const char* name) {
    return (n->ns == nullptr || in_ns(n, svg_ns)) && xmlStrEqual(n->name, x(name));
}

bool is_picture(xmlNodePtr n) {
    return is_svg_element(n, "image") || is_svg_element(n, "feImage");
}

// Elements drawn only where another element names them.
bool is_definition(xmlNodePtr n) {
    for (const char* name : {"defs", "clipPath", "mask", "pattern", "filter", "symbol", "marker"}) {
        if (is_svg_element(n, name)) return true;
    }
    return false;
}

// Elements that draw what their href names: a use, a filter's image, and a pattern, which
// takes the content of the pattern it names when it has none of its own.
bool draws_its_reference(xmlNodePtr n) {
    return is_svg_element(n, "use") || is_svg_element(n, "feImage") || is_svg_element(n, "pattern");
}

bool never_drawn(xmlNodePtr n) {
    return in_ns(n, xinclude_ns) || in_ns(n, xinclude_ns_old) || is_svg_element(n, "text");
}

// Every element with an id, by id; the first of duplicates wins.
void collect_ids(xmlNodePtr node, std::unordered_map<std::string, xmlNodePtr>& ids) {
    for (xmlNodePtr n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlAttrPtr id = xmlHasNsProp(n, x("id"), nullptr)) ids.emplace(attr_value(n, id), n);
        collect_ids(n->children, ids);
    }
}

// Walks the elements of a document: counts what its embedded pictures cost and cleans it
// for the rasteriser. Gives false when the whole document must be refused.
class Walker {
public:
    Walker(Allowance& allowance, int depth, const std::unordered_map<std::string, xmlNodePtr>& ids,
           const css::StyleReferences& style)
        : allowance_(allowance), depth_(depth), ids_(ids), style_(style) {}

    // Walks `node` and its following siblings, which inherit the paint references of
    // `context` from their ancestors. Elements to leave out are collected in `drop`.
    bool walk(xmlNodePtr node, std::vector<xmlNodePtr>& drop, std::uint32_t context = 0) {
        for (xmlNodePtr n = node; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (never_drawn(n)) {
                // No file is ever included, and text is never drawn.
                drop.push_back(n);
                continue;
            }
            if (++allowance_.elements > max_elements) return false;
            const auto inner = extend(context, n);
            if (!inner) return false;
            bool dropped = false;
            for (xmlAttrPtr href : hrefs_of(n)) {
                const Ref& ref = ref_of(n, href);
                if (is_picture(n) && ref.data) {
                    const Verdict verdict = embed(n, href, true);
                    if (verdict == Verdict::refuse) return false;
                    dropped = dropped || verdict == Verdict::drop;
                } else if (ref.fragment) {
                    // A reference inside the document; a repeated element costs again.
                    if (draws_its_reference(n) && !count_ref(*ref.fragment, 1, *inner, true)) return false;
                } else if (is_picture(n)) {
                    dropped = true;  // a picture from a file or the network: absent
                } else {
                    xmlRemoveProp(href);  // any other reference out of the document
                }
            }
            if (dropped) {
                drop.push_back(n);
                continue;
            }
            if (!count_paint_refs(n, 1) || !charge_inherited(context, 1)) return false;
            if (is_definition(n)) {
                // What is only defined here is drawn, and costs, where it is used: its
                // pictures are checked and cleaned but charged to no one.
                const std::uint64_t kept = allowance_.bytes;
                allowance_.bytes = std::numeric_limits<std::uint64_t>::max();
                const bool ok = walk(n->children, drop, *inner);
                allowance_.bytes = kept;
                if (!ok) return false;
            } else if (!walk(n->children, drop, *inner)) {
                return false;
            }
        }
        return true;
    }

private:
    enum class Verdict { keep, drop, refuse };
    static constexpr int max_use_depth = 16;
    static constexpr std::uint32_t max_elements = 500'000;
    // More paint references passed down to one element than any drawing needs.
    static constexpr std::size_t max_inherited = 64;

    // What one embedded picture was found to be: measured, and a nested document parsed and
    // cleaned, once however many places use it.
    struct Embedding {
        Verdict verdict = Verdict::drop;
        std::uint64_t cost = 0;
        std::optional<std::string> cleaned;
    };

    // Counts the pictures of the element that a reference draws, without changing anything.
    // The element inherits the paint references of its own ancestors and of `context` (what
    // a `use` passes to the copy it draws). References nested deeper than any drawing needs
    // refuse the document. `by_href` tells a use (or what else draws its href) from a paint.
    bool count_ref(const std::string& id, int use_depth, std::uint32_t context, bool by_href) {
        const auto it = ids_.find(id);
        if (it == ids_.end()) return true;
        if (use_depth > max_use_depth) return false;
        const auto from_ancestors = ancestors_context(it->second);
        if (!from_ancestors) return false;
        const auto merged = merge(*from_ancestors, context);
        if (!merged) return false;
        return count(it->second, use_depth, *merged, by_href);
    }

    // What counting one element and everything it draws took from the allowance.
    struct Cost {
        std::uint64_t bytes = 0;
        std::uint32_t elements = 0;
    };

    // Uses of uses multiply: each element is counted once for what it inherits and its cost
    // charged again at every further place, so the work stays in proportion to the document
    // while the charge grows with the places. A paint that leads back to an element being
    // counted draws nothing (the rasteriser leaves such cycles out); an element whose count
    // cut such a cycle back to an element above it is counted afresh at its next place. A
    // cycle with a use in it refuses the document: the rasteriser follows it over and over,
    // up to half a million elements, before it gives up.
    bool count(xmlNodePtr n, int use_depth, std::uint32_t context, bool by_href) {
        if (n->type != XML_ELEMENT_NODE || never_drawn(n)) return true;
        const std::pair<xmlNodePtr, std::uint32_t> key{n, context};
        if (const auto known = costs_.find(key); known != costs_.end()) return charge(known->second);
        const auto [on_path, fresh] = path_.emplace(n, path_.size());
        if (!fresh) {
            const std::size_t at = on_path->second;
            if (by_href || std::find(by_href_.begin() + static_cast<std::ptrdiff_t>(at) + 1, by_href_.end(), true) !=
                               by_href_.end()) {
                return false;
            }
            lowest_cut_ = std::min(lowest_cut_, at);
            return true;
        }
        const std::size_t level = on_path->second;
        by_href_.push_back(by_href);
        const std::size_t outer_cut = std::exchange(lowest_cut_, std::numeric_limits<std::size_t>::max());
        const Allowance before = allowance_;
        const bool ok = count_afresh(n, use_depth, context);
        path_.erase(n);
        by_href_.pop_back();
        if (ok && lowest_cut_ >= level) {
            costs_.emplace(key, Cost{before.bytes - allowance_.bytes, allowance_.elements - before.elements});
        }
        lowest_cut_ = std::min(outer_cut, lowest_cut_);
        return ok;
    }

    bool charge(const Cost& cost) {
        if (cost.bytes > allowance_.bytes || cost.elements > max_elements - allowance_.elements) return false;
        allowance_.bytes -= cost.bytes;
        allowance_.elements += cost.elements;
        return true;
    }

    bool count_afresh(xmlNodePtr n, int use_depth, std::uint32_t context) {
        // A document that repeats elements beyond reason is refused rather than walked for ever.
        if (++allowance_.elements > max_elements) return false;
        const auto inner = extend(context, n);
        if (!inner) return false;
        for (xmlAttrPtr href : hrefs_of(n)) {
            const Ref& ref = ref_of(n, href);
            if (is_picture(n) && ref.data) {
                if (embed(n, href, false) == Verdict::refuse) return false;
            } else if (draws_its_reference(n) && ref.fragment) {
                if (!count_ref(*ref.fragment, use_depth + 1, *inner, true)) return false;
            }
        }
        if (!count_paint_refs(n, use_depth) || !charge_inherited(context, use_depth)) return false;
        for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
            if (!count(c, use_depth, *inner, false)) return false;
        }
        return true;
    }

    // The url() references of an element: every one, and those its descendants inherit.
    struct NodeRefs {
        std::vector<std::string> all;
        std::vector<std::uint32_t> passed_on;  // ids of referenced elements, as interned
    };

    // Every attribute is looked at, the style attribute included, and so is every style rule
    // that may reach the element. What clip-path, mask and filter attributes name applies
    // to the element alone; everything else may be inherited.
    const NodeRefs* node_refs(xmlNodePtr n) {
        if (const auto found = node_refs_.find(n); found != node_refs_.end()) return &found->second;
        NodeRefs refs;
        const auto pass_on = [&](const std::string& target) {
            if (target.size() > 1 && target.front() == '#' && ids_.count(target.substr(1)) != 0) {
                refs.passed_on.push_back(intern(target.substr(1)));
            }
        };
        for (xmlAttrPtr attr = n->properties; attr != nullptr; attr = attr->next) {
            const bool own = attr->ns == nullptr && (xmlStrEqual(attr->name, x("clip-path")) ||
                                                     xmlStrEqual(attr->name, x("mask")) ||
                                                     xmlStrEqual(attr->name, x("filter")));
            for (auto& target : css::url_targets(attr_value(n, attr))) {
                if (!own) pass_on(target);
                refs.all.push_back(std::move(target));
            }
        }
        if (!style_.empty()) {
            const auto attribute = [&](const char* name) {
                xmlAttrPtr a = xmlHasNsProp(n, x(name), nullptr);
                return a != nullptr ? attr_value(n, a) : std::string();
            };
            const std::size_t before = refs.all.size();
            if (!style_.for_element(reinterpret_cast<const char*>(n->name), attribute("id"), attribute("class"),
                                    max_elements - std::min(max_elements, allowance_.elements), refs.all)) {
                return nullptr;
            }
            for (std::size_t i = before; i < refs.all.size(); ++i) pass_on(refs.all[i]);
        }
        std::sort(refs.passed_on.begin(), refs.passed_on.end());
        refs.passed_on.erase(std::unique(refs.passed_on.begin(), refs.passed_on.end()), refs.passed_on.end());
        return &node_refs_.emplace(n, std::move(refs)).first->second;
    }

    // A clip path, mask, filter, marker or pattern is drawn again for every element that
    // names it, so its pictures cost again at every such place. Each reference looked at
    // counts as an element walked.
    bool count_paint_refs(xmlNodePtr n, int use_depth) {
        const NodeRefs* refs = node_refs(n);
        if (refs == nullptr || !charge_elements(refs->all.size())) return false;
        for (const std::string& ref : refs->all) {
            if (!check_target(ref)) return false;
            if (ref.size() > 1 && ref.front() == '#' && !count_ref(ref.substr(1), use_depth + 1, 0, false)) return false;
        }
        return true;
    }

    // A fill, stroke or marker that an element inherits is drawn again for it.
    bool charge_inherited(std::uint32_t context, int use_depth) {
        const std::vector<std::uint32_t> inherited = contexts_[context];  // a copy: counting adds sets
        if (!charge_elements(inherited.size())) return false;
        for (const std::uint32_t id : inherited) {
            if (!count_ref(interned_[id], use_depth + 1, 0, false)) return false;
        }
        return true;
    }

    bool charge_elements(std::size_t n) {
        if (n > max_elements - std::min(max_elements, allowance_.elements)) return false;
        allowance_.elements += static_cast<std::uint32_t>(n);
        return true;
    }

    // ---- inherited references: sets of element ids, each set kept once ---------------------

    std::uint32_t intern(const std::string& id) {
        const auto [it, fresh] = intern_ids_.emplace(id, static_cast<std::uint32_t>(interned_.size()));
        if (fresh) interned_.push_back(id);
        return it->second;
    }

    // The number of a set of inherited references (sorted, distinct); none when the set is
    // larger than any drawing needs, or keeping it would go over the allowance.
    std::optional<std::uint32_t> context_of(std::vector<std::uint32_t> ids) {
        if (ids.empty()) return 0;
        if (ids.size() > max_inherited) return std::nullopt;
        if (const auto found = context_ids_.find(ids); found != context_ids_.end()) return found->second;
        if (!charge_elements(ids.size())) return std::nullopt;
        const auto number = static_cast<std::uint32_t>(contexts_.size());
        contexts_.push_back(ids);
        context_ids_.emplace(std::move(ids), number);
        return number;
    }

    std::optional<std::uint32_t> merge(std::uint32_t a, std::uint32_t b) {
        if (a == b || b == 0) return a;
        if (a == 0) return b;
        std::vector<std::uint32_t> both;
        std::set_union(contexts_[a].begin(), contexts_[a].end(), contexts_[b].begin(), contexts_[b].end(),
                       std::back_inserter(both));
        return context_of(std::move(both));
    }

    // What the children of `n` inherit: what `n` inherits and what it passes on.
    std::optional<std::uint32_t> extend(std::uint32_t context, xmlNodePtr n) {
        const NodeRefs* refs = node_refs(n);
        if (refs == nullptr) return std::nullopt;
        if (refs->passed_on.empty()) return context;
        const auto own = context_of(refs->passed_on);
        if (!own) return std::nullopt;
        return merge(context, *own);
    }

    // What an element inherits from its ancestors in the document.
    std::optional<std::uint32_t> ancestors_context(xmlNodePtr n) {
        xmlNodePtr parent = n->parent;
        if (parent == nullptr || parent->type != XML_ELEMENT_NODE) return 0;
        if (const auto found = ancestors_.find(n); found != ancestors_.end()) return found->second;
        const auto above = ancestors_context(parent);
        if (!above) return std::nullopt;
        const auto context = extend(*above, parent);
        if (context) ancestors_.emplace(n, *context);
        return context;
    }

    // What one href holds, read once however often its element is reached.
    struct Ref {
        bool data = false;                    // a data URL
        std::optional<std::string> fragment;  // the id of "#id"
    };
    const Ref& ref_of(xmlNodePtr n, xmlAttrPtr href) {
        auto found = refs_.find(href);
        if (found != refs_.end()) return found->second;
        const std::string value = trim(attr_value(n, href));
        Ref ref;
        ref.data = is_data_url(value);
        if (!value.empty() && value.front() == '#') ref.fragment = value.substr(1);
        return refs_.emplace(href, std::move(ref)).first->second;
    }

    // A reference the rasteriser would load as a document of its own (a data URL) could
    // bring pictures the budget never sees.
    static bool check_target(const std::string& ref) { return !css::names_data_url(ref); }

    // Measures one data-URL picture against the budget; with `apply`, a nested document is
    // replaced by its cleaned form.
    Verdict embed(xmlNodePtr node, xmlAttrPtr href, bool apply) {
        auto found = embeddings_.find(href);
        if (found == embeddings_.end()) found = embeddings_.emplace(href, examine(trim(attr_value(node, href)))).first;
        Embedding& e = found->second;
        if (e.verdict != Verdict::keep) return e.verdict;
        if (e.cost > allowance_.bytes) return Verdict::refuse;
        allowance_.bytes -= e.cost;
        if (apply && e.cleaned) {
            std::unique_ptr<gchar, GFree> b64(
                g_base64_encode(reinterpret_cast<const guchar*>(e.cleaned->data()), e.cleaned->size()));
            const std::string data_url = std::string("data:image/svg+xml;base64,") + b64.get();
            xmlSetNsProp(node, href->ns, x("href"), x(data_url.c_str()));
            e.cleaned.reset();  // applied: the attribute holds it now
        }
        return Verdict::keep;
    }

    // What a data-URL picture is and costs. A nested document is parsed and cleaned here,
    // once; what its own pictures cost is taken from the remaining budget while it is
    // walked and becomes the cost of every place that shows it.
    Embedding examine(const std::string& value) {
        Embedding e;
        const auto url = parse_data_url(value);
        if (!url) return e;
        switch (kind_of(*url)) {
            case Embedded::png:
            case Embedded::jpeg: {
                const auto size = png_or_jpeg_size(url->bytes);
                if (!size) {
                    e.verdict = Verdict::refuse;
                    return e;
                }
                e.verdict = Verdict::keep;
                e.cost = std::uint64_t{size->width} * size->height * 4;
                return e;
            }
            case Embedded::gif:
            case Embedded::webp:
                e.verdict = Verdict::refuse;
                return e;
            case Embedded::svg: {
                e.verdict = Verdict::refuse;
                if (depth_ >= max_nesting) return e;
                const std::uint64_t before = allowance_.bytes;
                e.cleaned = sanitise(url->bytes, allowance_, depth_ + 1);
                const std::uint64_t after = allowance_.bytes;
                allowance_.bytes = before;
                if (!e.cleaned) return e;
                e.verdict = Verdict::keep;
                e.cost = before - after;
                return e;
            }
            case Embedded::unknown:
                return e;
        }
        return e;
    }

    Allowance& allowance_;
    int depth_;
    const std::unordered_map<std::string, xmlNodePtr>& ids_;
    const css::StyleReferences& style_;
    std::unordered_map<xmlAttrPtr, Embedding> embeddings_;
    std::unordered_map<xmlAttrPtr, Ref> refs_;
    std::unordered_map<xmlNodePtr, NodeRefs> node_refs_;
    std::map<std::pair<xmlNodePtr, std::uint32_t>, Cost> costs_;  // by element and what it inherits
    std::unordered_map<xmlNodePtr, std::size_t> path_;  // elements being counted, by level
    std::vector<bool> by_href_;  // by level: whether the element was reached through an href
    std::size_t lowest_cut_ = std::numeric_limits<std::size_t>::max();
    std::unordered_map<std::string, std::uint32_t> intern_ids_;
    std::vector<std::string> interned_;
    std::vector<std::vector<std::uint32_t>> contexts_{{}};  // 0: nothing inherited
    std::map<std::vector<std::uint32_t>, std::uint32_t> context_ids_;
    std::unordered_map<xmlNodePtr, std::uint32_t> ancestors_;
};

// Reads every style sheet of the document into `style`, each rewritten as the one text the
// rasteriser will read: what the reading checked is what gets drawn. False when a sheet
// imports another or names a data URL, which would bring what was never checked.
bool read_style_sheets(xmlNodePtr node, css::StyleReferences& style) {
    for (xmlNodePtr n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!xmlStrEqual(n->name, x("style"))) {
            if (!read_style_sheets(n->children, style)) return false;
            continue;
        }
        const std::string text = text_of(n);
        if (css::imports_sheet(text)) return false;
        const std::string sheet = css::without_font_faces(text);
        for (const std::string& target : css::url_targets(sheet)) {
            if (css::names_data_url(target)) return false;
        }
        while (n->children != nullptr) {
            xmlNodePtr child = n->children;
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        xmlAddChild(n, xmlNewDocTextLen(n->doc, x(sheet.c_str()), static_cast<int>(sheet.size())));
        style.add_sheet(sheet);
    }
    return true;
}

bool valid_utf8(std::span<const std::uint8_t> data) {
    const auto* p = reinterpret_cast<const gchar*>(data.data());
    return g_utf8_validate_len(p, data.size(), nullptr) != 0;
}

// The document cleaned for the rasteriser: no text, no references out of it, no DTD;
// none when it is refused.
std::optional<std::string> sanitise(std::span<const std::uint8_t> data, Allowance& allowance, int depth) {
    if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) return std::nullopt;
    if (!valid_utf8(data)) return std::nullopt;
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    init_xml_once();
    std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), nullptr,
                      nullptr, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return std::nullopt;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !in_ns(root, svg_ns) || !xmlStrEqual(root->name, x("svg"))) {
        return std::nullopt;
    }

    std::unordered_map<std::string, xmlNodePtr> ids;
    // Style sheets first: each becomes one text, and elements inside a style element go.
    css::StyleReferences style;
    if (!read_style_sheets(root, style)) return std::nullopt;
    collect_ids(root, ids);
    std::vector<xmlNodePtr> drop;
    Walker walker(allowance, depth, ids, style);
    if (!walker.walk(root, drop)) return std::nullopt;
    for (xmlNodePtr n : drop) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
    // Style sheets named by processing instructions are never loaded.
    for (xmlNodePtr n = doc->children; n != nullptr;) {
        xmlNodePtr next = n->next;
        if (n->type == XML_PI_NODE || n->type == XML_DTD_NODE) {
            xmlUnlinkNode(n);
            xmlFreeNode(n);
        }
        n = next;
    }
    doc->intSubset = nullptr;
    doc->extSubset = nullptr;

    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &out, &size);
    std::unique_ptr<xmlChar, XmlFree> holder(out);
    if (out == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
}

}  // namespace

// ---- documents --------------------------------------------------------------------------

struct SvgDocument::Impl {
    std::unique_ptr<RsvgHandle, GObjectUnref> handle;
    float width = 0;
    float height = 0;
};

SvgDocument::SvgDocument(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
float SvgDocument::width() const {
    return impl_->width;
}
float SvgDocument::height() const {
    return impl_->height;
}

std::uint8_t unpremultiply(std::uint8_t colour, std::uint8_t alpha) {
    if (alpha == 255) return colour;
    if (alpha == 0) return 0;
    const double v = static_cast<double>(colour) / (static_cast<double>(alpha) / 255.0) + 0.5;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

namespace {
// An absolute length at 96 dots per inch; none for a percentage. Font-relative units take
// a 12-pixel font.
std::optional<double> length_in_pixels(const RsvgLength& length) {
    switch (length.unit) {
        case RSVG_UNIT_PX:
            return length.length;
        case RSVG_UNIT_EM:
            return length.length * 12.0;
        case RSVG_UNIT_EX:
            return length.length * 6.0;
        case RSVG_UNIT_IN:
            return length.length * 96.0;
        case RSVG_UNIT_CM:
            return length.length * 96.0 / 2.54;
        case RSVG_UNIT_MM:
            return length.length * 96.0 / 25.4;
        case RSVG_UNIT_PT:
            return length.length * 96.0 / 72.0;
        case RSVG_UNIT_PC:
            return length.length * 96.0 / 6.0;
        default:
            return std::nullopt;
    }
}
}  // namespace

std::optional<SvgDocument> parse_svg(std::span<const std::uint8_t> data) {
    Allowance allowance;
    const auto clean = sanitise(data, allowance, 0);
    if (!clean) return std::nullopt;

    GError* error = nullptr;
    auto impl = std::make_shared<SvgDocument::Impl>();
    impl->handle.reset(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(clean->data()), clean->size(), &error));
    if (error != nullptr) g_error_free(error);
    if (!impl->handle) return std::nullopt;
    RsvgHandle* h = impl->handle.get();
    rsvg_handle_set_dpi(h, 96.0);

    double w = 0, hgt = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hgt)) {
        // A size is missing or relative: the view box gives what the width and height don't,
        // keeping its proportions when one of the two is named; without one, 100 × 100.
        gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
        RsvgLength lw{}, lh{};
        RsvgRectangle vb{};
        rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
        // Missing or relative lengths are negative here.
        const double named_w = has_w ? length_in_pixels(lw).value_or(-1.0) : -1.0;
        const double named_h = has_h ? length_in_pixels(lh).value_or(-1.0) : -1.0;
        if (has_vb && vb.width > 0.0 && vb.height > 0.0) {
            if (named_w >= 0.0) {
                w = named_w, hgt = named_w * vb.height / vb.width;
            } else if (named_h >= 0.0) {
                w = named_h * vb.width / vb.height, hgt = named_h;
            } else {
                w = vb.width, hgt = vb.height;
            }
        } else {
            w = named_w >= 0.0 ? named_w : 100.0;
            hgt = named_h >= 0.0 ? named_h : 100.0;
        }
    }
    impl->width = static_cast<float>(w);
    impl->height = static_cast<float>(hgt);
    if (!std::isfinite(impl->width) || !std::isfinite(impl->height) || !(impl->width > 0.0F) ||
        !(impl->height > 0.0F)) {
        return std::nullopt;
    }
    return SvgDocument(std::move(impl));
}

std::optional<Image> SvgDocument::render(std::uint32_t w, std::uint32_t h, float scale, float tx,
                                         float ty) const {
    if (w == 0 || h == 0 || w > max_svg_canvas_width || w > INT32_MAX || h > INT32_MAX) {
        return std::nullopt;
    }
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    {
        std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
        cairo_translate(cr.get(), tx, ty);
        cairo_scale(cr.get(), scale, scale);
        const RsvgRectangle viewport{0.0, 0.0, impl_->width, impl_->height};
        GError* error = nullptr;
        rsvg_handle_render_document(impl_->handle.get(), cr.get(), &viewport, &error);
        if (error != nullptr) g_error_free(error);
    }
    cairo_surface_flush(surface.get());

    // Cairo keeps native-endian 32-bit words of premultiplied alpha, red, green, blue.
    Image out(w, h, Image::rgba);
    const unsigned char* base = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (std::uint32_t y = 0; y < h; ++y) {
        const unsigned char* src_row = base + static_cast<std::size_t>(stride) * y;
        std::uint8_t* dst = out.row(y);
        for (std::uint32_t i = 0; i < w; ++i, dst += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, src_row + std::size_t{i} * 4, 4);
            const auto a = static_cast<std::uint8_t>(word >> 24);
            if (a == 0) continue;  // stays 0, 0, 0, 0
            dst[0] = unpremultiply(static_cast<std::uint8_t>(word >> 16), a);
            dst[1] = unpremultiply(static_cast<std::uint8_t>(word >> 8), a);
            dst[2] = unpremultiply(static_cast<std::uint8_t>(word), a);
            dst[3] = a;
        }
    }
    return out;
}

namespace {
// The scale of the box over the document: the larger or smaller of the two axis ratios;
// when the horizontal ratio is not a number, the vertical one.
float box_scale(float w, float h, float dw, float dh, bool cover) {
    const float sx = w / dw;
    const float sy = h / dh;
    if (std::isnan(sx)) return sy;
    return cover ? std::max(sx, sy) : std::min(sx, sy);
}
}  // namespace

std::optional<Image> render_svg_cover(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h) {
    const auto doc = parse_svg(data);
    if (!doc) return std::nullopt;
    if (w == 0 || h == 0 || w > max_svg_canvas_width) return std::nullopt;
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    const float s = box_scale(fw, fh, doc->width(), doc->height(), true);
    const float tx = (fw - s * doc->width()) * 0.5F;
    const float ty = (fh - s * doc->height()) * 0.5F;
    return doc->render(w, h, s, tx, ty);
}

std::optional<Image> render_svg_fit(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h) {
    const auto doc = parse_svg(data);
    if (!doc) return std::nullopt;
    if (w == 0 || h == 0 || w > max_svg_canvas_width) return std::nullopt;
    const float s =
        box_scale(static_cast<float>(w), static_cast<float>(h), doc->width(), doc->height(), false);
    return doc->render(w, h, s, 0.0F, 0.0F);
}

std::optional<Image> render_svg(std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h,
                                SvgPlacement placement) {
    return placement == SvgPlacement::cover ? render_svg_cover(data, w, h) : render_svg_fit(data, w, h);
}

namespace {
class InProcessSvgRasterizer final : public SvgRasterizer {
public:
    SvgDrawing rasterize(std::span<const std::uint8_t> document, std::uint32_t w, std::uint32_t h,
                         SvgPlacement placement) override {
        return SvgDrawing::of(render_svg(document, w, h, placement));
    }
};
}  // namespace

std::shared_ptr<SvgRasterizer> in_process_svg_rasterizer() {
    return std::make_shared<InProcessSvgRasterizer>();
}

void draw_svg(Image& picture, std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h,
              std::uint32_t x, std::uint32_t y) {
    const auto canvas = render_svg_fit(data, w, h);
    if (canvas) draw_rgba_over(picture, *canvas, x, y);
}

}  // namespace corvanel::render
