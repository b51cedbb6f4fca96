/*
 * Checks the text of the import report by filling an ImportSummary by hand and comparing what
 * write_import_report returns. One test pins the complete text with its order, sums and alignment,
 * one the text of an empty summary, and one how notes are counted and capped. The tests set up no
 * files; the app's name and the pairs of shown profiles are passed in directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "import/summary.h"

namespace corvanel::import {
namespace {

// The heading counts are sums of their rows: 3 + 12 + 1000 + 4 = 1019 and 2 + 10000 = 10002.
// Profiles keep the order they were added in, while ready rows and unknown decks come out in byte
// order, which puts "Überlänge" after "Zoom". Its padding counts characters, not bytes, and a name
// wider than the column pushes its count to the right instead of being cut.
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
    // The mark for a shown profile is matched by the profile's name, the second half of each pair,
    // so "Work" stays unmarked beside "Work (2)".
    EXPECT_EQ(write_import_report(summary, "Stream Dock", {{"m1", "Work (2)"}, {"m2", "Games"}}), expected);
}

// The headings for kept keys, notes and unknown decks vanish when they have nothing to list, but
// the ready heading stays and says 0 keys.
TEST(ImportReport, AnEmptySummaryHasOnlyTheFixedPieces) {
    EXPECT_EQ(write_import_report({}, "Elgato Stream Deck", {}),
              "Corvanel: import from Elgato Stream Deck\n"
              "Elgato Stream Deck's own files weren't changed.\n"
              "\n"
              "Profiles brought across, in ~/.config/Corvanel/profiles:\n"
              "\n"
              "Ready to use: 0 keys\n");
}

TEST(ImportReport, RepeatedNotesAreCountedAndTheNotesShownAreCapped) {
    ImportSummary summary;
    for (int i = 0; i < 3; ++i) summary.notes.add("P, Home, row 1, column 1: a note");
    // With M as the cap, there are now M + 6 different notes: the repeated one and n0 to n(M+4).
    for (std::size_t i = 0; i < ReportNotes::kMaxShownNotes + 5; ++i) summary.notes.add(fmt::format("n{}", i));
    // A repeat that arrives after the cap is reached still raises the count of its shown note,
    // from 3 to 4.
    summary.notes.add("P, Home, row 1, column 1: a note");
    summary.notes.add(std::string(ReportNotes::kMaxShownNoteBytes, 'x'));  // counted only
    const std::string report = write_import_report(summary, "Elgato Stream Deck", {});
    EXPECT_NE(report.find("Please check:\n  P, Home, row 1, column 1: a note (4 times)\n  n0\n  n1\n"),
              std::string::npos);
    // The repeated note takes one of the M places, so n(M-2) is the last one shown. Left over are
    // n(M-1) to n(M+4), which is six, and the long note, giving 7.
    EXPECT_NE(report.find(fmt::format("  n{}\n  and 7 more\n", ReportNotes::kMaxShownNotes - 2)),
              std::string::npos);
    EXPECT_EQ(report.find(fmt::format("n{}\n", ReportNotes::kMaxShownNotes - 1)), std::string::npos);

    // A single note too long for the report is only counted.
    ImportSummary long_note;
    long_note.notes.add(std::string(ReportNotes::kMaxShownNoteBytes + 1, 'x'));
    EXPECT_TRUE(write_import_report(long_note, "Stream Dock", {}).ends_with("Please check:\n  and 1 more\n"));
}

}  // namespace
}  // namespace corvanel::import
