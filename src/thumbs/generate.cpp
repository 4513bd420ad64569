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
#include "thumbs/pool.h"
#include "thumbs/ql.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace zelvo::thumbs {
namespace {

constexpr size_t kInddMax = 256u << 20;     // InDesign files are read up to 256 MiB
constexpr size_t kXmpValueMax = 8u << 20;   // one XMP image value is at most 8 MiB of text

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


int b64(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void remove_all(std::string* s, std::string_view what) {
    size_t w = 0, r = 0;
    std::string& t = *s;
    while (r < t.size()) {
        if (t.compare(r, what.size(), what) == 0) {
            r += what.size();
        } else {
            t[w++] = t[r++];
        }
    }
    t.resize(w);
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

std::optional<std::string> decode_jpeg(std::string_view text) {
    std::string chars;
    chars.reserve(text.size());
    for (char c : text)
        if (b64(static_cast<unsigned char>(c)) >= 0) chars.push_back(c);
    if (chars.size() < 200) return std::nullopt;
    if (chars.size() % 4 == 1) chars.pop_back();
    std::string out;
    out.reserve(chars.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : chars) {
        acc = acc << 6 | uint32_t(b64(static_cast<unsigned char>(c)));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    if (out.size() < 2) return std::nullopt;
    auto u = [&](size_t i) { return static_cast<uint8_t>(out[i]); };
    if (u(0) != 0xFF || u(1) != 0xD8 || u(out.size() - 2) != 0xFF || u(out.size() - 1) != 0xD9) return std::nullopt;
    return out;
}

std::optional<std::string> extract_xmp_jpeg(std::string_view b) {
    static constexpr std::string_view kKey = "xmpGImg:image";
    std::optional<std::string> best;
    size_t p = 0;
    for (;;) {
        size_t m = b.find(kKey, p);
        if (m == std::string_view::npos) return best;
        size_t t = m + kKey.size();
        p = t;
        if (m + 15 > b.size()) continue;
        size_t start;
        if (b[t] == '=' && b[t + 1] == '"') start = m + 15;
        else if (b[t] == '>') start = m + 14;
        else continue;

        std::string raw;
        size_t i = start;
        while (i < b.size() && raw.size() < kXmpValueMax) {
            char c = b[i];
            if (c == '"' || c == '<') break;
            if (c == '\0') {
                // Zero padding up to the next 4 KiB boundary sits inside long values.
                i = (i / 4096 + 1) * 4096;
                continue;
            }
            raw.push_back(c);
            ++i;
        }
        std::string text = util::to_utf8_lossy(raw);
        remove_all(&text, "&#xA;");
        remove_all(&text, "&#xa;");
        auto jpeg = decode_jpeg(text);
        if (!jpeg) continue;
        std::string_view before = b.substr(m >= 800 ? m - 800 : 0, m >= 800 ? 800 : m);
        if (before.find("pageNumber") != std::string_view::npos || before.find("PageInfo") != std::string_view::npos)
            return jpeg;
        if (!best || jpeg->size() > best->size()) best = std::move(jpeg);
    }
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
            Outcome o = ql::thumbnail(path, s, limit, stop);
            std::lock_guard lk(ch->m);
            ch->value = std::move(o);
            ch->cv.notify_all();
        }))
        return {Outcome::gave_up, {}};
    std::unique_lock lk(ch->m);
    if (!ch->cv.wait_for(lk, limit, [&] { return ch->value.has_value(); })) return {Outcome::gave_up, {}};
    return std::move(*ch->value);
}

Outcome generate(const std::string& path, uint32_t s) {
    // ASCII lower-casing decides the same as Unicode lower-casing here: no non-ASCII letter
    // lower-cases into one of the ASCII extensions tested below.
    std::string lower = path;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));

    if (ends_with(lower, ".indd") || ends_with(lower, ".indt")) {
        std::string bytes;
        if (!util::read_prefix(path, kInddMax, &bytes)) return {};
        if (auto j = extract_xmp_jpeg(bytes)) return {Outcome::image, std::move(*j)};
        return {};
    }
    if (ends_with(lower, ".eps") || ends_with(lower, ".epsf") || ends_with(lower, ".epsi") || ends_with(lower, ".ps")) {
        if (auto r = eps::thumbnail(path, s)) return {Outcome::image, std::move(*r)};
        return {};
    }
    if (is_raster(lower)) {
        if (auto r = ql::from_path(path, s)) return {Outcome::image, std::move(*r)};
    }
    return quicklook(path, s);
}

}  // namespace zelvo::thumbs
