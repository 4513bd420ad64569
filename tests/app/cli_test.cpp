// The command line through the real binary: every subcommand's good and bad forms (exit status,
// what goes to standard output and what to standard error), output to a terminal, read-only
// commands on a fresh or broken configuration, saves that fail (full tmpfs, read-only folder),
// a linked config.json, and a place added while `zelvo --serve` runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/http_client.h"
#include "testutil/temp_dir.h"

using namespace zelvo;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

struct Env {
    test::TempDir t;
    test::ScopedEnv home{"HOME", t / "home"};
    test::ScopedEnv cfg{"XDG_CONFIG_HOME", t / "cfg"};
    test::ScopedEnv cache{"XDG_CACHE_HOME", t / "cache"};
    std::string config = t / "cfg/zelvo/config.json";
};

// Runs argv (the binary first) with standard output and error to files, or standard output to a
// terminal when tty.
Result run(std::vector<std::string> argv, bool tty = false) {
    test::TempDir io;
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int master = -1, slave = -1;
    if (tty) {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        posix_spawn_file_actions_adddup2(&fa, slave, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    Result r;
    EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (tty) {
        ::close(slave);
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
        ::close(master);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (!tty) r.out = test::read_all(io / "out");
    r.err = test::read_all(io / "err");
    return r;
}

Result zelvo_run(std::vector<std::string> args, bool tty = false) {
    args.insert(args.begin(), ZELVO_BINARY);
    return run(std::move(args), tty);
}

// The binary run inside a private mount namespace after a shell line of mounts; nothing when
// this process may not make one (not root, or no namespaces here).
std::optional<Result> in_mount_ns(const std::string& mounts, const std::vector<std::string>& args) {
    static const bool allowed = run({"/usr/bin/unshare", "-m", "/bin/true"}).status == 0;
    if (!allowed) return std::nullopt;
    std::string line = mounts + " && exec \"$0\" \"$@\"";
    std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", line, ZELVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

// One table over every subcommand.
TEST(Cli, GoodAndBadFormsOfEveryCommand) {
    Env e;
    std::string d = e.t / "home/docs";
    test::write_file(d + "/logo.png", "png");
    test::write_file(d + "/Rechnung 2019.pdf", "pdf");
    test::write_file(d + "/sub/old logo.svg", "svg");
    std::string file = d + "/logo.png", fifo = e.t / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Result idx = zelvo_run({"index", d});
    ASSERT_EQ(idx.status, 0) << idx.err;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // exact, or "~X": containing X
        std::string err;  // contained in standard error ("" : standard error is empty)
    };
    const std::string try_help = "Try 'zelvo --help'.";
    const std::vector<Case> cases = {
        // Top level: typos never start a face.
        {{"serch", "logo"}, 2, "", "unknown command 'serch'"},
        {{"--bogus"}, 2, "", try_help},
        {{"--port", "5"}, 2, "", "--port goes with --serve"},
        {{"--serve", "--port", "70000"}, 2, "", "--port"},
        {{"--serve", "--port=12ab"}, 2, "", "--port"},
        {{"/no/such/folder"}, 2, "", "no such file or folder"},
        {{"--help"}, 0, "~zelvo search", ""},
        {{"help"}, 0, "~zelvo index", ""},
        {{"--version"}, 0, std::string("zelvo ") + ZELVO_VERSION + "\n", ""},
        // search
        {{"search", "--help"}, 0, "~--null", ""},
        {{"search", "-h"}, 0, "~--count", ""},
        {{"search", "logo"}, 0, "~" + d + "/logo.png\n", ""},
        {{"search", "--limit", "1", "logo"}, 0, d + "/logo.png\n", ""},
        {{"search", "--limit=1", "logo"}, 0, d + "/logo.png\n", ""},
        {{"search", "-l1", "logo"}, 0, d + "/logo.png\n", ""},
        {{"search", "logo", "-l", "1"}, 0, d + "/logo.png\n", ""},
        {{"search", "-c", "logo"}, 0, "2\n", ""},
        {{"search", "--count", "nothing-like-this"}, 1, "0\n", ""},
        {{"search", "nothing-like-this"}, 1, "", ""},
        {{"search", "--json", "nothing-like-this"}, 1, "~\"total\":0", ""},
        {{"search", "-0", "--limit", "1", "logo"}, 0, d + "/logo.png" + std::string(1, '\0'), ""},
        {{"search", "-v", "rechnung"}, 0, d + "/Rechnung 2019.pdf\n", "1 Treffer"},
        {{"search", "--kind", "pdf", "2019"}, 0, d + "/Rechnung 2019.pdf\n", ""},
        {{"search", "--sort", "name", "--", "-c"}, 1, "", ""},
        {{"search", "--limit=abc", "logo"}, 2, "", "--limit needs a whole number"},
        {{"search", "--limit", "5x", "logo"}, 2, "", "--limit needs a whole number"},
        {{"search", "--limit", "-1", "logo"}, 2, "", "--limit"},
        {{"search", "--limit"}, 2, "", "--limit needs a value"},
        {{"search", "--json=1", "logo"}, 2, "", "--json takes no value"},
        {{"search", "--sort", "best", "logo"}, 2, "", "unknown sort"},
        {{"search", "--kind", "photo", "logo"}, 2, "", "unknown kind"},
        {{"search", "--from", "yesterday", "logo"}, 2, "", "--from"},
        {{"search", "-q", "logo"}, 2, "", "unknown option '-q'"},
        {{"search", "--threads", "4", "logo"}, 2, "", "unknown option '--threads'"},
        {{"search", "--json", "-c", "logo"}, 2, "", "--json"},
        // scan
        {{"scan", "--help"}, 0, "~--threads", ""},
        {{"scan", "--threads", "2", d}, 0, "~entries", ""},
        {{"scan", "--threads=2", d}, 0, "~entries", ""},
        {{"scan", "--threads", "4abc", d}, 2, "", "--threads"},
        {{"scan", "--threads", "0", d}, 2, "", "--threads"},
        {{"scan", "--threads"}, 2, "", "needs a value"},
        {{"scan"}, 2, "", "scan needs a folder"},
        {{"scan", d, d}, 2, "", "one folder"},
        {{"scan", fifo}, 2, "", "not a folder"},
        {{"scan", "/dev/zero"}, 2, "", "not a folder"},
        {{"scan", file}, 2, "", "not a folder"},
        {{"scan", e.t / "missing"}, 2, "", "missing"},
        // index, status
        {{"index", "--help"}, 0, "~Usage: zelvo index", ""},
        {{"index", "--force"}, 2, "", "unknown option '--force'"},
        {{"index", file}, 1, "", "not a folder"},
        {{"status", "--help"}, 0, "~Usage: zelvo status", ""},
        {{"status"}, 0, "~\"path\"", ""},
        {{"status", "now"}, 2, "", "status takes no arguments"},
        {{"status", "--json"}, 2, "", "unknown option '--json'"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        Result r = zelvo_run(c.args);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        if (!c.out.empty() && c.out[0] == '~') {
            EXPECT_TRUE(contains(r.out, c.out.substr(1))) << what << "\n" << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << what;
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << what;
        } else {
            EXPECT_TRUE(contains(r.err, c.err)) << what << "\n" << r.err;
        }
        if (c.status == 2 && c.err != "not a folder" && !contains(what, "scan")) {
            EXPECT_TRUE(contains(r.err, try_help)) << what;
        }
    }

    // scan --list: nothing but JSON lines on standard output, the counts on standard error.
    Result list = zelvo_run({"scan", "--list", d});
    ASSERT_EQ(list.status, 0);
    std::istringstream lines(list.out);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n)
        EXPECT_NO_THROW((void)nlohmann::json::parse(line)) << line;
    EXPECT_EQ(n, 4);  // three files and the folder "sub"
    EXPECT_TRUE(contains(list.err, "entries"));
}

// Names that would act on a terminal or read falsely there are quoted as the shell reads them
// back; piped, the bytes are unchanged.
TEST(Cli, OddNamesQuotedOnATerminalRawWhenPiped) {
    Env e;
    std::string d = e.t / "home/odd";
    std::string newline = d + "/in\nvoice.txt", bidi = d + "/invoice\u202Efdp.exe", esc = d + "/in\x1b[31mvoice";
    for (const auto& p : {newline, bidi, esc}) test::write_file(p, "x");
    ASSERT_EQ(zelvo_run({"index", d}).status, 0);

    Result piped = zelvo_run({"search", "--sort", "name", "voice"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, newline + "\n" + esc + "\n" + bidi + "\n");

    Result tty = zelvo_run({"search", "--sort", "name", "voice"}, true);
    EXPECT_EQ(tty.status, 0);
    std::string q = "'" + d;
    EXPECT_EQ(tty.out, q + "/in'$'\\n''voice.txt'\r\n" + q + "/in'$'\\x1b''[31mvoice'\r\n" + q + "/invoice'$'\\u202e''fdp.exe'\r\n");
    EXPECT_EQ(tty.out.find('\x1b'), std::string::npos);
}

// search and status only look: no config.json written on a fresh home, a broken one neither
// replaced nor moved; the defaults are used and that is said.
TEST(Cli, ReadOnlyCommandsWriteNothing) {
    Env e;
    fs::create_directories(e.t / "home");
    for (auto args : std::vector<std::vector<std::string>>{{"search", "x"}, {"status"}, {"scan", e.t / "home"}}) {
        Result r = zelvo_run(args);
        EXPECT_LE(r.status, 1) << args[0];
        EXPECT_TRUE(contains(r.err, "default settings")) << r.err;
    }
    EXPECT_FALSE(fs::exists(e.t / "cfg"));
    EXPECT_FALSE(fs::exists(e.t / "cache"));

    std::string broken = "{\"roots\": [],}";
    test::write_file(e.config, broken);
    for (auto args : std::vector<std::vector<std::string>>{{"search", "x"}, {"status"}}) {
        Result r = zelvo_run(args);
        EXPECT_LE(r.status, 1);
        EXPECT_TRUE(contains(r.err, "config.json")) << r.err;
    }
    EXPECT_EQ(test::read_all(e.config), broken);
    EXPECT_FALSE(fs::exists(e.config + ".bak"));
}

// index names the file and the reason when a save fails, and exits 1.
TEST(Cli, IndexReportsSavesThatFail) {
    Env e;
    std::string d = e.t / "home/docs";
    for (int i = 0; i < 400; ++i) test::write_file(d + "/file number " + std::to_string(i) + ".txt", "x");
    ASSERT_EQ(zelvo_run({"status"}).status, 0);
    fs::create_directories(e.t / "cache");
    fs::create_directories(e.t / "cfg");

    // The cache folder full: a 16 KiB tmpfs holds no index of 400 names.
    auto full = in_mount_ns("mount -t tmpfs -o size=16k tmpfs '" + (e.t / "cache") + "'", {"index", d});
    if (!full) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(full->status, 1) << full->err;
    EXPECT_TRUE(contains(full->err, e.t / "cache/zelvo/index/")) << full->err;
    EXPECT_TRUE(contains(full->err, "No space left on device")) << full->err;

    // The config folder read-only: the new place is not saved, and that is said.
    auto ro = in_mount_ns("mount -t tmpfs -o ro tmpfs '" + (e.t / "cfg") + "'", {"index", d});
    ASSERT_TRUE(ro);
    EXPECT_EQ(ro->status, 1) << ro->err;
    EXPECT_TRUE(contains(ro->err, e.config)) << ro->err;
    EXPECT_TRUE(contains(ro->err, "Read-only file system")) << ro->err;

    // Both writable: exit 0.
    Result ok = zelvo_run({"index", d});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

// A linked config.json (dotfiles) stays a link; its target gets the change and keeps its mode.
TEST(Cli, LinkedConfigWrittenThroughKeepingItsMode) {
    Env e;
    std::string d = e.t / "home/docs";
    test::write_file(d + "/a.txt", "x");
    std::string target = e.t / "dotfiles/zelvo.json";
    test::write_file(target, "{\"roots\": [], \"skipNames\": [], \"skipPaths\": [], \"hotkey\": \"Alt+Space\", "
                             "\"networkRescanHours\": 6}");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    fs::create_directories(e.t / "cfg/zelvo");
    fs::create_symlink("../../dotfiles/zelvo.json", e.config);

    Result r = zelvo_run({"index", d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(e.config));
    EXPECT_TRUE(contains(test::read_all(target), d));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (const auto& f : fs::directory_iterator(e.t / "dotfiles")) EXPECT_EQ(f.path().filename(), "zelvo.json");
}

// `zelvo index DIR` beside a running `zelvo --serve`: the app takes the place in (status shows
// it indexed) and its own next save keeps it.
TEST(Cli, PlaceAddedWhileTheAppRunsIsKept) {
    Env e;
    std::string a = e.t / "home/a", b = e.t / "home/b", c = e.t / "home/c";
    test::write_file(a + "/one.txt", "x");
    test::write_file(b + "/two.txt", "x");
    test::write_file(c + "/three.txt", "x");
    ASSERT_EQ(zelvo_run({"index", a}).status, 0);

    test::TempDir io;
    std::string out = io / "out";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(ZELVO_BINARY, ZELVO_BINARY, "--serve", (char*)nullptr);
        _exit(127);
    }
    std::string url;
    for (int i = 0; i < 300 && url.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string text = test::read_all(out);
        if (auto nl = text.find('\n'); nl != std::string::npos) url = text.substr(0, nl);
    }
    ASSERT_FALSE(url.empty());
    // http://127.0.0.1:PORT/?token=T
    std::string hostport = url.substr(7, url.find('/', 7) - 7);
    std::string token = url.substr(url.find("token=") + 6);
    const int port = std::stoi(hostport.substr(hostport.find(':') + 1));
    auto call = [&](const std::string& cmd, const nlohmann::json& args) {
        auto res = test::http_request(port, "POST", "/api/" + cmd, "Authorization: Bearer " + token + "\r\n", args.dump());
        return res.status == 200 ? nlohmann::json::parse(res.body) : nlohmann::json();
    };
    auto count_of = [&](const std::string& path) -> int64_t {
        for (const auto& row : call("status", nlohmann::json::object()))
            if (row["path"] == path) return row["count"].get<int64_t>();
        return -1;
    };
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (count_of(a) > 0) return true;
        return false;
    }());

    Result r = zelvo_run({"index", b});
    EXPECT_EQ(r.status, 0) << r.err;
    auto t0 = std::chrono::steady_clock::now();
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) seen = count_of(b) > 0;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(seen);
    std::fprintf(stderr, "the running app had the new place indexed %.0f ms after `zelvo index` ended\n", ms);

    // The app's own save (a place added in its settings) keeps b.
    call("add_root", {{"path", c}});
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25)))
            if (contains(test::read_all(e.config), c)) return true;
        return false;
    }());
    std::string cfg = test::read_all(e.config);
    EXPECT_TRUE(contains(cfg, a) && contains(cfg, b) && contains(cfg, c)) << cfg;
    kill(pid, SIGTERM);
    int ws;
    waitpid(pid, &ws, 0);
    cfg = test::read_all(e.config);
    EXPECT_TRUE(contains(cfg, b)) << cfg;
}
