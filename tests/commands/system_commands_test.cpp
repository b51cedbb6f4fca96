// The system listings and the file picker, on fakes; the desktop entry listing on a
// fixture tree.

#include <gtest/gtest.h>

#include "commands/system_commands.h"
#include "setup_world.h"
#include "platform/audio/audio_fake.h"
#include "platform/base/fonts.h"
#include "platform/process/process_control.h"
#include "platform/base/system_stats.h"
#include "platform/desktop/windows.h"

namespace corvanel::commands {
namespace {

namespace fs = std::filesystem;
using testing::SetupWorld;

// A SetupWorld whose table holds the system commands alone. Its context starts with just the
// shared state set, so a test puts in the fakes it needs before the call that uses them.
struct World : SetupWorld {
    World() : SetupWorld(system_commands()) {}
};

// A listing whose service is absent answers an empty array, so the editor still gets a list; the
// picker has nothing to fall back on and answers an error sentence instead.
TEST(SystemListings, EmptyWithoutTheirServices) {
    World w;
    for (const char* name : {"fonts", "drives", "audio_apps", "open_programs", "installed_apps"})
        EXPECT_EQ(w.answer(name), "[]") << name;
    // Called apart from the loop because this listing takes a `capture` argument.
    EXPECT_EQ(w.answer("audio_devices", R"({"capture":true})"), "[]");
    EXPECT_EQ(w.answer("pick", R"({"kind":"folder"})"), "error: Corvanel can't show a file dialog here");
}

TEST(SystemListings, FontsDrivesAndAudio) {
    World w;
    auto fonts = std::make_shared<platform::FakeFontCatalog>();
    // The expected order goes by bytes, so case counts: D (0x44), Z (0x5A), a (0x61), then the
    // first UTF-8 byte of Ä (0xC3). The program listing below sorts differently.
    fonts->fonts = {{"Zed", "/f/z.ttf"}, {"DejaVu Sans", "/f/d.ttf"}, {"Ärger", "/f/a.otf"}, {"abc", "/f/b.ttf"}};
    w.ctx.font_catalog = fonts;
    EXPECT_EQ(w.answer("fonts"), R"(["DejaVu Sans","Zed","abc","Ärger"])");

    auto stats = std::make_shared<platform::FakeSystemStats>();
    // `letter` carries the whole mount path, and an empty name is passed on as it is.
    stats->drive_list = {{"/", "", 1000, 5000}, {"/media/me/USB STICK", "USB STICK", 7, 8}};
    w.ctx.stats = stats;
    EXPECT_EQ(w.answer("drives"), R"([{"letter":"/","name":"","free":1000,"total":5000},)"
                                  R"({"letter":"/media/me/USB STICK","name":"USB STICK","free":7,"total":8}])");

    // Devices come back in the order they were added, not sorted: sink.b stays ahead of sink.a.
    auto audio = std::make_shared<platform::FakeAudioSystem>();
    audio->add_endpoint(platform::AudioFlow::Playback, {"sink.b", "Speakers"});
    audio->add_endpoint(platform::AudioFlow::Playback, {"sink.a", "Headphones"});
    // Six streams give four programs: names that differ only in case are one program, listed in
    // the spelling added first ("vlc", "Firefox"). The order ignores case too, which puts aplay
    // before Firefox.
    for (const char* program : {"vlc", "Firefox", "firefox", "VLC", "Ärger", "aplay"}) audio->add_stream(program, {});
    w.ctx.audio = audio;
    EXPECT_EQ(w.answer("audio_devices", R"({"capture":false})"),
              R"([{"id":"sink.b","name":"Speakers"},{"id":"sink.a","name":"Headphones"}])");
    EXPECT_EQ(w.answer("audio_devices", R"({"capture":true})"), "[]");  // no recording device
    EXPECT_EQ(w.answer("audio_apps"), R"(["aplay","Firefox","vlc","Ärger"])");
    // An argument of the wrong type is refused with a sentence naming it; it isn't read as true or
    // false.
    EXPECT_EQ(w.answer("audio_devices", R"({"capture":"yes"})"),
              "error: invalid args `capture` for command `audio_devices`: invalid type: string \"yes\", expected a "
              "boolean");
}

// A window leads to its process id, that to the program's image path, and the path's last part is
// what gets listed. Names are compared without case, so /usr/bin/gedit and /opt/Gedit make one
// entry, spelled as the first window met gives it.
TEST(SystemListings, OpenProgramsOncePerProgram) {
    World w;
    auto windows = std::make_shared<platform::FakeWindows>();
    auto control = std::make_shared<platform::FakeProcessControl>();
    control->set_image(10, "/usr/bin/gedit");
    control->set_image(11, "/opt/Gedit");
    control->set_image(12, "/usr/lib/firefox/firefox");
    windows->add("Notes", 10, {0, 0, 10, 10});
    windows->add("Other notes", 10, {0, 0, 10, 10});
    windows->add("Browser", 12, {0, 0, 10, 10});
    windows->add("Same name, other case", 11, {0, 0, 10, 10});
    windows->add("A tool window", 12, {0, 0, 10, 10}, false);
    windows->add("Gone", 99, {0, 0, 10, 10});  // its process can't be read
    // These two services sit in the shared state's action part, not in the editor context as the
    // fonts and audio do.
    w.ctx.shared->action().desktop.windows = windows;
    w.ctx.shared->action().desktop.control = control;
    EXPECT_EQ(w.answer("open_programs"), R"(["firefox","gedit"])");
}

// Ten entries give four. Two go for their names (Uninstall, UNINSTALLER) and three for their
// extensions (.HTML, .url, .pdf), case ignored in both. Of the two entries at ed.desktop the first
// stays, while the Editor at ed2.desktop is kept because its path differs.
TEST(SystemListings, InstalledAppsLeaveOutUninstallersAndDocuments) {
    const std::vector<platform::InstalledApp> given = {
        {"Zoom", "/a/zoom.desktop"},          {"Uninstall Zoom", "/a/unzoom.desktop"},
        {"UNINSTALLER", "/a/u.desktop"},      {"Help", "/a/help.HTML"},
        {"Site", "/a/site.url"},              {"editor", "/a/ed.desktop"},
        {"Editor", "/a/ed.desktop"},          {"Editor", "/a/ed2.desktop"},
        {"Ärger", "/a/ae.desktop"},           {"Manual", "/a/manual.pdf"},
    };
    const std::vector<platform::InstalledApp> expected = {
        {"editor", "/a/ed.desktop"}, {"Editor", "/a/ed2.desktop"}, {"Zoom", "/a/zoom.desktop"}, {"Ärger", "/a/ae.desktop"}};
    EXPECT_EQ(installed_app_list(given), expected);

    // The fake hands over both apps unfiltered, so Site missing from the answer shows that the
    // command applies the same filter.
    World w;
    auto apps = std::make_shared<platform::FakeInstalledApps>();
    apps->apps = {{"Zoom", "/a/zoom.desktop"}, {"Site", "/a/site.url"}};
    w.ctx.apps = apps;
    EXPECT_EQ(w.answer("installed_apps"), R"([{"name":"Zoom","path":"/a/zoom.desktop"}])");
}

TEST(SystemListings, DesktopEntriesOfTheDataFolders) {
    testing::TempDir tree;
    // Puts the group header before each body, so the bodies below need only their keys.
    const auto entry = [&](const fs::path& file, const std::string& body) {
        testing::write_file(file, "[Desktop Entry]\n" + body);
    };
    entry(tree / "home/applications/editor.desktop", "Type=Application\nName=My Editor\nExec=ed\n");
    entry(tree / "usr/applications/editor.desktop", "Type=Application\nName=System Editor\n");  // hidden by the user's
    // Subfolders of applications are searched as well. This entry has no Exec line and is still
    // listed.
    entry(tree / "usr/applications/org/example/Tool.desktop", "Type=Application\nName=Tool\n");
    // Each of these four lacks one thing a listed entry needs: being shown, not being deleted, the
    // Application type, a name.
    entry(tree / "usr/applications/hidden.desktop", "Type=Application\nName=Hidden\nNoDisplay=true\n");
    entry(tree / "usr/applications/gone.desktop", "Type=Application\nName=Gone\nHidden=true\n");
    entry(tree / "usr/applications/link.desktop", "Type=Link\nName=Web\nURL=https://example.org\n");
    entry(tree / "usr/applications/nameless.desktop", "Type=Application\n");
    testing::write_file(tree / "usr/applications/notes.txt", "Type=Application\nName=Notes\n");
    platform::DesktopIconPaths paths;
    // The order matters: both folders hold editor.desktop at the same place below applications,
    // and the folder named first wins. Swapped, the list would show System Editor.
    paths.data_dirs = {tree / "home", tree / "usr"};
    auto apps = platform::make_desktop_entry_apps(std::make_shared<platform::FixedDesktopIconLocations>(paths));
    const std::vector<platform::InstalledApp> expected = {
        {"My Editor", (tree / "home/applications/editor.desktop").string()},
        {"Tool", (tree / "usr/applications/org/example/Tool.desktop").string()}};
    EXPECT_EQ(apps->list(), expected);
}

TEST(FilePicker, DialogsByKind) {
    // Each kind with the dialog it must open: whether a folder is picked, the title, then the
    // filter's name and extensions. Kinds match exactly, so "Folder" and the empty kind both fall
    // back to the plain file dialog.
    const std::pair<std::string, platform::PickDialog> cases[] = {
        {"folder", {true, "Pick a folder", std::nullopt, {}}},
        {"Folder", {false, "Pick a file", std::nullopt, {}}},
        {"program", {false, "Pick a program", std::nullopt, {}}},
        {"profile", {false, "Pick a Stream Deck profile", "Stream Deck profiles", {"streamDeckProfile"}}},
        {"sound", {false, "Pick a sound", "Sounds", {"mp3", "wav", "flac", "ogg"}}},
        {"icon", {false, "Pick a picture for the key", "Pictures", {"png", "jpg", "jpeg", "gif", "svg"}}},
        {"", {false, "Pick a file", std::nullopt, {}}},
    };
    World w;
    auto picker = std::make_shared<platform::FakeFilePicker>();
    w.ctx.picker = picker;
    for (const auto& [kind, dialog] : cases) {
        // Nothing is queued in the fake, which counts as a cancel and is answered with null, not
        // an error. The dialog is recorded all the same, so the last one shown belongs to this
        // call.
        EXPECT_EQ(w.answer("pick", R"({"kind":")" + kind + R"("})"), "null") << kind;  // cancelled
        EXPECT_EQ(picker->shown().back(), dialog) << kind;
    }
}

TEST(FilePicker, AnswersAndPictureCopies) {
    World w;
    auto picker = std::make_shared<platform::FakeFilePicker>();
    w.ctx.picker = picker;
    std::vector<fs::path> stored;
    // Stands in for the copier. It records the picture before it can fail, and returning nothing
    // is how it reports a failed copy.
    w.ctx.store_key_picture = [&](const fs::path& picture, const fs::path& data) -> std::optional<std::string> {
        EXPECT_EQ(data, w.data());
        stored.push_back(picture);
        if (picture.filename() == "unreadable.png") return std::nullopt;
        return "icons/" + picture.stem().string() + "-copy.png";
    };
    // Queued results are used up in order, one per pick, so the calls below must keep this order;
    // the fifth finds the queue empty. The byte 0xFF is never valid UTF-8.
    picker->queue(std::optional<fs::path>("/home/me/song \xff.mp3"));
    picker->queue(std::optional<fs::path>("/home/me/cat.png"));
    picker->queue(std::optional<fs::path>("/home/me/unreadable.png"));
    picker->queue(tl::unexpected(std::string("There's no display to show the file dialog on")));
    // A sound is answered with its own path, uncopied. The bad byte becomes U+FFFD (EF BF BD),
    // which keeps the JSON answer valid UTF-8.
    EXPECT_EQ(w.answer("pick", R"({"kind":"sound"})"), "\"/home/me/song \xEF\xBF\xBD.mp3\"");
    EXPECT_EQ(w.answer("pick", R"({"kind":"icon"})"), R"("icons/cat-copy.png")");
    EXPECT_EQ(w.answer("pick", R"({"kind":"icon"})"), "error: Couldn't copy that picture");
    // The dialog's own error reaches the editor unchanged.
    EXPECT_EQ(w.answer("pick", R"({"kind":"icon"})"), "error: There's no display to show the file dialog on");
    EXPECT_EQ(w.answer("pick", R"({"kind":"icon"})"), "null");  // cancelled: nothing copied
    // Just the two icon picks that gave a path reached the copier; the sound, the failed dialog
    // and the cancel did not.
    EXPECT_EQ(stored, (std::vector<fs::path>{"/home/me/cat.png", "/home/me/unreadable.png"}));
}

}  // namespace
}  // namespace corvanel::commands
