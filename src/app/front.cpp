// The `zelvo` executable. `zelvo --toggle` and `zelvo --search-file-manager` are what a desktop's
// shortcut runs on every press: they ask the running instance over the session bus right here,
// speaking the bus protocol on its socket, so that the press costs a process that loads nothing but
// the C library. Everything else — and these two when no instance answers — runs the program
// proper, the module zelvo-core.so (the store, ICU, TBB, GLib: 5-10 ms of processor time just to
// load and relocate). Only the C library is used here, so that the executable needs nothing else.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTimeoutMs = 5000;  // as the program's own remote call: a busy instance still acts

// ---- tracing (ZELVO_TRACE), on the monotonic clock the desktop test's key presses are timed on

double mono_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// When this process was started (to the kernel's 10 ms clock ticks) and when main began.
void trace_start() {
    double now = mono_ms(CLOCK_MONOTONIC), boot = mono_ms(CLOCK_BOOTTIME), start = -1;
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        unsigned long long ticks = 0;
        // Field 22, the start time in clock ticks since boot, counted after the command name.
        const char* rp = std::strrchr(buf, ')');
        if (rp && std::sscanf(rp + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                              &ticks) == 1)
            start = now - (boot - double(ticks) * 1e3 / double(sysconf(_SC_CLK_TCK)));
    }
    std::fprintf(stderr, "[zelvo] trace mono %.1f remote main (process started at mono %.1f)\n", now, start);
}

// ---- a message to the bus: little-endian, fields aligned from the start of the message

struct Buf {
    unsigned char b[2048];
    size_t n = 0;
    bool ok = true;

    void pad(size_t align) {
        while (n % align) put8(0);
    }
    void put8(unsigned v) {
        if (n < sizeof b) b[n++] = static_cast<unsigned char>(v);
        else ok = false;
    }
    void put32(uint32_t v) {
        pad(4);
        for (int i = 0; i < 4; ++i) put8((v >> (8 * i)) & 0xff);
    }
    void set32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
    }
    void bytes(const char* s, size_t len) {
        for (size_t i = 0; i < len; ++i) put8(static_cast<unsigned char>(s[i]));
    }
    void str(const char* s) {  // "s" and "o"
        size_t len = std::strlen(s);
        put32(uint32_t(len));
        bytes(s, len + 1);
    }
    void sig(const char* s) {  // "g"
        size_t len = std::strlen(s);
        put8(unsigned(len));
        bytes(s, len + 1);
    }
    // A header field (code, variant of one basic type).
    void field(unsigned code, const char* type, const char* value) {
        pad(8);
        put8(code);
        sig(type);
        if (type[0] == 'g') sig(value);
        else str(value);
    }
};

// A method call with BODY (already marshalled from offset 0; a body starts on an 8-byte boundary,
// so its alignment is the same as within the message) of signature SIGNATURE ("" for none).
void method_call(Buf& m, uint32_t serial, bool no_auto_start, const char* dest, const char* path, const char* iface,
                 const char* member, const char* signature, const Buf& body) {
    m.put8('l');
    m.put8(1);  // method call
    m.put8(no_auto_start ? 2 : 0);
    m.put8(1);  // protocol version
    m.put32(uint32_t(body.n));
    m.put32(serial);
    size_t fields_len_at = m.n;
    m.put32(0);
    size_t fields_start = m.n;  // 16: already 8-aligned
    m.field(1, "o", path);
    m.field(2, "s", iface);
    m.field(3, "s", member);
    m.field(6, "s", dest);
    if (*signature) m.field(8, "g", signature);
    m.set32(fields_len_at, uint32_t(m.n - fields_start));
    m.pad(8);
    m.bytes(reinterpret_cast<const char*>(body.b), body.n);
    m.ok = m.ok && body.ok;
}

// org.gtk.Actions.Activate(action, [], platform data): the platform data carries the launcher's
// activation token, which GTK uses when it presents the window.
void activate_body(Buf& body, const char* action) {
    body.str(action);
    body.put32(0);  // av: no parameter
    size_t len_at = body.n;
    body.put32(0);  // a{sv}
    body.pad(8);
    size_t start = body.n;
    static const char* const kTokenVars[] = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};
    static const char* const kTokenKeys[] = {"desktop-startup-id", "activation-token"};
    for (const char* name : kTokenVars) {
        const char* token = std::getenv(name);
        if (!token || !*token) continue;
        for (const char* key : kTokenKeys) {
            body.pad(8);
            body.str(key);
            body.sig("s");
            body.str(token);
        }
        break;
    }
    body.set32(len_at, uint32_t(body.n - start));
}

// ---- the connection

// Connects to the first unix-socket address of the session bus (path= or abstract=, with %-escapes).
int connect_bus() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    char fallback[sizeof(sockaddr_un{}.sun_path) + 16];
    if (!env || !*env) {
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        if (!run || !*run) return -1;
        std::snprintf(fallback, sizeof fallback, "unix:path=%s/bus", run);
        env = fallback;
    }
    for (const char* a = env; *a;) {
        const char* end = std::strchr(a, ';');
        if (!end) end = a + std::strlen(a);
        if (std::strncmp(a, "unix:", 5) == 0) {
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            bool abstract = false, have = false;
            for (const char* kv = a + 5; kv < end;) {
                const char* comma = static_cast<const char*>(std::memchr(kv, ',', size_t(end - kv)));
                if (!comma) comma = end;
                const char* value = nullptr;
                if (std::strncmp(kv, "path=", 5) == 0) value = kv + 5;
                else if (std::strncmp(kv, "abstract=", 9) == 0) value = kv + 9, abstract = true;
                if (value) {
                    size_t o = abstract ? 1 : 0;  // an abstract name starts with a NUL
                    have = true;
                    for (const char* p = value; p < comma; ++p) {
                        char c = *p;
                        if (c == '%' && comma - p >= 3) {
                            char hex[3] = {p[1], p[2], 0};
                            c = char(std::strtol(hex, nullptr, 16));
                            p += 2;
                        }
                        if (o + 1 >= sizeof sa.sun_path) have = false;
                        else sa.sun_path[o++] = c;
                    }
                    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + o + (abstract ? 0 : 1));
                    if (have) {
                        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return fd;
                        if (fd >= 0) close(fd);
                    }
                    break;
                }
                kv = comma + (comma < end);
            }
        }
        a = end + (*end == ';');
    }
    return -1;
}

bool write_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);  // a bus that hung up is an answer, not a signal
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w, n -= size_t(w);
    }
    return true;
}

// Reads what has arrived into buf[*have..cap) within the deadline; false on end, error or timeout.
bool read_more(int fd, unsigned char* buf, size_t cap, size_t* have, double deadline, bool* timed_out) {
    for (;;) {
        int left = int(deadline - mono_ms(CLOCK_MONOTONIC));
        if (left <= 0) return *timed_out = true, false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return *timed_out = r == 0, false;
        ssize_t n = read(fd, buf + *have, cap - *have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        *have += size_t(n);
        return true;
    }
}

uint32_t get32(const unsigned char* p, bool little) {
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// The serial a reply answers (its REPLY_SERIAL header field), or 0. Fields are (code, variant);
// the bus sends only basic types in them.
uint32_t reply_serial(const unsigned char* m, size_t fields_end, bool little) {
    for (size_t p = 16; p + 2 < fields_end;) {
        unsigned code = m[p], siglen = m[p + 1];
        if (siglen != 1) return 0;
        char type = char(m[p + 2]);
        p += 4;  // code, length, type, NUL
        switch (type) {
        case 'u':
            p = (p + 3) & ~size_t(3);
            if (code == 5 && p + 4 <= fields_end) return get32(m + p, little);
            p += 4;
            break;
        case 's':
        case 'o':
            p = (p + 3) & ~size_t(3);
            if (p + 4 > fields_end) return 0;
            p += 4 + get32(m + p, little) + 1;
            break;
        case 'g':
            p += 1 + m[p] + 1;
            break;
        default:
            return 0;
        }
        p = (p + 7) & ~size_t(7);
    }
    return 0;
}

enum class Outcome { done, not_running, no_bus };

// Asks the running instance to activate ACTION: the bus's answer to our call says whether anyone
// took it. A time-out after the call went out counts as taken (the instance is busy and acts when
// it gets to it).
Outcome activate(const char* action) {
    int fd = connect_bus();
    if (fd < 0) return Outcome::no_bus;
    // Authentication, BEGIN, Hello and the call in one write (as other clients send them): the bus
    // takes them in order, and the press costs one round trip to it.
    Buf hello, call, body, empty;
    method_call(hello, 1, false, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "",
                empty);
    activate_body(body, action);
    method_call(call, 2, true, "net.kavrel.zelvo", "/net/kavrel/zelvo", "org.gtk.Actions", "Activate", "sava{sv}",
                body);
    char uid[32];
    std::snprintf(uid, sizeof uid, "%u", unsigned(getuid()));
    static unsigned char out[160 + sizeof hello.b + sizeof call.b];
    size_t n = 0;
    out[n++] = 0;
    n += size_t(std::snprintf(reinterpret_cast<char*>(out + n), 32, "AUTH EXTERNAL "));
    for (const char* c = uid; *c; ++c) n += size_t(std::snprintf(reinterpret_cast<char*>(out + n), 3, "%02x", unsigned(*c)));
    std::memcpy(out + n, "\r\nBEGIN\r\n", 9);
    n += 9;
    std::memcpy(out + n, hello.b, hello.n);
    n += hello.n;
    std::memcpy(out + n, call.b, call.n);
    n += call.n;

    Outcome result = Outcome::no_bus;
    bool timed_out = false;
    static unsigned char in[16384];
    size_t have = 0;
    double deadline = mono_ms(CLOCK_MONOTONIC) + kTimeoutMs;
    if (hello.ok && call.ok && write_all(fd, out, n)) {
        while (!std::memchr(in, '\n', have) && read_more(fd, in, sizeof in, &have, deadline, &timed_out)) {
        }
        if (have >= 3 && std::memcmp(in, "OK ", 3) == 0) {
            // The messages follow the OK line: read them until the answer to serial 2.
            size_t nl = size_t(static_cast<unsigned char*>(std::memchr(in, '\n', have)) - in) + 1;
            std::memmove(in, in + nl, have - nl);
            have -= nl;
            for (;;) {
                if (have >= 16) {
                    bool little = in[0] == 'l';
                    size_t fields_end = 16 + get32(in + 12, little);
                    size_t total = ((fields_end + 7) & ~size_t(7)) + get32(in + 4, little);
                    if (total > sizeof in) break;  // nothing the bus sends us here is that big
                    if (have >= total) {
                        unsigned type = in[1];
                        if ((type == 2 || type == 3) && reply_serial(in, fields_end, little) == 2) {
                            result = type == 2 ? Outcome::done : Outcome::not_running;
                            break;
                        }
                        std::memmove(in, in + total, have - total);
                        have -= total;
                        continue;
                    }
                }
                if (!read_more(fd, in, sizeof in, &have, deadline, &timed_out)) break;
            }
            if (timed_out) result = Outcome::done;
        }
    }
    close(fd);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const char* flag = argc == 2 ? argv[1] : "";
    bool remote = std::strcmp(flag, "--toggle") == 0 || std::strcmp(flag, "--search-file-manager") == 0;
    if ((remote || std::strcmp(flag, "--hidden") == 0) && std::getenv("ZELVO_TRACE")) trace_start();
    if (remote) {
        Outcome o = activate(flag[2] == 't' ? "toggle" : "search-file-manager");
        if (o == Outcome::done) {
            if (std::getenv("ZELVO_TRACE"))
                std::fprintf(stderr, "[zelvo] trace mono %.1f remote answered\n", mono_ms(CLOCK_MONOTONIC));
            return 0;
        }
        // Nobody answered (or the bus speaks something other than a unix socket): the program
        // asks again in its own way and starts the app.
    }
    // The program proper, looked for as the other modules are (platform/modules.h).
    const char* dirs[3] = {std::getenv("ZELVO_MODULE_DIR"), nullptr, nullptr};
    char self[4096], near[4096 + 64], lib[4096 + 64];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        if (char* slash = std::strrchr(self, '/')) *slash = 0;
        std::snprintf(near, sizeof near, "%s", self);
        std::snprintf(lib, sizeof lib, "%s/../lib/zelvo", self);
        dirs[1] = near;
        dirs[2] = lib;
    }
    const char* error = "zelvo-core.so not found";
    for (const char* dir : dirs) {
        if (!dir || !*dir) continue;
        char path[4096 + 96];
        std::snprintf(path, sizeof path, "%s/zelvo-core.so", dir);
        if (access(path, F_OK) != 0) continue;
        void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            error = dlerror();
            break;
        }
        auto entry = reinterpret_cast<int (*)(int, char**)>(dlsym(h, "zelvo_main"));
        if (!entry) {
            error = "zelvo-core.so: no zelvo_main";
            break;
        }
        return entry(argc, argv);
    }
    std::fprintf(stderr, "zelvo: %s\n", error ? error : "zelvo-core.so cannot be loaded");
    return 127;
}
