/*
 * Checks how the config file is created, parsed, written back and replaced when it can't be read.
 * The tests that touch the disk first build a Home, which points the environment at a temporary
 * folder, and then let load_or_create find the file through it. The others work on text or on a
 * Config in memory and need no Home. Layout is compared byte for byte, so a change in indentation
 * or member order shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/config.h"
#include "testutil/temp_dir.h"

using namespace zelvo;
using zelvo::test::TempDir;

namespace {

// A temporary home with XDG folders inside it, so nothing touches the real user's files.
struct Home {
    // Must stay the first member: the initialisers below read its path, and members are
    // initialised in order of declaration.
    TempDir dir;
    test::ScopedEnv home{"HOME", dir.path};
    test::ScopedEnv cfg{"XDG_CONFIG_HOME", dir / "cfg"};
    test::ScopedEnv cache{"XDG_CACHE_HOME", dir / "cache"};
    std::string file() const { return dir / "cfg/zelvo/config.json"; }
};

// Written exactly as to_json_text lays it out, since ReadingRules compares the round trip with
// this text. The sweep takes a fraction (2.5), while the hours must be whole.
constexpr const char* kValid = R"({
  "roots": [
    {
      "path": "/data",
      "enabled": false,
      "auto": true
    }
  ],
  "skipNames": [],
  "skipPaths": [
    "/data/tmp"
  ],
  "hotkey": "Ctrl+Space",
  "finderHotkey": "Alt+F",
  "desktopSearch": false,
  "networkRescanHours": 0,
  "networkSweepMinutes": 2.5
})";

}  // namespace

TEST(Config, FirstStartWritesDefaultsInExactFormat) {
    Home h;
    test::make_dir(h.dir / "Library/Mobile Documents/com~apple~CloudDocs");
    test::make_dir(h.dir / "Library/CloudStorage/Zeta");
    test::make_dir(h.dir / "Library/CloudStorage/Alpha");
    // Neither a hidden folder nor a plain file becomes a root; both are missing from the expected
    // list.
    test::make_dir(h.dir / "Library/CloudStorage/.hidden");
    test::write_file(h.dir / "Library/CloudStorage/a-file", "");

    store::Config c = store::load_or_create();
    std::vector<std::string> roots;
    for (auto& r : c.roots) roots.push_back(r.path);
    // The home folder comes first, then the Mobile Documents folder, then the CloudStorage folders
    // by name: Zeta is created before Alpha but listed after it.
    EXPECT_EQ(roots, (std::vector<std::string>{h.dir.path, h.dir / "Library/Mobile Documents/com~apple~CloudDocs",
                                               h.dir / "Library/CloudStorage/Alpha", h.dir / "Library/CloudStorage/Zeta"}));
    std::string text = test::read_all(h.file());
    EXPECT_EQ(text, store::to_json_text(c));
    // The 31 characters are 2 for the brace line, 13 for the roots line, 6 for the inner brace
    // line and 10 for the indented start of "path", newlines included.
    EXPECT_EQ(text.substr(0, 31), "{\n  \"roots\": [\n    {\n      \"pat");
    EXPECT_NE(text.find("\"skipPaths\": [\n    \"/proc\",\n    \"/sys\","), std::string::npos);
    EXPECT_NE(text.find("\"networkRescanHours\": 6,\n  \"networkSweepMinutes\": 10\n}"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(c.hotkey, "Alt+Space");
    EXPECT_EQ(c.finder_hotkey, "Alt+Shift+Space");
}

TEST(Config, ReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    } cases[] = {
        {"complete", kValid, true},
        {"array form", R"([[["/x", true]], ["a"], [], "K", "F", 3])", true},
        {"extra members", R"({"roots":[{"path":"/x","enabled":true,"colour":"red"}],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1,"future":{}})", true},
        {"no networkRescanHours", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K"})", false},
        {"no roots", R"({"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1})", false},
        {"negative hours", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":-1})", false},
        {"fractional hours", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1.5})", false},
        {"hours too big", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":4294967296})", false},
        {"largest hours", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":4294967295})", true},
        {"sweep off", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1,"networkSweepMinutes":0})", true},
        {"negative sweep", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1,"networkSweepMinutes":-1})", false},
        {"sweep as text", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1,"networkSweepMinutes":"5"})", false},
        {"duplicate member", R"({"roots":[],"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1})", false},
        {"root without enabled", R"({"roots":[{"path":"/x"}],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1})", false},
        {"desktopSearch not a boolean", R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","desktopSearch":1,"networkRescanHours":1})", false},
        {"wrong type", R"({"roots":[],"skipNames":"node_modules","skipPaths":[],"hotkey":"K","networkRescanHours":1})", false},
        {"not json", "{roots", false},
        {"top-level string", "\"x\"", false},
    };
    // The hours must fit 32 unsigned bits: 4294967295 passes and 4294967296 fails. They are also
    // required, whereas finderHotkey, desktopSearch and networkSweepMinutes may be absent, but a
    // sweep or switch of the wrong type still refuses the whole file.
    for (const auto& c : cases) EXPECT_EQ(store::parse_config(c.text).has_value(), c.valid) << c.what;

    auto c = store::parse_config(R"({"roots":[{"path":"/x","enabled":true}],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":2})");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->roots[0].auto_);
    EXPECT_EQ(c->finder_hotkey, "Alt+Shift+Space");
    EXPECT_TRUE(c->desktop_search);  // files from before the switch: on
    auto full = store::parse_config(kValid);
    EXPECT_EQ(store::to_json_text(*full), kValid);
}

// The broken text is well-formed JSON that lacks only networkRescanHours, so a missing member is
// enough to trigger the backup. The new backup replaces the older one.
TEST(Config, InvalidFileIsKeptAsBackupBeforeDefaults) {
    Home h;
    test::write_file(h.dir / "cfg/zelvo/config.json.bak", "older backup");
    std::string broken = R"({"roots":[{"path":"/precious","enabled":true}],"skipNames":[],"skipPaths":[],"hotkey":"K"})";
    test::write_file(h.file(), broken);
    store::Config c = store::load_or_create();
    EXPECT_EQ(c.roots[0].path, h.dir.path);
    EXPECT_EQ(test::read_all(h.file() + ".bak"), broken);
    EXPECT_EQ(test::read_all(h.file()), store::to_json_text(c));
}

// The text leaves out finderHotkey, so the default is filled in memory while the file keeps its
// bytes until save is called.
TEST(Config, ValidFileIsNotRewrittenOnLoad) {
    Home h;
    std::string text = R"({"roots":[],"skipNames":[],"skipPaths":[],"hotkey":"K","networkRescanHours":1})";
    test::write_file(h.file(), text);
    store::Config c = store::load_or_create();
    EXPECT_EQ(c.finder_hotkey, "Alt+Shift+Space");
    EXPECT_EQ(test::read_all(h.file()), text);
    c.roots.push_back({"/new", true, false});
    store::save(c);
    EXPECT_EQ(*store::parse_config(test::read_all(h.file())), c);
    struct stat st;
    // A failing stat means no backup exists: neither loading a valid file nor saving over it makes
    // one.
    EXPECT_NE(stat((h.file() + ".bak").c_str(), &st), 0);
}

TEST(Config, RulesAreFreshSets) {
    store::Config c = store::Config::make_default();
    auto r = c.rules();
    EXPECT_TRUE(r.skip_names.count("node_modules"));
    EXPECT_TRUE(r.skip_paths.count("/proc"));
    // Counts the default skip names, so adding or removing a default means changing this number
    // too.
    EXPECT_EQ(r.skip_names.size(), 5u);
}
