// Open, reveal, preview and the file manager's folders on a private session bus, with stand-in
// services and a recording default application.
#include <sys/stat.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testutil/result.h"
#include "app/actions/file_actions.h"
#include "app/actions/finder.h"
#include "util/lang.h"
#include "app/actions_support.h"
#include "store/store.h"

using namespace zelvo;
using test::Child;
using test::eventually;
using test::log_lines;

namespace {

// One temporary world for the whole binary: GLib reads the XDG folders and the bus address once.
struct World : ::testing::Environment {
    // Created in SetUp and deleted in TearDown once the bus has stopped, since the settings, the
    // recorder and its log all live in it.
    test::TempDir* dir = nullptr;
    Child bus;
    std::string opened_log;  // the recording default application appends one line per path

    void SetUp() override {
        dir = new test::TempDir();
        std::string d = dir->path;
        opened_log = d + "/opened.log";
        // The quoted "$@" keeps a path with spaces as one argument, and so as one line of the log.
        test::write_file(d + "/bin/recorder", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                                                  opened_log + "; done\n");
        // The desktop entry runs the script directly, so it needs the execute bit.
        chmod((d + "/bin/recorder").c_str(), 0755);
        // %f stands for a single file, and the two MIME types let the same recorder take text
        // files and folders.
        test::write_file(d + "/data/applications/zelvo-test-recorder.desktop",
                         "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + d +
                             "/bin/recorder %f\nMimeType=text/plain;inode/directory;\n");
        test::write_file(d + "/config/mimeapps.list",
                         "[Default Applications]\ntext/plain=zelvo-test-recorder.desktop\n"
                         "inode/directory=zelvo-test-recorder.desktop\n");
        setenv("HOME", (d + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (d + "/cache").c_str(), 1);
        // The MIME database stays visible; applications and services come from our folder first.
        setenv("XDG_DATA_DIRS", (d + "/data:/usr/share").c_str(), 1);
        // With no desktop named, GLib looks for no desktop-specific mimeapps.list, so the defaults
        // written above decide.
        unsetenv("XDG_CURRENT_DESKTOP");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // --nofork keeps the daemon as our own child, so that stop() reaches it; --print-address=1
        // sends the address to standard output, where read_line picks it up.
        bus = Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        std::string address = bus.read_line();
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        bus.stop();
        delete dir;
    }
};

// GoogleTest owns the environment and deletes it; this pointer just gives the tests access to
// opened_log. SetUp runs before the first test.
World* world = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

// Every test gets a fresh folder and fresh service logs, while the bus and the recorder's log are
// shared through world and have to be reset between tests.
struct DBusTest : ::testing::Test {
    test::TempDir tmp;
    std::string fm_log = tmp / "fm.log";
    std::string preview_log = tmp / "preview.log";
    std::vector<Child> services;

    void SetUp() override {
        // The log is shared by the whole binary; without this, wait_opened would count paths from
        // earlier tests.
        unlink(world->opened_log.c_str());
        // A global that some tests switch, so each test starts from German.
        lang::EN = false;
    }
    void TearDown() override {
        services.clear();
        // The next test must not see this test's services.
        EXPECT_TRUE(eventually([] {
            return !test::name_has_owner("org.freedesktop.FileManager1") && !test::name_has_owner("org.gnome.NautilusPreviewer");
        }));
    }
    // Takes args by value because the program's path goes in front. Waiting for "ready" keeps a
    // test from calling a service that is not up yet.
    void start_services(std::vector<std::string> args) {
        args.insert(args.begin(), ZELVO_FAKE_SERVICES);
        services.push_back(Child::start(args));
        ASSERT_EQ(services.back().read_line(), "ready");
    }
    std::vector<std::string> opened() { return log_lines(world->opened_log); }
    // Waits for the recording application to have logged n paths.
    std::vector<std::string> wait_opened(size_t n) {
        // The application runs in a process of its own, so its lines arrive some time after the
        // action returns. The log is read again afterwards: after a timeout the list is simply
        // shorter, and the caller's comparison fails.
        eventually([&] { return opened().size() >= n; });
        return opened();
    }
};

TEST_F(DBusTest, RelativePathsAreRefusedAndNothingStarts) {
    start_services({"--fm", fm_log, "--previewer", preview_log});
    // The explicit length 4 keeps the NUL inside the last string; built from a plain literal it
    // would be "/a", an absolute path.
    const std::string refused[] = {"", "x.txt", "-x", "./a", "~/a", "sub/dir", std::string("/a\0b", 4)};
    for (bool en : {false, true}) {
        lang::EN = en;
        for (const auto& p : refused) {
            for (auto action : {app::open_path, app::reveal_path, app::quicklook}) {
                std::string err = test::error_of(action(p));
                // rfind with position 0 matches at the start alone, so this checks the prefix in
                // the current language and leaves the rest of the message open.
                EXPECT_EQ(err.rfind(en ? "Not an absolute path: " : "Kein absoluter Pfad: ", 0), 0u) << p << ": " << err;
            }
        }
    }
    // A real open afterwards is the only thing any program ever saw.
    std::string file = tmp / "ok.txt";
    test::write_file(file, "x");
    EXPECT_TRUE(test::ok(app::open_path(file)));
    // The list must hold exactly this file: 2 languages, 7 paths and 3 actions make 42 refused
    // calls, and a launch from one of them would add a line.
    EXPECT_EQ(wait_opened(1), std::vector<std::string>{file});
    EXPECT_TRUE(log_lines(fm_log).empty());
    EXPECT_TRUE(log_lines(preview_log).empty());
}

TEST_F(DBusTest, OpenLaunchesTheDefaultApplication) {
    // Space, umlaut and "-n" in one name: splitting it or reading part of it as an option would
    // change the logged line.
    std::string file = tmp / "Grüße -n.txt";
    std::string folder = tmp / "Ordner";
    test::write_file(file, "hello");
    test::make_dir(folder);
    EXPECT_TRUE(test::ok(app::open_path(file)));
    // Waiting here before the second open fixes the order of the two lines, as the launches are
    // separate processes.
    EXPECT_EQ(wait_opened(1), std::vector<std::string>{file});
    EXPECT_TRUE(test::ok(app::open_path(folder)));
    EXPECT_EQ(wait_opened(2), (std::vector<std::string>{file, folder}));
    // A missing path is refused before anything starts, in the page's language, by every action.
    start_services({"--fm", fm_log, "--previewer", preview_log});
    for (bool en : {false, true}) {
        lang::EN = en;
        // missing_text() is evaluated after the language switch, so the expected text follows it.
        // Both services are running, so a request sent by mistake would show in their logs.
        for (auto action : {app::open_path, app::reveal_path, app::quicklook})
            EXPECT_EQ(test::error_of(action(tmp / "missing.txt")), app::missing_text());
    }
    lang::EN = false;
    EXPECT_EQ(opened().size(), 2u);
    EXPECT_TRUE(log_lines(fm_log).empty());
    EXPECT_TRUE(log_lines(preview_log).empty());
}

TEST_F(DBusTest, RevealAsksTheFileManagerWithAFileUri) {
    start_services({"--fm", fm_log});
    std::string file = tmp / "Ordner mit Ä/bild 1#.jpg";
    test::write_file(file, "x");
    EXPECT_TRUE(test::ok(app::reveal_path(file)));
    // Spaces, non-ASCII and "#" are escaped, so the file manager gets the very path back.
    EXPECT_EQ(log_lines(fm_log),
              std::vector<std::string>{"ShowItems file://" + tmp.path + "/Ordner%20mit%20%C3%84/bild%201%23.jpg"});
    // The file manager answered, so the fallback of opening the containing folder must not have
    // run as well.
    EXPECT_TRUE(opened().empty());
}

TEST_F(DBusTest, RevealWithoutFileManagerOpensTheContainingFolder) {
    std::string file = tmp / "sub/a.txt";
    test::write_file(file, "x");
    // No service was started, so nobody owns the file manager's bus name and the default
    // application for folders is used.
    EXPECT_TRUE(test::ok(app::reveal_path(file)));
    EXPECT_EQ(wait_opened(1), std::vector<std::string>{tmp / "sub"});
    // The trailing slash does not change what is revealed: "sub/" is the folder sub, so its parent
    // opens, not sub itself.
    EXPECT_TRUE(test::ok(app::reveal_path(tmp / "sub/")));
    EXPECT_EQ(wait_opened(2), (std::vector<std::string>{tmp / "sub", tmp.path}));
}

TEST_F(DBusTest, QuicklookUsesThePreviewerEveryTime) {
    std::string file = tmp / "a b.txt";
    test::write_file(file, "x");
    std::string uri = "file://" + tmp.path + "/a%20b.txt";
    // An older previewer has only the first interface; a newer one is asked through the second.
    for (const char* flag : {"--previewer", "--previewer2"}) {
        // A fresh log per round, so that the two lines expected below come from this previewer.
        unlink(preview_log.c_str());
        start_services({flag, preview_log});
        EXPECT_TRUE(test::ok(app::quicklook(file)));
        // A repeated call must send the same request again, so both lines are equal, including the
        // closing "keep".
        EXPECT_TRUE(test::ok(app::quicklook(file)));
        std::string line = std::string(flag == std::string("--previewer") ? "ShowFile " : "ShowFile2 ") + uri + " keep";
        EXPECT_EQ(log_lines(preview_log), (std::vector<std::string>{line, line})) << flag;
        // Both rounds use the same bus name, so the first previewer has to be gone before the next
        // one starts.
        services.clear();
        EXPECT_TRUE(eventually([] { return !test::name_has_owner("org.gnome.NautilusPreviewer"); }));
    }
    EXPECT_TRUE(opened().empty());
}

TEST_F(DBusTest, QuicklookWithoutPreviewerOpensTheFile) {
    std::string file = tmp / "a.txt";
    test::write_file(file, "x");
    EXPECT_TRUE(test::ok(app::quicklook(file)));
    EXPECT_EQ(wait_opened(1), std::vector<std::string>{file});
}

TEST_F(DBusTest, FinderSelectionReadsTheOpenWindows) {
    test::make_dir(tmp / "a");
    test::make_dir(tmp / "b c");
    test::write_file(tmp / "a/f.txt", "x");
    std::string u = "file://" + tmp.path;
    // Window 1 shows folder a and a file inside it, which together give a once. In window 2 the
    // trash and sftp entries drop out, "b%20c/" becomes "b c", and the file in gone yields its
    // parent, although that folder was not created.
    start_services({"--fm", fm_log, "--window", "/w/1=" + u + "/a," + u + "/a/f.txt", "--window",
                    "/w/2=trash:///," + u + "/b%20c/,sftp://host/x," + u + "/gone/x.txt"});
    app::FolderList sel = app::finder_selection();
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(*sel, (std::vector<std::string>{tmp / "a", tmp / "b c", tmp / "gone"}));
}

TEST_F(DBusTest, FinderSelectionWithoutFileManagerIsEmpty) {
    app::FolderList sel = app::finder_selection();
    // No file manager counts as an empty selection, not as a failed query, which would have no
    // value.
    ASSERT_TRUE(sel.has_value());
    EXPECT_TRUE(sel->empty());
}

TEST_F(DBusTest, FinderHotkeyMakesTheOpenFolderTheScope) {
    test::make_dir(tmp / "a");
    start_services({"--fm", fm_log, "--window", "/w/1=file://" + tmp.path + "/a"});
    auto store = store::Store::create();
    std::vector<std::string> events;
    int shown = 0;
    Shell shell;
    // Name and payload are joined into one string, so a single comparison covers order and
    // content.
    shell.emit = [&](const std::string& e, const nlohmann::json& p) { events.push_back(e + " " + p.dump()); };
    shell.show = [&] { ++shown; };
    app::finder_search(*store, shell);
    // Building the expected payload through json gives it the same escaping as the recorded dump.
    nlohmann::json dirs = std::vector<std::string>{tmp / "a"};
    // The scope must arrive before the focus event, whose payload is null.
    EXPECT_EQ(events, (std::vector<std::string>{"set-scope " + dirs.dump(), "focus-search null"}));
    EXPECT_EQ(shown, 1);
    // The folder is also held in the store until taken, independent of the event.
    EXPECT_EQ(app::take_pending_scope(*store), std::vector<std::string>{tmp / "a"});
}

TEST_F(DBusTest, FinderHotkeyWithNoWindowOnlyShows) {
    auto store = store::Store::create();
    std::vector<std::string> events;
    int shown = 0;
    Shell shell;
    shell.emit = [&](const std::string& e, const nlohmann::json&) { events.push_back(e); };
    shell.show = [&] { ++shown; };
    app::finder_search(*store, shell);
    // Without a file manager there is no folder, so no set-scope is sent and nothing is left
    // pending, yet the window still appears.
    EXPECT_EQ(events, std::vector<std::string>{"focus-search"});
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(app::take_pending_scope(*store).empty());
}

}  // namespace
