// Folder lists, opened URLs, file facts, the installed file-manager action, the Quick Action's
// property lists and the pending scope, on real temporary folders.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/actions/file_actions.h"
#include "app/actions/finder.h"
#include "app/actions_support.h"
#include "util/lang.h"
#include "testutil/result.h"
#include "testutil/temp_dir.h"
#include "store/store.h"

using namespace zelvo;
using test::TempDir;

namespace {

using Dirs = std::vector<std::string>;

// ---------------------------------------------------------------- to_dirs

TEST(ToDirs, ReducesItemsToOrderedUniqueFolders) {
    // The tree holds one example of each kind of item the table below needs. Names such as "gone"
    // and "nowhere" are deliberately not created.
    TempDir t;
    test::write_file(t / "a/x.jpg");
    test::write_file(t / "a/y.jpg");
    test::make_dir(t / "a/Projects");
    test::make_dir(t / "Apps/Foo.app/Contents");
    test::make_dir(t / "b/Lib.FRAMEWORK");       // package extensions are compared lower-cased
    test::make_dir(t / "b/.app");                // a leading dot is no extension: a plain folder
    test::make_dir(t / "b/v1.2");                // an unlisted extension: a plain folder
    // One link leads to a folder and the other to nothing. The first therefore counts as a folder
    // itself, while the second is treated like a missing file and gives the folder that holds it.
    symlink((t / "a/Projects").c_str(), (t / "link").c_str());
    symlink((t / "nowhere").c_str(), (t / "dangling").c_str());

    struct Case { Dirs in; Dirs out; };
    // An existing folder stands for itself unless its extension marks a package; anything else
    // gives its parent. Repeated folders keep their first position: x.jpg, a, a/Projects, y.jpg
    // become a, a, a/Projects, a, and so a, a/Projects. "/" as an item gives nothing, yet "/" can
    // be the result for a file lying directly in it. In these rows "/" on t binds tighter than
    // "+", so the text is added around a finished path.
    const Case cases[] = {
        {{t / "a/x.jpg", t / "a/y.jpg"}, {t / "a"}},
        {{t / "Apps/Foo.app"}, {t / "Apps"}},
        {{t / "Apps/Foo.app/"}, {t / "Apps"}},
        {{t / "a/Projects/"}, {t / "a/Projects"}},
        {{"  " + t / "a/Projects//\t\n"}, {t / "a/Projects"}},
        {{"\u3000\u00A0" + t / "a/x.jpg\u2028\u00A0"}, {t / "a"}},  // Unicode white space too
        {{t / "b/v1.2\u00E9"}, {t / "b"}},           // a trailing non-space multi-byte letter stays
        {{t / "b/Lib.FRAMEWORK", t / "b/.app", t / "b/v1.2"}, {t / "b", t / "b/.app", t / "b/v1.2"}},
        {{t / "link"}, {t / "link"}},                       // links are followed
        {{t / "dangling", t / "gone/deeper/x"}, {t.path, t / "gone/deeper"}},
        {{"/"}, {}},
        {{"/", "", "   ", "//"}, {}},
        {{"/etc-not-there.txt"}, {"/"}},                    // a file directly in "/"
        {{"x.txt"}, {"/"}},                                 // one relative component
        {{t / "a/x.jpg", t / "a", t / "a/Projects", t / "a/y.jpg"}, {t / "a", t / "a/Projects"}},
        {{t / "a/.."}, {t / "a/.."}},                       // ".." has no extension: the folder
        {{t / "a//x.jpg", t / "gone//y", "///z"}, {t / "a", t / "gone", "/"}},  // no trailing "/" from "//"
    };
    // The failure text shows the first item of the row; the check for an empty list keeps in[0]
    // valid if such a row is added.
    for (const auto& c : cases) {
        EXPECT_EQ(app::to_dirs(c.in), c.out) << (c.in.empty() ? "" : c.in[0]);
    }
}

// ---------------------------------------------------------------- opened URLs

TEST(OpenedUrls, OnlyLocalFileUrlsArePaths) {
    // nullopt means the URL names no local path, which is different from an empty path.
    struct Case { std::string url; std::optional<std::string> path; };
    // The host must be empty or "localhost" in any case, and a path has to follow it. Query and
    // fragment are cut before decoding. An incomplete escape such as "%2" at the end stays as
    // written, while "%00" rejects the whole URL because no path can hold a zero byte.
    const Case cases[] = {
        {"file:///home/a/b", "/home/a/b"},
        {"file://localhost/home/a", "/home/a"},
        {"FILE://LocalHost/x", "/x"},
        {"file:///a%20b/%C3%A4%2Fc", "/a b/ä/c"},   // %2F decodes to a byte like any other
        {"file:///bad%FFname", "/bad\xEF\xBF\xBDname"},   // invalid UTF-8 becomes U+FFFD
        {"file:///trail%2", "/trail%2"},
        {"file:///x?y#z", "/x"},
        {"file://server/share/x", std::nullopt},
        {"http://localhost/x", std::nullopt},
        {"smb://host/x", std::nullopt},
        {"file:relative", std::nullopt},
        {"file://", std::nullopt},
        {"/plain/path", std::nullopt},
        {"file:///nul%00byte", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::local_path_of_url(c.url), c.path) << c.url;
}

// ---------------------------------------------------------------- the selection script's answer

TEST(SelectionScript, PermissionRefusalsAndErrorsAndLines) {
    TempDir t;
    test::write_file(t / "a/x.jpg");
    test::write_file(t / "a/y.jpg");
    // The samples differ in wording and language, and only the first carries an error number, so
    // the detection can't rest on a single phrase.
    const std::string refusals[] = {
        "execution error: Not authorized to send Apple events to Finder. (-1743)",
        "Finder got an error: not allowed assistive access.",
        "Das Senden von Apple-Events ist nicht erlaubt.",
    };
    for (const auto& r : refusals) {
        EXPECT_TRUE(app::is_permission_error(r)) << r;
        // The script's own words are replaced by a message in the requested language, whatever
        // language the refusal came in.
        for (bool en : {false, true}) {
            auto res = app::selection_from_script(1, "", r, en);
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().message, app::permission_message(en));
        }
    }
    // Both texts are pinned to the letter, typographic quotes and arrows included, because the
    // user sees them as they are.
    EXPECT_EQ(app::permission_message(false),
              "Zelvo darf den Finder noch nicht fragen. Bitte in Systemeinstellungen → Datenschutz & "
              "Sicherheit → Automation bei Zelvo „Finder“ einschalten.");
    EXPECT_EQ(app::permission_message(true),
              "Zelvo isn’t allowed to ask Finder yet. Please enable “Finder” for Zelvo in System "
              "Settings → Privacy & Security → Automation.");
    EXPECT_FALSE(app::is_permission_error("Not Allowed"));  // the match is exact, case and all

    // The output names a real folder, but the exit status of 1 decides: the output is dropped and
    // the error text becomes the message. White space around it is trimmed, and the invalid byte
    // FF turns into U+FFFD, the three bytes EF BF BD.
    auto other = app::selection_from_script(1, t / "a", "\n  syntax error: bad\xFF  \n", false);
    ASSERT_FALSE(other);  // an error, no folders
    EXPECT_EQ(other.error().message, "syntax error: bad\xEF\xBF\xBD");

    // One path per item with a line feed each, plus the runner's own final newline.
    auto ok = app::selection_from_script(0, t / "a/x.jpg\n" + t / "a/y.jpg\r\n\n", "ignored", false);
    // The two lines lose their "\r" and the blank line at the end counts for nothing. That leaves
    // a/x.jpg and a/y.jpg, which share one folder. Error output is ignored when the status is 0.
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, Dirs{t / "a"});
    // An empty selection is a success with no folders, not an error.
    EXPECT_TRUE(app::selection_from_script(0, "", "", false)->empty());
}

// ---------------------------------------------------------------- file facts

TEST(FileInfo, FactsOfFilesFoldersAndLinks) {
    TempDir t;
    test::write_file(t / "f.bin", std::string(1234, 'x'));
    test::make_dir(t / "d");
    symlink((t / "f.bin").c_str(), (t / "link").c_str());
    symlink((t / "none").c_str(), (t / "dangling").c_str());
    test::write_file(t / "old");
    // The first entry sets the access time and the second the modification time. The seconds are
    // negative, so this lies before 1970.
    const timespec before_epoch[2] = {{-100000, 0}, {-100000, 0}};
    // The fraction is as large as it can be, so rounding would give 1700000001 and only cutting it
    // off gives 1700000000.
    const timespec known[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
    utimensat(AT_FDCWD, (t / "f.bin").c_str(), known, 0);
    utimensat(AT_FDCWD, (t / "old").c_str(), before_epoch, 0);

    auto f = app::file_info(t / "f.bin");
    EXPECT_TRUE(f.exists);
    EXPECT_FALSE(f.is_dir);
    EXPECT_EQ(f.size, 1234u);
    EXPECT_EQ(f.modified, 1700000000);  // fractions dropped
    EXPECT_GE(f.created, 0);            // 0 where the file system keeps no birth time

    auto d = app::file_info(t / "d");
    // A folder's size depends on the file system, so the expected number comes from stat and not
    // from a constant.
    struct stat st {};
    stat((t / "d").c_str(), &st);
    EXPECT_TRUE(d.exists);
    EXPECT_TRUE(d.is_dir);
    EXPECT_EQ(d.size, static_cast<uint64_t>(st.st_size));

    auto l = app::file_info(t / "link");
    EXPECT_TRUE(l.exists);
    // This is the size of the target; the link itself would report the length of the path stored
    // in it.
    EXPECT_EQ(l.size, 1234u);

    // The time set above was -100000; times before the epoch come back as 0.
    EXPECT_EQ(app::file_info(t / "old").modified, 0);

    // The explicit length of 4 keeps the zero byte inside the last string. Handed to a C call it
    // would be cut to "/x", a different path, so it has to be reported as missing, like the empty
    // path and the dangling link.
    for (const std::string& p : {t / "dangling", t / "missing/x", std::string(), std::string("/x\0y", 4)}) {
        EXPECT_EQ(app::to_json(app::file_info(p)).dump(),
                  R"({"exists":false,"created":0,"modified":0,"size":0,"isDir":false})")
            << p;
    }
    // The numbers differ so that swapped fields would show. The keys are expected in this order
    // and not alphabetically, which is how a plain nlohmann::json object would write them.
    app::FileInfo all{true, 5, 6, 7, true};
    EXPECT_EQ(app::to_json(all).dump(), R"({"exists":true,"created":5,"modified":6,"size":7,"isDir":true})");
}

// ---------------------------------------------------------------- the file-manager action

struct ActionHome : ::testing::Test {
    // Declared first because the members below build their paths from it, and so destroyed last,
    // after the environment guards.
    TempDir t;
    test::ScopedEnv home{"HOME", t / "home"};
    test::ScopedEnv data{"XDG_DATA_HOME", ""};
    // Both paths are spelled out by hand from the XDG default below HOME, so they check the
    // program's own path building instead of repeating it.
    std::string scripts = t / "home/.local/share/nautilus/scripts";
    std::string desktop = t / "home/.local/share/applications/net.kavrel.zelvo.desktop";
    void SetUp() override {
        // The variable has to be absent for the default below HOME to apply. Otherwise a value
        // from the developer's session could lead the installs into real folders.
        unsetenv("XDG_DATA_HOME");
        // The language is a global shared by all tests in this process. It is reset before and
        // after each test, so one that switches to English and fails halfway does not affect the
        // next.
        lang::EN = false;
    }
    void TearDown() override { lang::EN = false; }
};

// Follows links and wants the execute bit for owner, group and others all at once: 0755 passes,
// 0744 does not. A missing file answers false.
bool is_executable_file(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The steps build on each other: install in German, switch to English and install again, switch
// back, then remove. Each check relies on the files the earlier steps left, so the order can't be
// changed.
TEST_F(ActionHome, InstalledInEitherLanguageAndSwitched) {
    EXPECT_EQ(app::scripts_dir(), scripts);
    EXPECT_FALSE(app::finder_action_installed());

    EXPECT_TRUE(test::ok(app::install_finder_action()));  // German by default
    EXPECT_TRUE(is_executable_file(scripts + "/Mit Zelvo suchen"));
    EXPECT_FALSE(is_executable_file(scripts + "/Search with Zelvo"));
    EXPECT_TRUE(app::finder_action_installed());
    lang::EN = true;
    EXPECT_TRUE(app::finder_action_installed());  // the current language plays no part

    // A script the user put into the same folder. It has to outlive both the reinstall, which
    // removes the entry with the German name, and the removal at the end.
    test::write_file(scripts + "/Mein eigenes Skript", "#!/bin/sh\n");
    EXPECT_TRUE(test::ok(app::install_finder_action()));
    EXPECT_TRUE(is_executable_file(scripts + "/Search with Zelvo"));
    EXPECT_EQ(access((scripts + "/Mit Zelvo suchen").c_str(), F_OK), -1);
    EXPECT_EQ(access((scripts + "/Mein eigenes Skript").c_str(), F_OK), 0);  // others are left alone
    // Only the English entry exists now while the language is German again, so the check has to
    // look for both names.
    lang::EN = false;
    EXPECT_TRUE(app::finder_action_installed());

    // The entry runs this very program for "Open with" on folders.
    std::string entry = test::read_all(desktop);
    // readlink writes no terminating zero. The zeroed buffer and the size reduced by one leave one
    // in place. Here the path is that of the test program, since that is the process running the
    // install.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The quotes keep a path with spaces one argument, and the newlines at both ends make this
    // match a whole line.
    EXPECT_NE(entry.find("\nExec=\"" + std::string(self) + "\" %U\n"), std::string::npos) << entry;
    // It claims no file type: that would make Zelvo the folders' default opener.
    EXPECT_EQ(entry.find("MimeType"), std::string::npos) << entry;

    EXPECT_TRUE(test::ok(app::remove_finder_action()));
    EXPECT_FALSE(app::finder_action_installed());
    EXPECT_EQ(access((scripts + "/Mein eigenes Skript").c_str(), F_OK), 0);
}

// Runs a checker and answers its exit status 0 (its first output line goes to the failure text).
void expect_tool_accepts(std::vector<std::string> argv) {
    test::Child v = test::Child::start(argv);
    // Blocks until the tool prints a line or closes its output. Only standard output is captured,
    // so a Python assertion shows up on the test's own error output and this text stays empty.
    std::string first = v.read_line();
    int st = 0;
    waitpid(v.pid, &st, 0);
    // The child has been waited for, so its number may be reused. Without this the destructor
    // would signal that process group and wait a second time.
    v.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << argv[0] << " " << argv.back() << ": " << first;
}

// Installs the action for every known file manager into the temporary home, once in German and
// once in English, then lets independent parsers read the results. The removal at the end must
// take out what was added and nothing else.
TEST_F(ActionHome, EveryFileManagerGetsAValidActionAndThunarKeepsTheUsersOwn) {
    test::ScopedEnv config("XDG_CONFIG_HOME", t / "cfg");
    // The space and the single quote make the path break under careless quoting. No file is
    // created there, as only the written text is examined.
    std::string program = t / "bin dir/zel'vo";
    std::string uca = t / "cfg/Thunar/uca.xml";
    // The user's own Thunar action, which must survive install, reinstall and removal unchanged.
    const std::string own =
        "<action>\n\t<icon>utilities-terminal</icon>\n\t<name>Terminal hier</name>\n"
        "\t<unique-id>1-1</unique-id>\n\t<command>exo-open --launch TerminalEmulator</command>\n"
        "\t<description></description>\n\t<patterns>*</patterns>\n\t<directories/>\n</action>\n";
    // The user's action is embedded byte for byte, so a plain search for the same string later
    // proves that not even its white space changed.
    test::write_file(uca, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + own + "</actions>\n");
    const std::vector<app::FileManager> all(std::begin(app::kFileManagers), std::end(app::kFileManagers));
    // The German round comes first so that the English names checked below prove that the second
    // install replaced the first instead of adding to it.
    ASSERT_TRUE(test::ok(app::install_file_manager_actions(program, false, all)));
    ASSERT_TRUE(test::ok(app::install_file_manager_actions(program, true, all)));  // reinstalled in English
    for (auto fm : all) EXPECT_TRUE(app::file_manager_action_installed(fm)) << app::file_manager_program(fm);

    std::string dolphin = app::action_file(app::FileManager::dolphin);
    std::string nemo = app::action_file(app::FileManager::nemo);
    EXPECT_EQ(dolphin, t / "home/.local/share/kio/servicemenus/net.kavrel.zelvo-search.desktop");
    EXPECT_EQ(nemo, t / "home/.local/share/nemo/actions/net.kavrel.zelvo-search.nemo_action");
    EXPECT_TRUE(is_executable_file(dolphin));  // KDE ignores a user's service menu otherwise
    // The leading and trailing newlines make this a whole-line match, so a longer name would not
    // pass.
    EXPECT_NE(test::read_all(dolphin).find("\nName=Search with Zelvo\n"), std::string::npos);
    EXPECT_NE(test::read_all(nemo).find("\nName=Search with Zelvo\n"), std::string::npos);
    // desktop-file-validate knows only application entries: a service menu's MimeType and Actions
    // keys are its errors by design (KDE's own service menus get the same); any other error counts.
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0)
        expect_tool_accepts({"python3", "-c",
                             "import subprocess,sys; r=subprocess.run(['desktop-file-validate',sys.argv[1]],"
                             "capture_output=True,text=True); e=[l for l in (r.stdout+r.stderr).splitlines()"
                             " if 'the type is \"Service\"' not in l]; assert not e, e",
                             dolphin});

    // Nemo reads its action as a key file; the command line splits back into this program + %F.
    std::string nemo_check =
        "import configparser,shlex,sys; c=configparser.RawConfigParser(); c.optionxform=str;"
        "c.read(sys.argv[1], encoding='utf-8'); a=c['Nemo Action'];"
        "assert shlex.split(a['Exec'])==[sys.argv[2],'%F'], a['Exec'];"
        "assert a['Selection']=='any' and a['Extensions']=='any;'";
    // RawConfigParser leaves the % in "%F" alone, and optionxform=str keeps the case of the keys.
    // shlex then splits the command as a shell would, and exactly two words must come out.
    expect_tool_accepts({"python3", "-c", nemo_check, nemo, program});

    // uca.xml parses, holds the user's action unchanged and ours exactly once.
    std::string xml = test::read_all(uca);
    EXPECT_NE(xml.find(own), std::string::npos) << xml;
    // The list of ids is compared as a whole, so it checks order and number together: the user's
    // action first, then one of Zelvo's. A second copy left by the German round would make it
    // three.
    std::string uca_check =
        "import sys,shlex,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); assert r.tag=='actions';"
        "ids=[a.findtext('unique-id') for a in r.findall('action')]; assert ids==['1-1','net.kavrel.zelvo.search'], ids;"
        "z=r.findall('action')[1]; assert z.findtext('name')=='Search with Zelvo';"
        "assert shlex.split(z.findtext('command'))==[sys.argv[2],'%F'], z.findtext('command')";
    expect_tool_accepts({"python3", "-c", uca_check, uca, program});

    // Despite its name this also removes the entries of the other file managers, as the loop below
    // checks for each.
    EXPECT_TRUE(test::ok(app::remove_finder_action()));
    for (auto fm : all) EXPECT_FALSE(app::file_manager_action_installed(fm)) << app::file_manager_program(fm);
    EXPECT_NE(test::read_all(uca).find(own), std::string::npos);

    // A uca.xml that is no list of actions is left alone, and the install says so.
    test::write_file(uca, "garbage");
    // The failure has to come before anything is written, because the file must still hold the
    // same text afterwards.
    EXPECT_FALSE(app::install_file_manager_actions(program, false, {app::FileManager::thunar}));
    EXPECT_EQ(test::read_all(uca), "garbage");
}

// What `gio mime inode/directory` says (the default opener of folders and the registered ones).
std::string folder_opener() {
    // The answer depends on the XDG variables and PATH set by the caller, which the child
    // inherits. Reading stops at the first empty line or at the end of the output.
    test::Child g = test::Child::start({"gio", "mime", "inode/directory"});
    std::string out, line;
    while (!(line = g.read_line()).empty()) out += line + "\n";
    return out;
}

// Compares what GIO reports as the opener of folders before and after an install, first with no
// other program claiming folders and then with one that does.
TEST_F(ActionHome, InstallingNeverMakesZelvoTheFolderOpener) {
    if (access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio missing";
    // The system's entries: the shipped one, installed as a package would install it, and, in the
    // second round, a file manager.
    test::ScopedEnv dirs("XDG_DATA_DIRS", t / "sys");
    // The user's own default programs are stored in the configuration folder, so an empty one
    // keeps the developer's choices out of the result.
    test::ScopedEnv config("XDG_CONFIG_HOME", t / "cfg");
    test::write_file(t / "sys/applications/net.kavrel.zelvo.desktop", test::read_all(ZELVO_DESKTOP_FILE));
    // GIO passes over entries whose program it cannot find: both entries' programs exist.
    test::write_file(t / "bin/zelvo", "#!/bin/sh\n");
    // GIO accepts a program only if it is executable, so the file has to carry the execute bits
    // besides existing.
    chmod((t / "bin/zelvo").c_str(), 0755);
    test::ScopedEnv path("PATH", t / "bin" + ":" + std::getenv("PATH"));
    // The rounds share one home: the second starts with the entry from the first already installed
    // and adds the file manager to the system's entries.
    for (bool with_file_manager : {false, true}) {
        SCOPED_TRACE(with_file_manager ? "with a file manager" : "without a file manager");
        if (with_file_manager)
            test::write_file(t / "sys/applications/org.example.Files.desktop",
                             "[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\n"
                             "MimeType=inode/directory;\n");
        test::Child db = test::Child::start({"update-desktop-database", t / "sys/applications"});
        // The tool's output ends when it exits, so this waits until the type cache that GIO reads
        // has been rebuilt. Asking earlier could still give the old answer.
        db.read_line();
        std::string before = folder_opener();
        ASSERT_TRUE(test::ok(app::install_finder_action_for(t / "bin/zelvo", false)));
        std::string after = folder_opener();
        EXPECT_EQ(after, before);
        // Equality alone would also hold if Zelvo had been listed both times, so its absence is
        // checked separately.
        EXPECT_EQ(after.find("zelvo"), std::string::npos) << after;
        // Shows that the lookup works in this round; two empty answers would pass the checks above
        // as well.
        if (with_file_manager) EXPECT_NE(after.find("org.example.Files.desktop"), std::string::npos) << after;
    }
}

// Runs the installed script as a file manager would, with the shown folder as working directory
// and names as arguments, and checks the exact list the program receives.
TEST_F(ActionHome, ScriptHandsAbsolutePathsToZelvo) {
    // A stand-in program with a quote and a space in its path records what it receives.
    std::string program = t / "bin dir/zel'vo";
    std::string log = t / "args.log";
    // Each argument is written on a line of its own, so one that was split at a space would appear
    // as two lines.
    test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n");
    chmod(program.c_str(), 0755);
    // Installed in English, which fixes the script name that run() starts below.
    ASSERT_TRUE(test::ok(app::install_finder_action_for(program, true)));
    test::make_dir(t / "shown");

    // The file manager passes names relative to the shown folder; "-x" and "index" must arrive as
    // paths, never as an option or a subcommand.
    auto run = [&](std::vector<std::string> args) {
        // The program appends to its log, so lines from an earlier run have to go first.
        unlink(log.c_str());
        args.insert(args.begin(), scripts + "/Search with Zelvo");
        pid_t pid = fork();
        if (pid == 0) {
            // The directory changes only in the forked child, so the test process keeps its own.
            // The status 126 here and 127 after a failed execv both fail the exit check below.
            if (chdir((t / "shown").c_str()) != 0) _exit(126);
            std::vector<char*> av;
            for (auto& a : args) av.push_back(a.data());
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        return test::log_lines(log);
    };
    // Relative names get the shown folder in front, "/abs/c" is absolute and stays as it is, and
    // the last name must arrive as plain text without being run by a shell.
    EXPECT_EQ(run({"-x", "index", "a b", "/abs/c", "$(touch pwned)"}),
              (Dirs{t / "shown/-x", t / "shown/index", t / "shown/a b", "/abs/c", t / "shown/$(touch pwned)"}));
    // Without a selection the shown folder itself is handed over.
    EXPECT_EQ(run({}), Dirs{t / "shown"});
    // The file would exist if the shell had carried out the command inside the last name.
    EXPECT_EQ(access((t / "shown/pwned").c_str(), F_OK), -1);

    // The entry's Exec quoting keeps the odd path one argument (checked by the desktop tools).
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        test::Child v = test::Child::start({"desktop-file-validate", desktop});
        std::string first = v.read_line();
        int st = 0;
        waitpid(v.pid, &st, 0);
        // Already waited for, so the destructor must not signal or wait for this number again.
        v.pid = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << first;
    }
}

TEST_F(ActionHome, FirstFailingStepAnswersItsError) {
    // The scripts folder cannot be made: a file stands where its parent should be.
    test::write_file(t / "home/.local/share/nautilus", "not a folder");
    // The system's own error text has to reach the caller, and the failed attempt must not count
    // as installed.
    EXPECT_NE(test::error_of(app::install_finder_action()).find("Not a directory"), std::string::npos);
    EXPECT_FALSE(app::finder_action_installed());
}

// ---------------------------------------------------------------- the macOS Quick Action bundle

// Parses a property list with an independent reader (Python's plistlib) into JSON.
nlohmann::json parse_plist(const std::string& text) {
    TempDir t;
    test::write_file(t / "p.plist", text);
    test::Child py = test::Child::start(
        {"python3", "-c",
         "import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1],'rb'),"
         "fmt=plistlib.FMT_XML)))",
         t / "p.plist"});
    // json.dumps prints everything on one line, so one read is enough. If the parser rejects the
    // text, nothing is printed and the null value returned fails the comparison in the tests.
    std::string line = py.read_line();
    return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
}

TEST(QuickAction, InfoPlistForBothLanguages) {
    for (const char* name : {"Mit Zelvo suchen", "Search with Zelvo"}) {
        std::string text = app::quick_action_info_plist(name);
        // rfind with position 0 matches only at the very start, so this pins the header together
        // with its tabs and line breaks, which the parsed comparison below can't see.
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                             "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                             "<plist version=\"1.0\">\n<dict>\n\t<key>NSServices</key>\n\t<array>\n\t\t<dict>\n",
                             0),
                  0u);
        // The closing tags with their two newlines are 7 + 1 + 8 + 1 = 17 characters.
        EXPECT_EQ(text.substr(text.size() - 17), "</dict>\n</plist>\n");
        // nlohmann reads a brace list as an object when every element is a pair that begins with a
        // string, and as an array otherwise. The extra braces therefore make NSServices a list
        // with one dictionary. The order of the keys does not matter when objects are compared.
        nlohmann::json expected = {
            {"NSServices",
             {{{"NSBackgroundColorName", "background"},
               {"NSIconName", "NSTouchBarSearchTemplate"},
               {"NSMenuItem", {{"default", name}}},
               {"NSMessage", "runWorkflowAsService"},
               {"NSRequiredContext", {{"NSApplicationIdentifier", "com.apple.finder"}}},
               {"NSSendFileTypes", {"public.item"}}}}}};
        EXPECT_EQ(parse_plist(text), expected);
    }
}

TEST(QuickAction, WorkflowDocument) {
    std::string text = app::quick_action_document_wflow();
    // Parsing discards the layout, so the indentation of the nested dictionary is checked on the
    // raw text.
    EXPECT_NE(text.find("\n\t\t\t<key>action</key>\n\t\t\t<dict>\n\t\t\t\t<key>AMAccepts</key>\n"), std::string::npos);
    using J = nlohmann::json;
    const std::string finder = "/System/Library/CoreServices/Finder.app";
    // Only the default value, name and number differ between the five argument entries. The
    // default is passed as JSON so that it keeps its type: 0, false and "" are three different
    // values here.
    auto arg = [](J def, const char* name, const char* uuid) {
        return J{{"default value", def}, {"name", name}, {"required", "0"}, {"type", "0"}, {"uuid", uuid}};
    };
    // Types count as much as values: true does not equal 1, nor "0" equal 0, so a wrong tag in the
    // property list fails. Empty dictionaries need J::object(), because empty braces would become
    // null.
    J action = {
        {"AMAccepts", {{"Container", "List"}, {"Optional", true}, {"Types", {"com.apple.cocoa.string"}}}},
        {"AMActionVersion", "2.0.3"},
        {"AMApplication", {"Automator"}},
        {"AMParameterProperties",
         {{"COMMAND_STRING", J::object()}, {"CheckedForUserDefaultShell", J::object()}, {"inputMethod", J::object()},
          {"shell", J::object()}, {"source", J::object()}}},
        {"AMProvides", {{"Container", "List"}, {"Types", {"com.apple.cocoa.string"}}}},
        {"ActionBundlePath", "/System/Library/Automator/Run Shell Script.action"},
        {"ActionName", "Shell-Skript ausführen"},
        {"ActionParameters",
         {{"COMMAND_STRING", "open -b net.kavrel.zelvo \"$@\""}, {"CheckedForUserDefaultShell", true},
          {"inputMethod", 1}, {"shell", "/bin/bash"}, {"source", ""}}},
        {"BundleIdentifier", "com.apple.RunShellScript"},
        {"CFBundleVersion", "2.0.3"},
        {"CanShowSelectedItemsWhenRun", false},
        {"CanShowWhenRun", true},
        {"Category", {"AMCategoryUtilities"}},
        {"Class Name", "RunShellScriptAction"},
        {"InputUUID", "6E2D1C6B-6C1D-4E8B-9A3B-1F7C2D9E4A01"},
        {"Keywords", {"Shell", "Skript"}},
        {"OutputUUID", "6E2D1C6B-6C1D-4E8B-9A3B-1F7C2D9E4A02"},
        {"UUID", "6E2D1C6B-6C1D-4E8B-9A3B-1F7C2D9E4A03"},
        {"UnlocalizedApplications", {"Automator"}},
        {"arguments",
         {{"0", arg(0, "inputMethod", "0")},
          {"1", arg(false, "CheckedForUserDefaultShell", "1")},
          {"2", arg("", "source", "2")},
          {"3", arg("", "COMMAND_STRING", "3")},
          {"4", arg("/bin/sh", "shell", "4")}}},
        {"isViewVisible", 1},
        {"location", "309.500000:253.000000"},
        {"nibPath", "/System/Library/Automator/Run Shell Script.action/Contents/Resources/Base.lproj/main.nib"},
    };
    // J::array is written out so that the single action stays an element of a list and is not
    // taken for the list itself.
    J expected = {
        {"AMApplicationBuild", "521.1"},
        {"AMApplicationVersion", "2.10"},
        {"AMDocumentVersion", "2"},
        {"actions", J::array({{{"action", action}, {"isViewVisible", 1}}})},
        {"connectors", J::object()},
        {"workflowMetaData",
         {{"applicationBundleID", "com.apple.finder"},
          {"applicationBundleIDsByPath", {{finder, "com.apple.finder"}}},
          {"applicationPath", finder},
          {"applicationPaths", {finder}},
          {"inputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
          {"outputTypeIdentifier", "com.apple.Automator.nothing"},
          {"presentationMode", 15},
          {"processesInput", false},
          {"serviceApplicationBundleID", "com.apple.finder"},
          {"serviceApplicationPath", finder},
          {"serviceInputTypeIdentifier", "com.apple.Automator.fileSystemObject"},
          {"serviceOutputTypeIdentifier", "com.apple.Automator.nothing"},
          {"serviceProcessesInput", false},
          {"systemImageName", "NSTouchBarSearchTemplate"},
          {"useAutomaticInputType", false},
          {"workflowTypeIdentifier", "com.apple.Automator.servicesMenu"}}},
    };
    J got = parse_plist(text);
    // The failure text prints the parsed document indented, since the two large values are hard to
    // compare on one line.
    EXPECT_EQ(got, expected) << got.dump(1);
}

// ---------------------------------------------------------------- the installed desktop entry

TEST(DesktopEntry, ShippedEntryValidatesAndClaimsNoType) {
    std::string entry = test::read_all(ZELVO_DESKTOP_FILE);
    // No MimeType: an entry that lists inode/directory can become the folders' default opener.
    EXPECT_EQ(entry.find("MimeType"), std::string::npos);
    // Each expected text begins and ends with a newline, so it has to fill a whole line:
    // "Name=Zelvo" followed by more words would not match.
    for (const char* line : {"\nName=Zelvo\n", "\nExec=zelvo %U\n",
                             "\nStartupNotify=true\n", "\nCategories=Utility;FileTools;\n",
                             "\nComment=Lightning-fast file search with previews – local and on the network\n",
                             "\nComment[de]=Blitzschnelle Dateisuche mit Vorschau – lokal und im Netzwerk\n",
                             "\nIcon=net.kavrel.zelvo\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    // Placed after the content checks, so those still run on a machine without the validator.
    if (access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "desktop-file-validate missing";
    test::Child v = test::Child::start({"desktop-file-validate", ZELVO_DESKTOP_FILE});
    std::string first = v.read_line();
    int st = 0;
    waitpid(v.pid, &st, 0);
    v.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << first;
}

// ---------------------------------------------------------------- the pending scope

struct ScopeTest : ::testing::Test {
    // The order of the members matters: the folder comes first, then the two variables that point
    // into it, and only then the store, so the store is created with the temporary paths already
    // set.
    TempDir t;
    test::ScopedEnv cfg{"XDG_CONFIG_HOME", t / "config"};
    test::ScopedEnv cache{"XDG_CACHE_HOME", t / "cache"};
    std::shared_ptr<store::Store> st = store::Store::create();
    std::vector<std::string> events;
    int shown = 0;
    Shell shell;
    void SetUp() override {
        // Name and payload are joined into one string, so a test can compare names, values and
        // order in a single check. An event without data reads "focus-search null".
        shell.emit = [this](const std::string& e, const nlohmann::json& p) { events.push_back(e + " " + p.dump()); };
        shell.show = [this] { ++shown; };
    }
};

TEST_F(ScopeTest, TakenOnceAndTheLastOneWins) {
    // Nothing takes the first scope before the second call, so "/b" and "/c" replace "/a" instead
    // of joining it. The events and the showing of the window still happen for both calls.
    app::open_with_scope(*st, shell, {"/a"});
    app::open_with_scope(*st, shell, {"/b", "/c"});
    EXPECT_EQ(events, (std::vector<std::string>{R"(set-scope ["/a"])", "focus-search null", R"(set-scope ["/b","/c"])",
                                                "focus-search null"}));
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(app::take_pending_scope(*st), (Dirs{"/b", "/c"}));
    // Taking the scope also clears it, so a second request gets an empty list and not the same
    // folders again.
    EXPECT_TRUE(app::take_pending_scope(*st).empty());
}

TEST_F(ScopeTest, NothingHappensWithoutFolders) {
    // An empty list must not count as a new scope, or it would bring up the window and move the
    // focus for nothing.
    app::open_with_scope(*st, shell, {});
    // Opening "/" or remote URLs gives no folder: no event, the window stays as it is.
    app::open_urls(*st, shell, {"file:///", "http://x/y", "file://server/share"});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(app::take_pending_scope(*st).empty());
}

TEST_F(ScopeTest, OpenedUrlsBecomeTheScope) {
    test::write_file(t / "a b/x.txt");
    test::make_dir(t / "c");
    // The file gives its folder "a b", the web address is skipped, "c/" loses its slash, and the
    // last URL names "a b" again. Two folders remain, and the whole call shows the window once,
    // not once for each URL.
    app::open_urls(*st, shell,
                   {"file://" + t.path + "/a%20b/x.txt", "https://example.invalid/", "file://localhost" + t.path + "/c/",
                    "file://" + t.path + "/a%20b"});
    EXPECT_EQ(app::take_pending_scope(*st), (Dirs{t / "a b", t / "c"}));
    EXPECT_EQ(shown, 1);
}

}  // namespace
