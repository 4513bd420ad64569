#include "thumbs/generate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "eps/eps.h"
#include "eps/xmp.h"
#include "thumbs/pool.h"
#include "thumbs/render.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zelvo::thumbs {
namespace {

constexpr size_t kInddMax = 256u << 20;     // InDesign files are read up to 256 MiB

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_raster(std::string_view lower_path) {
    static constexpr std::array<std::string_view, 25> kExt = {
        "tif", "tiff", "jpg", "jpeg", "png", "gif", "bmp", "heic", "heif", "webp", "avif", "psd", "psb",
        "cr2", "cr3", "nef", "arw", "dng", "orf", "raf", "jp2", "tga", "exr", "ico", "icns"};
    size_t dot = lower_path.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = lower_path.substr(dot + 1);
    for (auto e : kExt)
        if (e == ext) return true;
    return false;
}

std::chrono::milliseconds quicklook_limit() {
    if (const char* v = std::getenv("ZELVO_TEST_QUICKLOOK_TIMEOUT_MS")) {
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::seconds(30);
}

Outcome quicklook(const std::string& path, uint32_t s) {
    struct Channel {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Outcome> value;
    };
    auto ch = std::make_shared<Channel>();
    auto limit = quicklook_limit();
    // The service owns the thread (thumbs::stop() kills the thumbnailer and joins it); past the
    // limit the caller gives up and the thread ends on its own, its result dropped.
    if (!jobs().spawn([ch, path, s, limit](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "quicklook");
            Outcome o = render::thumbnail(path, s, limit, stop);
            std::lock_guard lk(ch->m);
            ch->value = std::move(o);
            ch->cv.notify_all();
        }))
        return {Outcome::gave_up, {}};
    std::unique_lock lk(ch->m);
    if (!ch->cv.wait_for(lk, limit, [&] { return ch->value.has_value(); })) return {Outcome::gave_up, {}};
    return std::move(*ch->value);  // NOLINT(bugprone-unchecked-optional-access): the wait's predicate checked it
}

Outcome generate(const std::string& path, uint32_t s) {
    // ASCII lower-casing decides the same as Unicode lower-casing here: no non-ASCII letter
    // lower-cases into one of the ASCII extensions tested below.
    const std::string lower = util::ascii_lower(path);

    if (ends_with(lower, ".indd") || ends_with(lower, ".indt")) {
        std::string bytes;
        if (!util::read_prefix(path, kInddMax, &bytes)) return {};
        if (auto j = eps::extract_xmp_jpeg(bytes)) return {Outcome::image, std::move(*j)};
        return {};
    }
    if (ends_with(lower, ".eps") || ends_with(lower, ".epsf") || ends_with(lower, ".epsi") || ends_with(lower, ".ps")) {
        if (auto r = eps::thumbnail(path, s, render::from_source)) return {Outcome::image, std::move(*r)};
        return {};
    }
    if (is_raster(lower)) {
        if (auto r = render::from_path(path, s)) return {Outcome::image, std::move(*r)};
    }
    return quicklook(path, s);
}

}  // namespace zelvo::thumbs
