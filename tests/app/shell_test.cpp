// The command table (every command with good arguments, a missing key, a wrong type; unknown
// names), the shortcut parser and its keybinder form, shortcut registration and presses, and the
// window toggle, against a real store on temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/actions_support.h"
#include "app/desktop_search.h"
#include "app/dispatch.h"
#include "app/hotkeys.h"
#include "app/integration.h"
#include "util/lang.h"
#include "app/shortcut.h"
#include "app/window.h"
#include "store/config.h"
#include "store/store.h"
#include "testutil/result.h"
#include "testutil/temp_dir.h"

using namespace zelvo;
using nlohmann::json;
using test::TempDir;

namespace {

// A Shell that writes down what was asked of it.
struct Recorder {
    // Guards calls, because the file-manager shortcut records from a thread of its own while the
    // test polls take().
    std::mutex mu;
    std::vector<std::string> calls;
    // Plain flags outside the lock: the tests set them from their own thread before a press, and
    // the Shell callbacks read their value at the moment of the call.
    bool visible = true, focused = true;
    // The callbacks capture this, so the Recorder must outlive any copy of the returned Shell. An
    // emit is stored as one string with its payload dumped as JSON, so an event without data reads
    // "emit focus-search null".
    Shell shell() {
        Shell s;
        s.emit = [this](const std::string& e, const json& p) { add("emit " + e + " " + p.dump()); };
        s.show = [this] { add("show"); };
        s.hide = [this] { add("hide"); };
        s.focus = [this] { add("focus"); };
        s.visible = [this] { return visible; };
        s.focused = [this] { return focused; };
        return s;
    }
    void add(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
    }
    // Hands over the list and leaves it empty in one locked step, so an assertion sees just the
    // calls made since the previous take().
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return std::exchange(calls, {});
    }
};

// A private home, config, cache and data folder, and no reachable session bus.
struct Env {
    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the folder also outlives the environment overrides that point into it.
    TempDir t;
    test::ScopedEnv home{"HOME", t / "home"};
    test::ScopedEnv cfg{"XDG_CONFIG_HOME", t / "cfg"};
    test::ScopedEnv cache{"XDG_CACHE_HOME", t / "cache"};
    test::ScopedEnv data{"XDG_DATA_HOME", t / "data"};
    // The / binds tighter than the +, so this is "unix:path=" followed by the path of no-bus in
    // the temporary folder. No test creates that socket, which keeps the tests away from the
    // session bus of the person running them.
    test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + t / "no-bus"};
    // Runs after the overrides above are in place. A test has to create its Env before its store,
    // or the store would be opened with the real home and config folders.
    Env() {
        test::write_file(t / "home/docs/logo.txt", "hello logo");
        test::write_file(t / "home/docs/other.txt", "x");
    }
};

// One row of the command table. For a command with two arguments, wrong keeps the other argument
// valid, so the error can only be about key: set_root_enabled gets path 5 beside a proper enabled.
struct Case {
    std::string cmd;
    json good;               // arguments that must pass the bridge
    std::string key;         // "" when the command takes no argument
    json wrong;              // arguments with a wrong type for `key`
};

// Sends the good arguments, then an empty object, then the wrong type, and finally compares the
// names in the rows with the names the table reports.
TEST(Dispatch, EveryCommandGoodArgsMissingKeyWrongType) {
    Env env;
    Recorder rec;
    app::Ctx ctx;
    ctx.store = store::Store::create();
    ctx.shell = rec.shell();
    ctx.pick_folder = [](const std::string& title) -> std::optional<std::string> { return "/picked/" + title; };
    const std::string root = env.t / "home";
    const std::string file = env.t / "home/docs/logo.txt";

    // The rows share one store and run in order. add_root stands first so that search, rescan and
    // set_root_enabled have a root to work on. "relative" gets open_path past the argument check
    // and is then refused by the command itself, so no program is started.
    const Case cases[] = {
        {"add_root", {{"path", root}}, "path", {{"path", 7}}},
        {"search", {{"req", {{"query", "logo"}}}}, "req", {{"req", 42}}},
        {"status", json::object(), "", {}},
        {"rescan", {{"path", nullptr}}, "path", {{"path", true}}},
        {"set_root_enabled", {{"path", root}, {"enabled", true}}, "path", {{"path", 5}, {"enabled", true}}},
        {"hotkey", json::object(), "", {}},
        {"hide_app", json::object(), "", {}},
        {"open_path", {{"path", "relative"}}, "path", {{"path", json::array()}}},
        {"reveal_path", {{"path", "relative"}}, "path", {{"path", nullptr}}},
        {"quicklook", {{"path", "relative"}}, "path", {{"path", 1.5}}},
        {"copy_text", {{"text", "abc"}}, "text", {{"text", json::object()}}},
        {"file_info", {{"path", env.t / "missing"}}, "path", {{"path", false}}},
        {"read_text", {{"path", file}}, "path", {{"path", 3}}},
        {"finder_selection", json::object(), "", {}},
        {"take_pending_scope", json::object(), "", {}},
        {"install_finder_action", json::object(), "", {}},
        {"finder_action_installed", json::object(), "", {}},
        {"set_language", {{"lang", "de"}}, "lang", {{"lang", 1}}},
        {"pick_folder", {{"title", "Ort"}}, "title", {{"title", 5}}},
        {"home_dir", json::object(), "", {}},
        {"config_path", json::object(), "", {}},
        {"remove_root", {{"path", env.t / "not-a-root"}}, "path", {{"path", 0}}},
        {"shortcut_state", json::object(), "", {}},
        {"install_shortcut", {{"hotkey", "Ctrl+Alt+Space"}, {"release", false}}, "hotkey", {{"hotkey", 1}}},
        {"set_hotkey", {{"hotkey", "Ctrl+Alt+K"}}, "hotkey", {{"hotkey", 1}}},
        {"restore_gnome_binding", json::object(), "", {}},
        {"autostart", json::object(), "", {}},
        {"set_autostart", {{"enabled", false}}, "enabled", {{"enabled", "no"}}},
        {"file_managers", json::object(), "", {}},
        {"remove_finder_action", json::object(), "", {}},
        {"desktop_search", json::object(), "", {}},
        {"set_desktop_search", {{"enabled", true}}, "enabled", {{"enabled", "no"}}},
        {"set_search_prefs", {{"hiddenRoots", json::array({root})}, {"ignoreAccents", false}}, "hiddenRoots",
         {{"hiddenRoots", json::array({1})}, {"ignoreAccents", false}}},
        // A line that is none: refused before any server is asked.
        {"add_server", {{"line", "zelvo-remote:damaged"}}, "line", {{"line", 3}}},
    };
    // Collects the row names for the comparison at the end, which makes a command without a row
    // fail the test.
    std::vector<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        covered.push_back(c.cmd);
        app::Reply r = app::dispatch(ctx, c.cmd, c.good);
        // Good arguments always pass the bridge; a few core calls may still fail on their own.
        if (!r.ok) {
            // Errors of the argument check begin with "command `", while a command's own failure
            // reads differently, such as "Kein absoluter Pfad: relative". The prefix is what tells
            // the two apart.
            EXPECT_FALSE(r.error.starts_with("command `")) << r.error;
        }
        if (c.cmd == "add_root") ctx.store->run_scan(root);  // scanned now instead of on the queue
        // A command without arguments has none to leave out or get wrong. pick_folder skips these
        // two checks as well, so the last two columns of its row are not read.
        if (c.key.empty() || c.cmd == "pick_folder") continue;
        r = app::dispatch(ctx, c.cmd, json::object());
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error, app::missing_key_text(c.cmd, c.key));
        r = app::dispatch(ctx, c.cmd, c.wrong);
        ASSERT_FALSE(r.ok);
        EXPECT_TRUE(r.error.starts_with("command `" + c.cmd + "`: key `" + c.key + "`: ")) << r.error;
    }
    // The second argument of a two-argument command.
    EXPECT_EQ(app::dispatch(ctx, "set_root_enabled", {{"path", root}}).error,
              app::missing_key_text("set_root_enabled", "enabled"));
    // Here path is valid and enabled is not, so the message must name the second key, along with
    // the expected type and the type found.
    EXPECT_TRUE(app::dispatch(ctx, "set_root_enabled", {{"path", root}, {"enabled", "yes"}})
                    .error.starts_with("command `set_root_enabled`: key `enabled`: expected a boolean, found string"));
    // Both lists are sorted, since the order of the table is not under test. Comparing whole
    // vectors catches a command without a row, a row without a command and a name listed twice.
    std::vector<std::string> names = app::command_names();
    std::sort(names.begin(), names.end());
    std::sort(covered.begin(), covered.end());
    EXPECT_EQ(names, covered);
}

TEST(Dispatch, ResultsOfTheCoreCalls) {
    Env env;
    Recorder rec;
    app::Ctx ctx;
    ctx.store = store::Store::create();
    ctx.shell = rec.shell();
    const std::string root = env.t / "home";
    // Runs a command that must succeed and returns its parsed result; a command without a result
    // gives JSON null. EXPECT is used because a fatal gtest assertion cannot stand in a lambda
    // that returns a value. Parsing sorts object keys, so the key order check below reads the raw
    // text instead.
    auto ok = [&](const std::string& cmd, json args) {
        app::Reply r = app::dispatch(ctx, cmd, args);
        EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
        return json::parse(r.json_text());
    };

    // Added with a trailing slash, yet the hit path and the status below show it without one: the
    // root is stored in one normal form.
    EXPECT_EQ(ok("add_root", {{"path", root + "/"}}), nullptr);
    ctx.store->run_scan(root);
    json res = ok("search", {{"req", {{"query", "logo"}}}});
    ASSERT_EQ(res["hits"].size(), 1u);
    EXPECT_EQ(res["hits"][0]["path"], root + "/docs/logo.txt");
    // The response keeps its documented key order.
    EXPECT_TRUE(app::dispatch(ctx, "search", {{"req", {{"query", "logo"}}}}).json_text().starts_with("{\"hits\":"));

    json st = ok("status", json::object());
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["path"], root);
    // The window shortcut comes first and the file-manager shortcut second. Nothing has been
    // configured in this private folder, so these are the defaults.
    EXPECT_EQ(ok("hotkey", json::object()), json::array({"Alt+Space", "Alt+Shift+Space"}));
    EXPECT_EQ(ok("set_root_enabled", {{"path", root}, {"enabled", false}}), nullptr);
    EXPECT_EQ(ok("status", json::object())[0]["enabled"], false);

    // A missing file is an ordinary answer with exists false and zeros, not an error.
    EXPECT_EQ(ok("file_info", {{"path", env.t / "missing"}}),
              json::parse(R"({"exists":false,"created":0,"modified":0,"size":0,"isDir":false})"));
    EXPECT_EQ(ok("home_dir", json::object()), root);
    EXPECT_EQ(ok("take_pending_scope", json::object()), json::array());
    // No clipboard in this context (the browser face): an error, so the page copies itself.
    app::Reply copy = app::dispatch(ctx, "copy_text", {{"text", "x"}});
    EXPECT_FALSE(copy.ok);
    EXPECT_EQ(copy.error, app::no_clipboard_text());
    EXPECT_EQ(ok("config_path", json::object()), env.t / "cfg/zelvo/config.json");

    app::Reply open = app::dispatch(ctx, "open_path", {{"path", "relative"}});
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.error, "Kein absoluter Pfad: relative");

    EXPECT_EQ(ok("finder_action_installed", json::object()), false);
    EXPECT_EQ(ok("install_finder_action", json::object()), nullptr);
    EXPECT_EQ(ok("finder_action_installed", json::object()), true);

    // Only the exact code "en" switches to English; "EN", "de-DE" and the empty string all give
    // German. The flag is shared by the whole process, so the list ends with "de" to leave German
    // on for the message texts checked further down.
    for (auto [code, en] : {std::pair{"en", true}, {"EN", false}, {"de-DE", false}, {"", false}, {"en", true}, {"de", false}}) {
        ok("set_language", {{"lang", code}});
        EXPECT_EQ(lang::EN.load(), en) << code;
    }

    EXPECT_EQ(ok("hide_app", json::object()), nullptr);
    EXPECT_EQ(rec.take(), std::vector<std::string>{"hide"});

    // The page's folder picker: the face's dialog, or "nicht verfügbar" in the browser face.
    app::Reply pick = app::dispatch(ctx, "pick_folder", {{"title", "Ort"}});
    EXPECT_FALSE(pick.ok);
    EXPECT_EQ(pick.error, "nicht verfügbar");
    // A cancelled dialog returns nullopt, which reaches the page as a successful null. The page
    // can thus tell it from a picker that is not available, which is an error.
    ctx.pick_folder = [](const std::string& title) -> std::optional<std::string> {
        if (title == "cancel") return std::nullopt;
        return "/picked/" + title;
    };
    EXPECT_EQ(ok("pick_folder", {{"title", "Ort"}}), "/picked/Ort");
    EXPECT_EQ(ok("pick_folder", {{"title", "cancel"}}), nullptr);

    EXPECT_EQ(ok("remove_root", {{"path", root}}), nullptr);
    EXPECT_EQ(ok("status", json::object()), json::array());
}

TEST(Dispatch, UnknownNamesAndMissingStore) {
    Env env;
    app::Ctx ctx;  // no store
    // Names must match exactly: a capital letter or a trailing space already makes a command
    // unknown, and the error repeats the name as it was sent.
    for (std::string name : {"nope", "Search", "search ", ""}) {
        app::Reply r = app::dispatch(ctx, name, json::object());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, app::unknown_command_text(name));
    }
    app::Reply r = app::dispatch(ctx, "status", json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("state"), std::string::npos);
    // The missing key is reported before anything else, even with no store.
    EXPECT_TRUE(app::dispatch(ctx, "home_dir", nullptr).ok);
    // Null arguments count as an empty object: home_dir above accepts them, and a command that
    // needs a key reports the missing key, not a wrong type.
    EXPECT_EQ(app::dispatch(ctx, "file_info", nullptr).error, app::missing_key_text("file_info", "path"));
}

// ---------------------------------------------------------------- shortcuts

TEST(Shortcut, ParsesEveryModifierAndKeyNameIntoKeybinderText) {
    // The output lists modifiers in the fixed order Control, Alt, Shift, Super, whatever the input
    // order, and a repeated one counts once: "Shift+Alt+Alt+Z" becomes "<Alt><Shift>z".
    struct C { const char* text; const char* keybinder; };  // nullptr: invalid
    // A valid text has any modifiers first and exactly one key last. Case and blanks around the
    // parts do not matter. An empty part is an error, so "Alt++Space" fails, and so does a key
    // before a modifier, as in "Space+Alt".
    const C cases[] = {
        {"Alt+Space", "<Alt>space"}, {"Option+Space", "<Alt>space"}, {"alt + shift + space", "<Alt><Shift>space"},
        {"Ctrl+A", "<Control>a"}, {"Control+a", "<Control>a"}, {"Shift+Alt+Alt+Z", "<Alt><Shift>z"},
        {"Cmd+K", "<Super>k"}, {"Command+K", "<Super>k"}, {"Super+K", "<Super>k"}, {"CmdOrCtrl+K", "<Super>k"},
        {"CmdOrControl+K", "<Super>k"}, {"CommandOrCtrl+K", "<Super>k"}, {"CommandOrControl+Shift+K", "<Shift><Super>k"},
        {"Ctrl+Alt+Shift+Cmd+F5", "<Control><Alt><Shift><Super>F5"},
        {"A", "a"}, {"z", "z"}, {"0", "0"}, {"9", "9"}, {"KeyA", "a"}, {"keyq", "q"}, {"Digit0", "0"}, {"Digit7", "7"},
        {"F1", "F1"}, {"f12", "F12"}, {"F24", "F24"}, {"Alt+'", "<Alt>apostrophe"}, {"Alt+,", "<Alt>comma"},
        {"Alt+-", "<Alt>minus"}, {"Alt+.", "<Alt>period"}, {"Alt+/", "<Alt>slash"}, {"Alt+;", "<Alt>semicolon"},
        {"Alt+=", "<Alt>equal"}, {"Alt+[", "<Alt>bracketleft"}, {"Alt+\\", "<Alt>backslash"},
        {"Alt+]", "<Alt>bracketright"}, {"Alt+`", "<Alt>grave"},
        {"Enter", "Return"}, {"Tab", "Tab"}, {"Escape", "Escape"}, {"Esc", "Escape"}, {"Backspace", "BackSpace"},
        {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "Page_Up"},
        {"PageDown", "Page_Down"}, {"Up", "Up"}, {"Down", "Down"}, {"Left", "Left"}, {"Right", "Right"},
        {"ArrowUp", "Up"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"},
        {"Comma", "comma"}, {"Period", "period"}, {"Slash", "slash"}, {"Semicolon", "semicolon"},
        {"Quote", "apostrophe"}, {"Backquote", "grave"}, {"Backslash", "backslash"}, {"Minus", "minus"},
        {"Equal", "equal"}, {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
        {"CapsLock", "Caps_Lock"}, {"NumLock", "Num_Lock"}, {"ScrollLock", "Scroll_Lock"}, {"Pause", "Pause"},
        {"PauseBreak", "Pause"}, {"PrintScreen", "Print"}, {"Num0", "KP_0"}, {"Num9", "KP_9"},
        {"Numpad0", "KP_0"}, {"Numpad5", "KP_5"}, {"NumAdd", "KP_Add"}, {"NumPlus", "KP_Add"},
        {"NumpadAdd", "KP_Add"}, {"NumpadPlus", "KP_Add"}, {"NumDecimal", "KP_Decimal"},
        {"NumpadDecimal", "KP_Decimal"}, {"NumDivide", "KP_Divide"}, {"NumpadDivide", "KP_Divide"},
        {"NumMultiply", "KP_Multiply"}, {"NumpadMultiply", "KP_Multiply"}, {"NumSubtract", "KP_Subtract"},
        {"NumpadSubtract", "KP_Subtract"}, {"NumEnter", "KP_Enter"}, {"NumpadEnter", "KP_Enter"},
        {"NumEqual", "KP_Equal"}, {"NumpadEqual", "KP_Equal"}, {"VolumeUp", "XF86AudioRaiseVolume"},
        {"VolumeDown", "XF86AudioLowerVolume"}, {"VolumeMute", "XF86AudioMute"},
        {"AudioVolumeUp", "XF86AudioRaiseVolume"}, {"AudioVolumeMute", "XF86AudioMute"},
        {"MediaPlay", "XF86AudioPlay"}, {"MediaPause", "XF86AudioPause"}, {"MediaPlayPause", "XF86AudioPlay"},
        {"MediaStop", "XF86AudioStop"}, {"MediaTrackNext", "XF86AudioNext"}, {"MediaTrackPrev", "XF86AudioPrev"},
        {"  Shift  +  Tab ", "<Shift>Tab"},
        // invalid
        {"", nullptr}, {"Alt", nullptr}, {"Alt+", nullptr}, {"+Space", nullptr}, {"Alt++Space", nullptr},
        {"Space+Alt", nullptr}, {"Alt+Space+X", nullptr}, {"Alt+Shift", nullptr}, {"Alt+Foo", nullptr},
        {"F0", nullptr}, {"F25", nullptr}, {"F01", nullptr}, {"Num10", nullptr}, {"KeyAA", nullptr},
        {"Digit", nullptr}, {"Hyper+A", nullptr}, {"Alt+ä", nullptr}, {"Alt+!", nullptr}, {"AudioVolumeDown", nullptr},
    };
    for (const C& c : cases) {
        auto s = app::parse_shortcut(c.text);
        if (!c.keybinder) {
            EXPECT_FALSE(s) << c.text;
            continue;
        }
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(app::to_keybinder(*s), c.keybinder) << c.text;
    }
    // Equal modifier sets and keys are equal shortcuts, whatever the spelling.
    EXPECT_EQ(app::parse_shortcut("Option+Shift+KeyK"), app::parse_shortcut("shift+alt+k"));
    EXPECT_NE(app::parse_shortcut("Alt+K"), app::parse_shortcut("Alt+Shift+K"));
}

// What GNOME's overview and KRunner get, through the commands the page and the settings send.
TEST(DesktopSearch, HitsFollowThePagesPreferencesAndTheSetting) {
    Env env;
    // The second root lies outside the home folder, so it can be hidden on its own and its folder
    // cannot be shortened to a path under "~".
    const std::string home = env.t / "home", other = env.t / "archiv";
    test::write_file(other + "/logo-archiv.txt", "x");
    // The dot ends the hex escape. A hex digit straight after \xff would be read as part of the
    // same escape.
    test::write_file(home + "/docs/logo-\xff.txt", "not UTF-8");
    app::Ctx ctx;
    ctx.store = store::Store::create();
    ctx.store->add_root(home);
    ctx.store->add_root(other);
    ctx.store->run_scan(home);
    ctx.store->run_scan(other);
    app::DesktopSearch ds;
    ds.store = ctx.store;
    // Shared with the context, not a snapshot: the set_search_prefs calls below go through ctx,
    // and hits() sees their effect without ds being set up again.
    ds.prefs = ctx.page_prefs;
    auto hits = [&](std::vector<std::string> terms) { return app::desktop_hits(ds, ds.gnome, terms); };
    using V = std::vector<std::string>;

    EXPECT_EQ(hits({"logo"}), V{}) << "nothing before the page has told its hidden places";
    ASSERT_TRUE(app::dispatch(ctx, "set_search_prefs", {{"hiddenRoots", json::array()}, {"ignoreAccents", false}}).ok);
    // Sorted before comparing, because the ranking between these two files is not what is tested.
    V all = hits({"logo"});
    std::sort(all.begin(), all.end());
    // The name that is not UTF-8 cannot travel as a D-Bus string: it is passed over.
    EXPECT_EQ(all, (V{other + "/logo-archiv.txt", home + "/docs/logo.txt"}));
    // A hit has to match all the terms: "logo" alone finds both files, and adding "archiv" leaves
    // one.
    EXPECT_EQ(hits({"logo", "archiv"}), V{other + "/logo-archiv.txt"});
    // Blank terms count as no query and give no hits, not the whole index.
    EXPECT_EQ(hits({" ", ""}), V{});
    ASSERT_TRUE(app::dispatch(ctx, "set_search_prefs", {{"hiddenRoots", json::array({other})}, {"ignoreAccents", false}}).ok);
    EXPECT_EQ(hits({"logo"}), V{home + "/docs/logo.txt"});

    // A search for a folder's name must put the folder itself ahead of what lies inside it.
    ASSERT_EQ(hits({"docs"}).front(), home + "/docs");
    // From what the index said of the hits: no call on the files, which may lie on a silent share.
    auto metas = app::result_metas(ds, {home + "/docs/logo.txt", other + "/logo-archiv.txt", "/gone/Bild.png", home + "/docs"});
    // One entry comes back per path asked for, in the same order, even for "/gone/Bild.png", which
    // is in no index. Its icon can only come from the .png ending.
    ASSERT_EQ(metas.size(), 4u);
    EXPECT_EQ(metas[0].name, "logo.txt");
    // The description is the folder that holds the hit, with the home folder written as "~". For
    // home/docs/logo.txt that is "~/docs", and for the folder home/docs itself, further down, just
    // "~".
    EXPECT_EQ(metas[0].description, "~/docs");
    EXPECT_EQ(metas[1].description, other);  // outside home: the full folder
    EXPECT_EQ(metas[2].generic_icon, "image-x-generic");
    EXPECT_EQ(metas[3].description, "~");
    EXPECT_EQ(metas[3].generic_icon, "folder");

    // Off in the settings: nothing at all.
    EXPECT_EQ(app::dispatch(ctx, "desktop_search", json::object()).json_text(), "true");
    ASSERT_TRUE(app::dispatch(ctx, "set_desktop_search", {{"enabled", false}}).ok);
    EXPECT_EQ(hits({"logo"}), V{});
    EXPECT_TRUE(app::result_metas(ds, {home + "/docs/logo.txt"}).empty());
    // Read back from the configuration, to show that the switch was saved and not merely applied
    // to the running store.
    EXPECT_TRUE(store::load_readonly().desktop_search == false);
}

// The opposite direction to the parser test: a GNOME accelerator becomes settings text. Modifiers
// are put in a fixed order, so "<Shift><Mod1>F5" gives "Alt+Shift+F5". An accelerator without a
// key or with an unclosed bracket gives no text.
TEST(Shortcut, GnomeAcceleratorsInTheSettingsSyntax) {
    const std::pair<const char*, const char*> cases[] = {
        {"<Control><Alt>j", "Ctrl+Alt+J"}, {"<Primary><Super>space", "Ctrl+Super+Space"},
        {"<Shift><Mod1>F5", "Alt+Shift+F5"}, {"<Super>z", "Super+Z"}, {"Print", "Print"},
        {"", nullptr}, {"<Control>", nullptr}, {"<Control", nullptr},
    };
    for (auto [accel, text] : cases) {
        auto got = app::accelerator_text(accel);
        // Both sides fall back to "(none)", so a missing result and an expected nullptr compare as
        // plain strings, and a failure prints readable text.
        EXPECT_EQ(got.value_or("(none)"), text ? text : "(none)") << accel;
    }
}

// Stands in for the service that binds shortcuts. bound[i] and presses[i] belong to the same
// registration, and calling presses[i] plays the key press.
struct FakeBinder {
    std::vector<std::string> bound;
    std::vector<std::function<void()>> presses;
    std::string refuse;  // accelerator the "service" refuses
    app::Binder binder() {
        return [this](const std::string& accel, std::function<void()> fn) -> util::Result<> {
            // Returns before anything is stored, so the indexes count successful registrations
            // only. The message "belegt" has to appear at the end of the line that
            // register_shortcuts reports.
            if (accel == refuse) return util::fail("belegt");
            bound.push_back(accel);
            presses.push_back(std::move(fn));
            return {};
        };
    }
};

TEST(Hotkeys, RegistrationLinesAndPresses) {
    Env env;
    auto st = store::Store::create();
    Recorder rec;
    // Writes both shortcut texts to the stored configuration. register_shortcuts gets just the
    // store, so this has to run before it.
    auto set = [&](std::string w, std::string f) {
        st->edit_config([&](store::Config& c) {
            c.hotkey = std::move(w);
            c.finder_hotkey = std::move(f);
            return true;
        });
    };
    struct C {
        std::string window, finder, refuse;
        std::vector<std::string> bound, lines;
    };
    // The window shortcut is tried first, and a failure of one does not stop the other. Duplicates
    // are found by meaning, not spelling: "alt + space" equals "Alt+Space", while the reported
    // line quotes the text as it was written.
    const C cases[] = {
        {"Alt+Space", "Alt+Shift+Space", "", {"<Alt>space", "<Alt><Shift>space"}, {}},
        {"Alt+Space", "alt + space", "", {"<Alt>space"},
         {"[zelvo] Tastenkürzel alt + space nicht verfügbar: bereits registriert"}},
        {"Alt+Space", "Alt+Nope", "", {"<Alt>space"},
         {"[zelvo] Tastenkürzel Alt+Nope nicht verfügbar: kein gültiges Tastenkürzel"}},
        {"Ctrl+Space", "Alt+Shift+Space", "<Control>space", {"<Alt><Shift>space"},
         {"[zelvo] Tastenkürzel Ctrl+Space nicht verfügbar: belegt"}},
    };
    for (const C& c : cases) {
        set(c.window, c.finder);
        FakeBinder fb;
        fb.refuse = c.refuse;
        EXPECT_EQ(app::register_shortcuts(st, rec.shell(), fb.binder()), c.lines) << c.window << " / " << c.finder;
        EXPECT_EQ(fb.bound, c.bound);
    }

    // The window shortcut toggles: visible and focused → hide; otherwise show, focus, focus-search.
    set("Alt+Space", "Alt+Shift+Space");
    // Both shortcuts bind here, so presses[0] is the window toggle and presses[1] the file-manager
    // search.
    FakeBinder fb;
    app::register_shortcuts(st, rec.shell(), fb.binder());
    rec.take();
    fb.presses[0]();
    EXPECT_EQ(rec.take(), std::vector<std::string>{"hide"});
    rec.focused = false;  // visible behind another window
    fb.presses[0]();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"show", "focus", "emit focus-search null"}));
    rec.visible = false;
    fb.presses[0]();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"show", "focus", "emit focus-search null"}));

    // The file-manager shortcut works on a thread of its own and ends by showing the window.
    fb.presses[1]();
    std::vector<std::string> got;
    // Polls for up to 200 times 25 ms, or 5 seconds, and stops at the first recorded call. Later
    // calls may still be on their way, so only the first one is checked.
    for (int i = 0; i < 200 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        got = rec.take();
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "show");

    // Both texts the same: the one registered shortcut runs the file-manager search.
    set("Alt+Space", "Alt+Space");
    FakeBinder same;
    app::register_shortcuts(st, rec.shell(), same.binder());
    ASSERT_EQ(same.presses.size(), 1u);
    // Visible and focused is the state in which the toggle would record "hide". Without this reset
    // the toggle would also begin with "show", and the check at the end could not tell the two
    // actions apart.
    rec.visible = rec.focused = true;
    // Drops calls that the earlier file-manager press may have added after its polling stopped.
    rec.take();
    same.presses[0]();
    got.clear();
    for (int i = 0; i < 200 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        got = rec.take();
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "show");  // not "hide": it was not the toggle
}

}  // namespace

namespace {

// Follows the login entry through off, on and off again, inside the private config folder, so the
// real autostart folder is not touched.
TEST(Autostart, EntryRunsHiddenAndValidates) {
    Env env;
    const std::string entry = env.t / "cfg/autostart/net.kavrel.zelvo.desktop";
    EXPECT_EQ(app::autostart_file(), entry);
    EXPECT_FALSE(app::autostart_enabled());
    ASSERT_TRUE(test::ok(app::set_autostart(true)));
    EXPECT_TRUE(app::autostart_enabled());
    std::string text = test::read_all(entry);
    // readlink does not terminate what it writes. The zero fill together with the size of one less
    // leaves a terminator after the path.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The line breaks at both ends make this match a whole line: the quoted path of the running
    // program and --hidden, with nothing after it.
    EXPECT_NE(text.find("\nExec=\"" + std::string(self) + "\" --hidden\n"), std::string::npos) << text;
    // An entry for login must not offer itself as a program for opening files.
    EXPECT_EQ(text.find("MimeType"), std::string::npos);
    // The validator is optional: on a machine without it, this check is left out and the test
    // still passes.
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        test::Child v = test::Child::start({"desktop-file-validate", entry});
        std::string first = v.read_line();
        int st = 0;
        waitpid(v.pid, &st, 0);
        // The child has been reaped by the waitpid above, and the system may give its number to
        // another process, so v must not keep it.
        v.pid = -1;
        // The exit code means something only after a normal exit, so WIFEXITED is asked first. The
        // first line of output explains a failure.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << first;
    }
    ASSERT_TRUE(test::ok(app::set_autostart(false)));
    EXPECT_FALSE(app::autostart_enabled());
    EXPECT_TRUE(test::ok(app::set_autostart(false)));  // already off
}

}  // namespace
