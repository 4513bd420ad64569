// Helpers for the file-action tests: child processes (a private D-Bus daemon, Xvfb, stand-in
// services) started with an argument vector, each in a process group of its own, and stopped
// with that whole group.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "testutil/temp_dir.h"

namespace zelvo::test {

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output (or of extra_fd), -1 when not captured

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept : pid(o.pid), out(o.out) { o.pid = -1; o.out = -1; }
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            pid = o.pid;
            out = o.out;
            o.pid = -1;
            o.out = -1;
        }
        return *this;
    }
    ~Child() { stop(); }

    // Starts argv[0] (looked up in PATH); capture_fd 1 pipes standard output, any other number
    // hands the pipe's writing end to the child as that descriptor.
    static Child start(const std::vector<std::string>& argv, int capture_fd = 1) {
        int p[2];
        if (pipe(p) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            // Services a private bus starts on demand (the accessibility bus a web view asks for)
            // inherit our standard error: they must end with their bus, or the test runner waits
            // on a pipe they hold open.
            setpgid(0, 0);
            close(p[0]);
            dup2(p[1], capture_fd);
            if (p[1] != capture_fd) close(p[1]);
            std::vector<char*> av;
            for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
        close(p[1]);
        Child c;
        c.pid = pid;
        c.out = p[0];
        return c;
    }

    // One line of the captured output (without the newline); "" at end of output.
    std::string read_line() {
        std::string line;
        char ch;
        while (out >= 0 && read(out, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }

    void stop() {
        if (out >= 0) close(out);
        out = -1;
        if (pid > 0) {
            kill(-pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
};

// Polls until pred() holds, for at most timeout; answers pred()'s last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The lines of a log file (missing file: none).
inline std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text;
    if (access(path.c_str(), F_OK) != 0) return out;
    text = read_all(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// True when a client owns the bus name on the session bus.
inline bool name_has_owner(const char* name) {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!c) return false;
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(c);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

}  // namespace zelvo::test
