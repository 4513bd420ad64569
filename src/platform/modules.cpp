/*
 * Finds a module's shared object on disk, loads it and hands out the function table its entry
 * returns. Each accessor goes through once(), which runs load() a single time per table type and
 * keeps the outcome, whether table or error, for later callers. The ABI number is compared before
 * a table leaves here. No handle is closed, so a returned table stays usable.
 */
#include "platform/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace zelvo::platform {
namespace {

std::string program_dir() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts a long path silently, so a result filling all 4096 bytes may be incomplete and
    // counts as unknown.
    if (n <= 0 || size_t(n) >= buf.size()) return {};
    buf.resize(size_t(n));
    return buf.substr(0, buf.rfind('/'));
}

struct Loaded {
    const void* table = nullptr;
    std::string error;
};

// dlopen with RTLD_LOCAL: each module keeps its own copies of the core libraries it was linked
// with, and nothing it defines can stand in for the program's own symbols.
Loaded load(const char* file, const char* entry) {
    std::vector<std::string> dirs;
    if (const char* d = std::getenv("ZELVO_MODULE_DIR"); d && *d) dirs.emplace_back(d);
    if (std::string p = program_dir(); !p.empty()) {
        dirs.push_back(p);
        dirs.push_back(p + "/../lib/zelvo");
    }
    Loaded out;
    for (const std::string& dir : dirs) {
        std::string path = dir + "/" + file;
        // The first file present decides: if it fails to load, later directories are not tried.
        if (access(path.c_str(), F_OK) != 0) continue;
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            out.error = e ? e : path + ": cannot be loaded";
            return out;
        }
        auto get = reinterpret_cast<const void* (*)()>(dlsym(h, entry));
        if (!get) {
            out.error = path + ": no " + entry;
            return out;
        }
        out.table = get();
        return out;
    }
    out.error = std::string(file) + " not found (looked in";
    for (const std::string& dir : dirs) out.error += " " + dir;
    out.error += ")";
    return out;
}

template <class Table>
util::Result<const Table*> once(const char* file, const char* entry) {
    // These statics exist per Table, not per file name, so each table type must keep to one file
    // and entry. A failure is not retried.
    static std::once_flag flag;
    static Loaded loaded;
    std::call_once(flag, [&] {
        loaded = load(file, entry);
        // Read before the layouts are known to match, so abi must stay the first member of every
        // table.
        if (loaded.table && static_cast<const Table*>(loaded.table)->abi != kModuleAbi) {
            loaded.table = nullptr;
            loaded.error = std::string(file) + " belongs to another build of zelvo";
        }
    });
    if (!loaded.table) return util::fail(loaded.error);
    return static_cast<const Table*>(loaded.table);
}

}  // namespace

util::Result<const DesktopModule*> desktop_module() {
    return once<DesktopModule>("zelvo-desktop.so", "zelvo_desktop_module");
}

util::Result<const ServeModule*> serve_module() { return once<ServeModule>("zelvo-serve.so", "zelvo_serve_module"); }
util::Result<const ShareModule*> share_module() { return once<ShareModule>("zelvo-share.so", "zelvo_share_module"); }

namespace {
std::atomic<const PreviewsModule*> g_previews{nullptr};
}

util::Result<const PreviewsModule*> previews_module() {
    auto m = once<PreviewsModule>("zelvo-previews.so", "zelvo_previews_module");
    // Pairs with the acquire load in previews_module_if_loaded(), which bypasses call_once.
    if (m) g_previews.store(*m, std::memory_order_release);
    return m;
}

const PreviewsModule* previews_module_if_loaded() { return g_previews.load(std::memory_order_acquire); }

}  // namespace zelvo::platform
