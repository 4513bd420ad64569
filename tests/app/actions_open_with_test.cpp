// "Open with Zelvo": the shipped desktop entry, launched by GIO the way a file manager does, hands
// the items to the running window, which makes their folders the scope. Runs the real program on
// Xvfb with a private session bus (single instance goes through the bus).
#include <fcntl.h>
#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/actions_support.h"

using namespace zelvo;
using test::Child;

namespace {

// The events the running window sent, as its trace lines show them.
std::vector<std::string> scope_events(const std::string& log) {
    std::vector<std::string> out;
    const std::string mark = " event set-scope ";
    for (const auto& l : test::log_lines(log)) {
        size_t at = l.find(mark);
        if (l.rfind("[zelvo] trace ", 0) == 0 && at != std::string::npos) out.push_back(l.substr(at + mark.size()));
    }
    return out;
}

TEST(OpenWith, DesktopEntryHandsFoldersToTheRunningWindow) {
    test::TempDir t;
    test::ScopedEnv home("HOME", t / "home");
    test::ScopedEnv cfg("XDG_CONFIG_HOME", t / "config");
    test::ScopedEnv cache("XDG_CACHE_HOME", t / "cache");
    test::ScopedEnv data("XDG_DATA_HOME", t / "data");
    test::ScopedEnv bridge("NO_AT_BRIDGE", "1");
    test::ScopedEnv trace("ZELVO_TRACE", "1");
    // "Exec=zelvo %U" finds the program under test first.
    std::string bin = ZELVO_BINARY;
    test::ScopedEnv path("PATH", bin.substr(0, bin.rfind('/')) + ":" + std::getenv("PATH"));
    test::make_dir(t / "home");
    test::write_file(t / "Ordner A/sub/f 1.txt", "x");
    test::make_dir(t / "Ordner A/other");

    Child bus = Child::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    std::string address = bus.read_line();
    ASSERT_FALSE(address.empty());
    test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", address);
    Child xvfb = Child::start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, 3);
    std::string display = xvfb.read_line();
    ASSERT_FALSE(display.empty());
    test::ScopedEnv display_env("DISPLAY", ":" + display);

    std::string log = t / "first.log";
    pid_t first = fork();
    if (first == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        execl(bin.c_str(), bin.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_TRUE(test::eventually([] { return test::name_has_owner("net.kavrel.zelvo"); }, std::chrono::seconds(30)))
        << test::read_all(log);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(ZELVO_DESKTOP_FILE);
    ASSERT_NE(info, nullptr);
    auto launch = [&](std::vector<std::string> paths) {
        GList* files = nullptr;
        for (const auto& p : paths) files = g_list_append(files, g_file_new_for_path(p.c_str()));
        GError* err = nullptr;
        gboolean ok = g_app_info_launch(G_APP_INFO(info), files, nullptr, &err);
        EXPECT_TRUE(ok) << (err ? err->message : "");
        g_clear_error(&err);
        g_list_free_full(files, g_object_unref);
    };
    // A file stands for its folder; two items in one folder give it once.
    launch({t / "Ordner A/sub/f 1.txt", t / "Ordner A/sub"});
    nlohmann::json first_scope = std::vector<std::string>{t / "Ordner A/sub"};
    EXPECT_TRUE(test::eventually([&] { return scope_events(log).size() == 1; }, std::chrono::seconds(20)))
        << test::read_all(log);
    launch({t / "Ordner A/other", "/"});
    nlohmann::json second_scope = std::vector<std::string>{t / "Ordner A/other"};
    EXPECT_TRUE(test::eventually([&] { return scope_events(log).size() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(scope_events(log), (std::vector<std::string>{first_scope.dump(), second_scope.dump()}));
    // Still one instance: the launches were handed over and ended.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);

    g_object_unref(info);
    kill(first, SIGTERM);
    waitpid(first, nullptr, 0);
}

}  // namespace
