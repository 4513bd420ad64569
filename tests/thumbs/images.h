// Test images made with libvips, and a look at what came back.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vips/vips8>

#include "thumbs/render.h"

namespace zelvo::test {

// A w×h colour gradient; with alpha a half-transparent fourth band.
inline vips::VImage gradient(int w, int h, bool alpha = false) {
    thumbs::render::init();
    vips::VImage x = vips::VImage::xyz(w, h);
    vips::VImage r = x[0] * (255.0 / w), g = x[1] * (255.0 / h);
    vips::VImage b = (r + g) / 2;
    vips::VImage im = r.bandjoin(g).bandjoin(b);
    if (alpha) im = im.bandjoin(g);
    im = im.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return im;
}

// Saves with the format chosen by the file name; orientation > 0 sets the EXIF tag.
inline void save(vips::VImage im, const std::string& path, int orientation = 0) {
    if (orientation > 0) {
        im = im.copy();
        im.set("orientation", orientation);
    }
    im.write_to_file(path.c_str());
}

inline std::string save_buffer(vips::VImage im, const char* suffix) {
    void* buf = nullptr;
    size_t len = 0;
    im.write_to_buffer(suffix, &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

struct Decoded {
    int width = 0, height = 0, bands = 0;
    bool png = false, jpeg = false;
};
inline Decoded decode(std::string_view bytes) {
    Decoded d;
    d.png = bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG";
    d.jpeg = bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xD8";
    thumbs::render::init();
    vips::VImage im = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    d.width = im.width();
    d.height = im.height();
    d.bands = im.bands();
    return d;
}

// Sets a file's modification time (seconds since 1970) without touching its bytes.
inline void set_mtime(const std::string& path, time_t secs) {
    timespec ts[2] = {{secs, 0}, {secs, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace zelvo::test
