#include <gtest/gtest.h>

#include "import/summary.h"

namespace corvanel::import {
namespace {

TEST(ImportReport, WritesEveryPieceInOrderWithAlignedCounts) {
    ImportSummary summary;
    summary.brought = {{"Work", 2, 7}, {"Work (2)", 1, 0}, {"Games", 3, 12}};
    summary.ready = {{"Pages", 3}, {"Hotkey", 12}, {"Zoom", 1000}, {"Überlänge", 4}};
    summary.kept = {{"CPU temperature (no driver-free reading; shows —)", 2}, {"OBS", 10000}};
    summary.notes = {"Work, page 1: missing, brought across empty", "x: y"};
    summary.unmatched_devices = {{"unknown", 1}, {"N4", 2}, {"293V3", 3}};
    const std::string expected =
        "Corvanel: import from Stream Dock\n"
        "Stream Dock's own files weren't changed.\n"
        "\n"
        "Profiles brought across, in ~/.config/Corvanel/profiles:\n"
        "  Work: 2 pages, 7 keys\n"
        "  Work (2): 1 pages, 0 keys  (now showing)\n"
        "  Games: 3 pages, 12 keys  (now showing)\n"
        "\n"
        "Ready to use: 1019 keys\n"
        "  Hotkey                                    12\n"
        "  Pages                                      3\n"
        "  Zoom                                    1000\n"
        "  Überlänge                                  4\n"
        "\n"
        "Kept with their icons, marked with an amber dot, until Corvanel supports them: 10002 keys\n"
        "  CPU temperature (no driver-free reading; shows —)   2\n"
        "  OBS                                     10000\n"
        "\n"
        "Please check:\n"
        "  Work, page 1: missing, brought across empty\n"
        "  x: y\n"
        "\n"
        "Not brought across: 6 profiles for decks Corvanel doesn't know yet: 293V3 (3), N4 (2), unknown "
        "(1).\n"
        "Stream Dock installs these for every deck it supports.\n";
    EXPECT_EQ(write_import_report(summary, "Stream Dock", {{"m1", "Work (2)"}, {"m2", "Games"}}), expected);
}

TEST(ImportReport, AnEmptySummaryHasOnlyTheFixedPieces) {
    EXPECT_EQ(write_import_report({}, "Elgato Stream Deck", {}),
              "Corvanel: import from Elgato Stream Deck\n"
              "Elgato Stream Deck's own files weren't changed.\n"
              "\n"
              "Profiles brought across, in ~/.config/Corvanel/profiles:\n"
              "\n"
              "Ready to use: 0 keys\n");
}

}  // namespace
}  // namespace corvanel::import
