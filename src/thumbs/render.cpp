#include "thumbs/render.h"

#include <gio/gio.h>
#include <libraw/libraw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vips/vips8>

#include "util/files.h"
#include "util/process.h"
#include "util/text.h"
#include "util/trace.h"
#include "util/xdg.h"

namespace zelvo::thumbs::render {
namespace {

using vips::VImage;

std::string lower_ext(std::string_view path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return {};
    return util::ascii_lower(path.substr(dot + 1));
}

// 8-bit sRGB or grey, with at most one alpha band: what the encoders and the page expect.
VImage to_8bit(VImage im) {
    VipsInterpretation in = im.interpretation();
    if (in == VIPS_INTERPRETATION_B_W || in == VIPS_INTERPRETATION_GREY16) {
        if (in == VIPS_INTERPRETATION_GREY16) im = im.colourspace(VIPS_INTERPRETATION_B_W);
    } else if (in != VIPS_INTERPRETATION_sRGB) {
        try {
            im = im.colourspace(VIPS_INTERPRETATION_sRGB);
        } catch (const vips::VError&) {
            // Unknown interpretation (multiband): keep the bands as they are and only cast.
        }
    }
    if (im.bands() > 4) im = im.extract_band(0, VImage::option()->set("n", 4));
    if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
    return im;
}

// Opaque images become JPEG at quality 82, images with an alpha band PNG. Metadata is dropped:
// the pixels are already upright, so a kept orientation tag would turn them a second time.
std::optional<std::string> encode(VImage im) {
    try {
        im = to_8bit(im);
        void* buf = nullptr;
        size_t len = 0;
        if (im.has_alpha())
            im.write_to_buffer(".png", &buf, &len, VImage::option()->set("strip", true));
        else
            im.write_to_buffer(".jpg", &buf, &len, VImage::option()->set("Q", 82)->set("strip", true));
        std::optional<std::string> out;
        if (buf && len > 0) out.emplace(static_cast<const char*>(buf), len);
        g_free(buf);
        return out;
    } catch (const vips::VError& e) {
        util::trace("thumbnail not encoded: %s", e.what());
        return std::nullopt;
    }
}

VImage apply_flip(VImage im, int flip) {
    switch (flip) {
        case 3: return im.rot(VIPS_ANGLE_D180);
        case 5: return im.rot(VIPS_ANGLE_D270);
        case 6: return im.rot(VIPS_ANGLE_D90);
        default: return im;
    }
}

// A developed or embedded RAW picture (LibRaw's output) scaled to at most s, turned by flip.
std::optional<std::string> from_libraw(libraw_processed_image_t* t, uint32_t s, int flip) {
    try {
        if (t->type == LIBRAW_IMAGE_JPEG) {
            VipsBlob* blob = vips_blob_new(nullptr, t->data, t->data_size);
            std::optional<std::string> out;
            try {
                out = encode(apply_flip(
                    VImage::thumbnail_buffer(
                        blob, int(s),
                        VImage::option()->set("height", int(s))->set("size", VIPS_SIZE_DOWN)->set("no_rotate", true)),
                    flip));
            } catch (const vips::VError& e) {
                util::trace("camera preview not scaled: %s", e.what());
            }
            vips_area_unref(VIPS_AREA(blob));
            return out;
        }
        if (t->type == LIBRAW_IMAGE_BITMAP && (t->bits == 8 || t->bits == 16)) {
            VImage im = VImage::new_from_memory(t->data, t->data_size, t->width, t->height, t->colors,
                                                t->bits == 8 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT);
            if (t->bits == 16) im = im.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
            im = im.thumbnail_image(int(s), VImage::option()->set("height", int(s))->set("size", VIPS_SIZE_DOWN));
            return encode(apply_flip(im, flip));
        }
    } catch (const vips::VError& e) {
        util::trace("camera picture not scaled: %s", e.what());
    }
    return std::nullopt;
}

// Longest edge of the preview LibRaw unpacked (a JPEG's is read from its header).
int preview_edge(libraw_processed_image_t* t) {
    if (t->type == LIBRAW_IMAGE_BITMAP) return std::max<int>(t->width, t->height);
    try {
        VImage head = VImage::new_from_buffer(t->data, t->data_size, "");
        return std::max(head.width(), head.height());
    } catch (const vips::VError& e) {
        util::trace("camera preview unreadable: %s", e.what());
        return 0;
    }
}

// A camera RAW file. The preview the camera stored is quick, but often smaller than asked (a
// 160 px thumbnail, or a 1024 px preview for a large view); then the sensor data is developed
// as the full picture, at half resolution when that still covers s.
std::optional<std::string> raw_image(const std::string& path, uint32_t s) {
    libraw_data_t* lr = libraw_init(0);
    if (!lr) return std::nullopt;
    std::optional<std::string> out;
    if (libraw_open_file(lr, path.c_str()) == LIBRAW_SUCCESS) {
        const int flip = lr->sizes.flip;
        const uint32_t full = std::max<uint32_t>(lr->sizes.width, lr->sizes.height);
        const uint32_t want = std::min(s, full);
        int err = 0;
        if (libraw_unpack_thumb(lr) == LIBRAW_SUCCESS) {
            if (libraw_processed_image_t* t = libraw_dcraw_make_mem_thumb(lr, &err)) {
                if (uint32_t(preview_edge(t)) >= want) out = from_libraw(t, s, flip);
                libraw_dcraw_clear_mem(t);
            }
        }
        if (!out && full > 0 && libraw_unpack(lr) == LIBRAW_SUCCESS) {
            lr->params.half_size = full / 2 >= s;
            lr->params.use_camera_wb = 1;
            if (libraw_dcraw_process(lr) == LIBRAW_SUCCESS) {
                // The developed picture is already upright.
                if (libraw_processed_image_t* t = libraw_dcraw_make_mem_image(lr, &err)) {
                    out = from_libraw(t, s, 0);
                    libraw_dcraw_clear_mem(t);
                }
            }
        }
    }
    libraw_close(lr);
    return out;
}

bool is_raw_ext(std::string_view e) {
    return e == "cr2" || e == "cr3" || e == "nef" || e == "arw" || e == "dng" || e == "orf" || e == "raf";
}

bool is_jpeg2000_ext(std::string_view e) {
    return e == "jp2" || e == "j2k" || e == "jpx" || e == "jpf" || e == "j2c";
}

std::optional<std::string> vips_file(const std::string& path, uint32_t s, bool rotate) {
    try {
        int target = int(s);
        // libvips 8.14 picks the wrong resolution level of a JPEG 2000 file when told to only
        // shrink (a 1000×500 image came out 250×125 for 360). So for those the never-enlarge
        // rule is applied here: a box no larger than the image itself, scaled both ways.
        const bool jp2 = is_jpeg2000_ext(lower_ext(path));
        if (jp2) {
            VImage head = VImage::new_from_file(path.c_str());
            target = std::min(target, std::max(head.width(), head.height()));
        }
        // Made last: the call that takes the options frees them, nothing else does.
        vips::VOption* opt = VImage::option()->set("height", target);
        if (!jp2) opt->set("size", VIPS_SIZE_DOWN);
        if (!rotate) opt->set("no_rotate", true);
        return encode(VImage::thumbnail(path.c_str(), target, opt));
    } catch (const vips::VError& e) {
        util::trace("%s: no thumbnail: %s", path.c_str(), e.what());
        return std::nullopt;
    }
}

// ---- freedesktop thumbnailers ----

struct Registry {
    std::string key;                          // the environment it was read under
    std::map<std::string, std::string> exec;  // MIME type → Exec line (first registration wins)
};

std::vector<std::string> thumbnailer_dirs() {
    std::vector<std::string> dirs;
    dirs.push_back(util::data_home());
    const char* dd = std::getenv("XDG_DATA_DIRS");
    std::string list = (dd && *dd) ? dd : "/usr/local/share/:/usr/share/";
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find(':', i);
        if (j == std::string::npos) j = list.size();
        if (j > i && list[i] == '/') dirs.push_back(list.substr(i, j - i));
        i = j + 1;
    }
    for (auto& d : dirs) d = std::string(util::trim_trailing_slashes(d)) + "/thumbnailers";
    return dirs;
}

bool try_exec_ok(const std::string& prog) {
    if (prog.empty()) return true;
    if (prog[0] == '/') return access(prog.c_str(), X_OK) == 0;
    gchar* found = g_find_program_in_path(prog.c_str());
    bool ok = found != nullptr;
    g_free(found);
    return ok;
}

void load_dir(const std::string& dir, Registry* reg) {
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& de : std::filesystem::directory_iterator(dir, ec))
        if (de.path().extension() == ".thumbnailer") files.push_back(de.path().string());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        GKeyFile* kf = g_key_file_new();
        if (g_key_file_load_from_file(kf, f.c_str(), G_KEY_FILE_NONE, nullptr)) {
            const char* grp = "Thumbnailer Entry";
            gchar* exec = g_key_file_get_string(kf, grp, "Exec", nullptr);
            gchar* tryexec = g_key_file_get_string(kf, grp, "TryExec", nullptr);
            gsize n = 0;
            gchar** mimes = g_key_file_get_string_list(kf, grp, "MimeType", &n, nullptr);
            if (exec && *exec && mimes && try_exec_ok(tryexec ? tryexec : "")) {
                for (gsize i = 0; i < n; ++i)
                    if (mimes[i][0]) reg->exec.emplace(mimes[i], exec);
            }
            g_strfreev(mimes);
            g_free(tryexec);
            g_free(exec);
        }
        g_key_file_free(kf);
    }
}

std::mutex g_reg_mutex;
Registry g_reg;
bool g_reg_loaded = false;

// Substitutes the field codes of a thumbnailer's Exec line in every argument.
std::vector<std::string> expand(const std::vector<std::string>& argv, const std::string& in, const std::string& uri,
                                const std::string& out, uint32_t s) {
    std::vector<std::string> r;
    for (const auto& a : argv) {
        std::string x;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != '%' || i + 1 == a.size()) {
                x += a[i];
                continue;
            }
            char c = a[++i];
            if (c == 'i') x += in;
            else if (c == 'u') x += uri;
            else if (c == 'o') x += out;
            else if (c == 's') x += std::to_string(s);
            else if (c == '%') x += '%';
        }
        r.push_back(std::move(x));
    }
    return r;
}

}  // namespace

namespace {
std::atomic<bool> vips_started{false};
}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        vips_init("zelvo");
        vips_started = true;
        // The operation cache would answer a changed file with its old pixels, and the pools
        // already give the parallelism: one vips worker per request.
        vips_cache_set_max(0);
        vips_concurrency_set(1);
    });
}

void shutdown() {
    if (vips_started.exchange(false)) vips_shutdown();
}

std::optional<std::string> from_path(const std::string& path, uint32_t s) {
    init();
    std::string ext = lower_ext(path);
    if (is_raw_ext(ext)) {
        if (auto r = raw_image(path, s)) return r;
    }
    // ImageMagick's TGA loader reports a bogus orientation.
    return vips_file(path, s, ext != "tga");
}

std::optional<std::string> from_source(std::string_view bytes, uint32_t s) {
    init();
    if (bytes.empty()) return std::nullopt;
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    std::optional<std::string> out;
    try {
        out = encode(VImage::thumbnail_buffer(blob, int(s),
                                              VImage::option()->set("height", int(s))->set("size", VIPS_SIZE_DOWN)));
    } catch (const vips::VError& e) {
        util::trace("thumbnailer output not scaled: %s", e.what());
    }
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

std::string mime_type(const std::string& path) {
    GFile* f = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(f, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    std::string mime;
    if (info) {
        const char* ct = g_file_info_get_content_type(info);
        if (ct) {
            gchar* m = g_content_type_get_mime_type(ct);
            if (m) mime = m;
            g_free(m);
        }
        g_object_unref(info);
    }
    g_object_unref(f);
    return mime;
}

std::optional<std::string> thumbnailer_for(const std::string& mime) {
    if (mime.empty()) return std::nullopt;
    auto dirs = thumbnailer_dirs();
    std::string key;
    for (const auto& d : dirs) key += d + '\n';
    std::lock_guard lk(g_reg_mutex);
    if (!g_reg_loaded || g_reg.key != key) {
        g_reg = Registry{key, {}};
        for (const auto& d : dirs) load_dir(d, &g_reg);
        g_reg_loaded = true;
    }
    // Exact types only: every type counts as a subtype of application/octet-stream (and every
    // text type of text/plain), so parent matching would send arbitrary files to one program.
    if (auto it = g_reg.exec.find(mime); it != g_reg.exec.end()) return it->second;
    return std::nullopt;
}

Outcome thumbnail(const std::string& path, uint32_t s, std::chrono::milliseconds limit, std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    init();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return {};
    std::string mime = mime_type(path);
    if (S_ISREG(st.st_mode) && (mime == "application/pdf" || mime.rfind("image/svg", 0) == 0)) {
        if (auto r = vips_file(path, s, true)) return {Outcome::image, std::move(*r)};
    }
    auto exec = thumbnailer_for(mime);
    if (!exec) return {};

    gint argc = 0;
    gchar** parsed = nullptr;
    if (!g_shell_parse_argv(exec->c_str(), &argc, &parsed, nullptr)) return {};
    std::vector<std::string> tmpl(parsed, parsed + argc);
    g_strfreev(parsed);
    // ffmpegthumbnailer's -f draws film-strip edges; a preview tile wants the bare frame.
    if (!tmpl.empty() && std::filesystem::path(tmpl[0]).filename() == "ffmpegthumbnailer")
        tmpl.erase(std::remove(tmpl.begin(), tmpl.end(), "-f"), tmpl.end());

    std::string dir = util::tmp_file("ql");
    if (mkdir(dir.c_str(), 0700) != 0) return {};
    std::string out = dir + "/thumbnail.png";
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    auto argv = expand(tmpl, path, uri ? uri : "", out, s);
    g_free(uri);

    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto left = limit > spent ? limit - spent : std::chrono::milliseconds(0);
    util::RunResult rr = util::run(argv, {left, dir, stop});
    std::string bytes;
    bool read = rr == util::RunResult::ok && util::read_file(out, &bytes);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (rr == util::RunResult::timed_out) return {Outcome::gave_up, {}};
    if (!read || bytes.empty()) return {};
    if (auto r = from_source(bytes, s)) return {Outcome::image, std::move(*r)};
    return {};
}

}  // namespace zelvo::thumbs::render
