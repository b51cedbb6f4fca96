// Generates the C++ source of the built-in glyph set from the lucide-static package.
//
//   node make_glyphs.mjs <lucide-static folder> <glyph_names.txt> <output .cpp>
//
// Every glyph is rewritten into one fixed form: one line, the root element with the same
// attributes in the same order, outline shapes only, every colour "currentColor", ending in
// "</svg>" and CR LF. The tag index is one compact JSON object in table order. Anything that
// does not fit that form stops the build, so a package update can't slip in a glyph the key
// renderer doesn't expect.
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";

const [packageDir, namesFile, outFile] = process.argv.slice(2);
if (!packageDir || !namesFile || !outFile) {
  console.error("usage: make_glyphs.mjs <lucide-static folder> <glyph_names.txt> <output .cpp>");
  process.exit(2);
}

function fail(message) {
  console.error(`make_glyphs: ${message}`);
  process.exit(1);
}

const ROOT =
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" ' +
  'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" ' +
  'stroke-linejoin="round" >';
const ROOT_ATTRIBUTES = [
  ["xmlns", "http://www.w3.org/2000/svg"],
  ["width", "24"],
  ["height", "24"],
  ["viewBox", "0 0 24 24"],
  ["fill", "none"],
  ["stroke", "currentColor"],
  ["stroke-width", "2"],
  ["stroke-linecap", "round"],
  ["stroke-linejoin", "round"],
];
const SHAPES = new Set(["path", "circle", "rect", "line", "ellipse", "polyline"]);
const COLOUR_ATTRIBUTES = new Set(["fill", "stroke", "color", "stop-color"]);

const names = readFileSync(namesFile, "utf8")
  .split("\n")
  .map((line) => line.trim())
  .filter((line) => line !== "" && !line.startsWith("#"));
for (let i = 0; i < names.length; i++) {
  if (!/^[a-z0-9-]+$/.test(names[i])) fail(`bad glyph name "${names[i]}"`);
  if (i > 0 && !(Buffer.compare(Buffer.from(names[i - 1]), Buffer.from(names[i])) < 0)) {
    fail(`glyph names must be unique and in byte order: "${names[i - 1]}" before "${names[i]}"`);
  }
}

function parseAttributes(text, where) {
  const attributes = [];
  const pattern = /\s*([A-Za-z_:][\w:.-]*)="([^"<&]*)"/y;
  let rest = text;
  while (rest.trim() !== "") {
    pattern.lastIndex = 0;
    const m = pattern.exec(rest);
    if (!m) fail(`${where}: can't read the attributes "${text.trim()}"`);
    attributes.push([m[1], m[2]]);
    rest = rest.slice(m[0].length);
  }
  return attributes;
}

function normalise(name) {
  const file = join(packageDir, "icons", `${name}.svg`);
  let text;
  try {
    text = readFileSync(file, "utf8");
  } catch (e) {
    fail(`${name}: the package has no ${file}`);
  }
  text = text.replace(/<!--[\s\S]*?-->/g, "").trim();
  const m = /^<svg\b([^>]*)>([\s\S]*)<\/svg>$/.exec(text);
  if (!m) fail(`${name}: not one svg element`);
  const root = parseAttributes(m[1], name).filter(([k]) => k !== "class");
  if (JSON.stringify(root) !== JSON.stringify(ROOT_ATTRIBUTES)) {
    fail(`${name}: unexpected root attributes ${JSON.stringify(root)}`);
  }
  const children = [];
  const element = /\s*<([a-z]+)\b((?:\s+[A-Za-z_:][\w:.-]*="[^"<&]*")*)\s*\/>/y;
  let body = m[2];
  while (body.trim() !== "") {
    element.lastIndex = 0;
    const e = element.exec(body);
    if (!e) fail(`${name}: can't read "${body.trim().slice(0, 60)}"`);
    const [, tag, attributeText] = e;
    if (!SHAPES.has(tag)) fail(`${name}: <${tag}> is not an outline shape`);
    const attributes = parseAttributes(attributeText, name);
    for (const [k, v] of attributes) {
      if (COLOUR_ATTRIBUTES.has(k) && v !== "currentColor" && v !== "none") {
        fail(`${name}: colour ${k}="${v}" is not currentColor`);
      }
    }
    children.push(`<${tag}${attributes.map(([k, v]) => ` ${k}="${v}"`).join("")}/>`);
    body = body.slice(e[0].length);
  }
  if (children.length === 0) fail(`${name}: no shapes`);
  return `${ROOT}${children.join("")}</svg>\r\n`;
}

let tagsByName;
try {
  tagsByName = JSON.parse(readFileSync(join(packageDir, "tags.json"), "utf8"));
} catch (e) {
  fail(`can't read tags.json: ${e.message}`);
}
const index = {};
for (const name of names) {
  const tags = tagsByName[name] ?? [];
  if (!Array.isArray(tags) || tags.some((t) => typeof t !== "string")) fail(`${name}: bad tags`);
  index[name] = tags;
}

// A C++ string literal holding the bytes of text. Non-ASCII bytes become three-digit octal
// escapes, which can't run on into a following digit the way hex escapes do.
function literal(text) {
  let out = '"';
  for (const byte of Buffer.from(text, "utf8")) {
    if (byte === 0x22) out += '\\"';
    else if (byte === 0x5c) out += "\\\\";
    else if (byte === 0x0d) out += "\\r";
    else if (byte === 0x0a) out += "\\n";
    else if (byte === 0x3f) out += "\\?"; // no trigraphs
    else if (byte >= 0x20 && byte < 0x7f) out += String.fromCharCode(byte);
    else out += "\\" + byte.toString(8).padStart(3, "0");
  }
  return out + '"';
}

// Long texts are split into adjacent literals so no single source line gets huge.
function longLiteral(text, width = 96) {
  const parts = [];
  for (let i = 0; i < text.length; i += width) parts.push(literal(text.slice(i, i + width)));
  return parts.join("\n    ");
}

const rows = names.map((name) => `    {${literal(name)}, ${literal(normalise(name))}},`);
const tagIndex = JSON.stringify(index);
const source = `// Generated by make_glyphs.mjs from the lucide-static package. Do not edit.
#include "render/icons/glyphs.h"

#include <array>

namespace corvanel::icons {
namespace {

constexpr std::array<Glyph, ${names.length}> kGlyphs{{
${rows.join("\n")}
}};

constexpr std::string_view kTagIndex =
    ${longLiteral(tagIndex)};

}  // namespace

std::span<const Glyph> glyphs() noexcept { return kGlyphs; }

std::string_view glyph_tag_index() noexcept { return kTagIndex; }

}  // namespace corvanel::icons
`;
mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(outFile, source);
