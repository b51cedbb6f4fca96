#!/usr/bin/env python3
"""Makes the small TrueType font the text tests measure against.

Every glyph is made of rectangles, so its box and coverage are known exactly:

  units per em 1000, ascender 800, descender -200 (so A - D = 1000)
  glyph 0 .notdef  rectangle x 50..450,   y 0..600,    advance 500
  glyph 1 space    no outline,                         advance 300
  glyph 2 A        rectangle x 100..500,  y 0..700,    advance 600
  glyph 3 V        rectangle x 100..500,  y 0..700,    advance 600
  glyph 4 H        rectangle x 0..1000,   y -200..800, advance 1000 (a full block)
  glyph 5 X        the block of H and a second rectangle x 250..750 over it (overlapping
                   contours), advance 1000

Character maps, in table order: (0, 3) maps space, A, V, H, X; (3, 1) maps the same and
also B to H, so B is found only in the second map.

kern: a vertical subtable first with A V = -555 (never used for horizontal text), then a
horizontal one with A V = -100, then another horizontal one with A V = -999 (never
reached: the first subtable holding a pair wins).

Usage: make_test_font.py OUTPUT.ttf
"""

import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables._k_e_r_n import KernTable_format_0


def rectangles(*rects):
    pen = TTGlyphPen(None)
    for x0, y0, x1, y1 in rects:
        # Clockwise, as TrueType wants outer contours.
        pen.moveTo((x0, y0))
        pen.lineTo((x0, y1))
        pen.lineTo((x1, y1))
        pen.lineTo((x1, y0))
        pen.closePath()
    return pen.glyph()


def kern_subtable(coverage, value):
    table = KernTable_format_0()
    table.format = 0
    table.version = 0
    table.coverage = coverage
    table.kernTable = {("A", "V"): value}
    return table


def main(out):
    order = [".notdef", "space", "A", "V", "H", "X"]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x20: "space", 0x41: "A", 0x56: "V", 0x48: "H", 0x58: "X"})
    block = (0, -200, 1000, 800)
    glyphs = {
        ".notdef": rectangles((50, 0, 450, 600)),
        "space": rectangles(),
        "A": rectangles((100, 0, 500, 700)),
        "V": rectangles((100, 0, 500, 700)),
        "H": rectangles(block),
        "X": rectangles(block, (250, -200, 750, 800)),
    }
    fb.setupGlyf(glyphs)
    advances = {".notdef": 500, "space": 300, "A": 600, "V": 600, "H": 1000, "X": 1000}
    glyf = fb.font["glyf"]
    fb.setupHorizontalMetrics(
        {name: (advances[name], getattr(glyf[name], "xMin", 0)) for name in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Corvanel Test", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, sTypoLineGap=0,
                usWinAscent=800, usWinDescent=200)
    fb.setupPost()

    for sub in fb.font["cmap"].tables:
        if (sub.platformID, sub.platEncID) == (3, 1):
            sub.cmap = dict(sub.cmap)
            sub.cmap[0x42] = "H"

    kern = newTable("kern")
    kern.version = 0
    kern.kernTables = [kern_subtable(0, -555), kern_subtable(1, -100), kern_subtable(1, -999)]
    fb.font["kern"] = kern
    fb.save(out)


if __name__ == "__main__":
    main(sys.argv[1])
