#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "eps/xmp.h"
#include "testutil/temp_dir.h"
#include "thumbs/dng.h"
#include "thumbs/generate.h"
#include "thumbs/images.h"
#include "thumbs/render.h"
#include "thumbs/standin.h"
#include "thumbs/thumbs.h"

namespace zelvo::thumbs {
namespace {

namespace fs = std::filesystem;
// The XMP reader lives with the PostScript code; the InDesign path here is its other user.
using eps::decode_jpeg;
using eps::extract_xmp_jpeg;

std::string base64(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += a[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += a[(acc << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

// JPEG-framed bytes of a given total size, with a tag so candidates can be told apart.
std::string fake_jpeg(size_t size, char tag) {
    std::string j = "\xFF\xD8";
    j += std::string(size - 4, tag);
    j += "\xFF\xD9";
    return j;
}

std::string attr(std::string_view jpeg) { return "<rdf:li xmpGImg:image=\"" + base64(jpeg) + "\"/>\n"; }

TEST(IsRaster, Table) {
    for (auto p : {"/a/photo.jpg", "/a/scan.tiff", "x.psb", "/a/b.c/raw.cr3", "/icon.icns", "/a.avif"})
        EXPECT_TRUE(is_raster(p)) << p;
    for (auto p : {"/a/archive.tar", "/a/noext", "/a/x.pdf", "/a/.jpg.txt", "/a/jpg"}) EXPECT_FALSE(is_raster(p)) << p;
    // Callers lower-case first.
    EXPECT_FALSE(is_raster("/a/Photo.JPG"));
}

TEST(Xmp, FormsBreaksAndChoice) {
    std::string small = fake_jpeg(300, 's'), large = fake_jpeg(900, 'L'), mid = fake_jpeg(600, 'm');

    // Attribute and element forms.
    EXPECT_EQ(extract_xmp_jpeg("<x " + attr(small) + ">"), small);
    EXPECT_EQ(extract_xmp_jpeg("<xmpGImg:image>" + base64(small) + "</xmpGImg:image>"), small);

    // "&#xA;" (and "&#xa;") line breaks inside the value decode as if unbroken.
    std::string b64 = base64(large), broken;
    for (size_t i = 0; i < b64.size(); i += 76) broken += b64.substr(i, 76) + (i % 152 ? "&#xA;" : "&#xa;");
    EXPECT_EQ(extract_xmp_jpeg("xmpGImg:image=\"" + broken + "\""), large);

    // Without page information the largest wins, whatever the order.
    EXPECT_EQ(extract_xmp_jpeg(attr(small) + attr(large) + attr(mid)), large);
    EXPECT_EQ(extract_xmp_jpeg(attr(large) + attr(small)), large);

    // "pageNumber" (or "PageInfo") within 800 bytes before the key wins at once.
    EXPECT_EQ(extract_xmp_jpeg("<xmpTPg:pageNumber>1</xmpTPg:pageNumber>" + attr(small) + attr(large)), small);
    EXPECT_EQ(extract_xmp_jpeg("<stPg:PageInfo/>" + attr(mid) + attr(large)), mid);
    EXPECT_EQ(extract_xmp_jpeg("pageNumber" + std::string(900, ' ') + attr(small) + attr(large)), large);

    // Values too short, not JPEG-framed, or without a usable form are skipped.
    EXPECT_FALSE(extract_xmp_jpeg(attr(fake_jpeg(100, 't'))));          // 136 base64 characters
    EXPECT_FALSE(extract_xmp_jpeg(attr(std::string(400, 'n'))));
    EXPECT_FALSE(extract_xmp_jpeg("xmpGImg:image " + base64(large)));
    EXPECT_FALSE(extract_xmp_jpeg("xmpGImg:image="));
    EXPECT_EQ(extract_xmp_jpeg(attr(std::string(400, 'n')) + attr(small)), small);
}

TEST(Xmp, DecodeDetails) {
    std::string j = fake_jpeg(400, 'q');
    // Trailing zero bytes are stripped before the framing test; padding and white space ignored.
    EXPECT_EQ(decode_jpeg(base64(j + std::string(3, '\0'))), j);
    std::string spaced = base64(j);
    spaced.insert(100, " \n\t");
    EXPECT_EQ(decode_jpeg(spaced), j);
    // A count leaving remainder 1 loses its last character.
    std::string unpadded = base64(j);
    while (unpadded.back() == '=') unpadded.pop_back();
    if (unpadded.size() % 4 == 0) GTEST_SKIP();
    EXPECT_EQ(decode_jpeg(unpadded), j);
}

TEST(Xmp, ZeroByteJumpsToNextPage) {
    std::string j = fake_jpeg(3000, 'z');
    std::string b64 = base64(j);
    std::string head = "xmpGImg:image=\"";
    // Break the value at a 4-character boundary, put a zero and junk up to the next 4 KiB
    // boundary; the junk is base64 letters, so reading it would spoil the image.
    std::string doc = head + b64.substr(0, 1000);
    doc += '\0';
    while (doc.size() % 4096) doc += 'A';
    doc += b64.substr(1000) + "\"";
    EXPECT_EQ(extract_xmp_jpeg(doc), j);
}

// Small hand-made Photoshop file: header, three empty sections, raw planar RGB.
std::string make_psd(int w, int h) {
    auto be16 = [](std::string& s, int v) { s += char(v >> 8); s += char(v & 255); };
    auto be32 = [](std::string& s, uint32_t v) {
        for (int sh = 24; sh >= 0; sh -= 8) s += char((v >> sh) & 255);
    };
    std::string p = "8BPS";
    be16(p, 1);
    p += std::string(6, '\0');
    be16(p, 3);
    be32(p, uint32_t(h));
    be32(p, uint32_t(w));
    be16(p, 8);
    be16(p, 3);
    be32(p, 0);
    be32(p, 0);
    be32(p, 0);
    be16(p, 0);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < w * h; ++i) p += char((i * (c + 1)) & 255);
    return p;
}

struct GenFixture : ::testing::Test {
    test::TempDir tmp;
    test::ScopedEnv cache{"XDG_CACHE_HOME", tmp / "cache"};
};

TEST_F(GenFixture, RasterFormats) {
    // Orientation 6: stored 60×40, shown 40×60.
    std::string rotated = tmp / "Photo.JPG";
    test::save(test::gradient(60, 40), rotated, 6);
    Outcome o = generate(rotated, 32);
    ASSERT_EQ(o.kind, Outcome::image);
    test::Decoded d = test::decode(o.bytes);
    EXPECT_TRUE(d.jpeg);
    EXPECT_EQ(d.height, 32);
    EXPECT_EQ(d.width, 21);

    struct Case {
        std::string name;
        bool alpha;
        bool want_png;
    } cases[] = {
        {"opaque.png", false, false}, {"clear.png", true, true}, {"scan.tif", false, false},
        {"clear.tiff", true, true},   {"anim.gif", false, false}, {"pic.webp", false, false},
        {"scan.jp2", false, false},
    };
    for (const auto& c : cases) {
        std::string p = tmp / c.name;
        test::save(test::gradient(500, 250, c.alpha), p);
        Outcome r = generate(p, 100);
        ASSERT_EQ(r.kind, Outcome::image) << c.name;
        test::Decoded dd = test::decode(r.bytes);
        EXPECT_EQ(dd.png, c.want_png) << c.name;
        EXPECT_EQ(dd.jpeg, !c.want_png) << c.name;
        EXPECT_EQ(dd.width, 100) << c.name;
        EXPECT_EQ(dd.height, 50) << c.name;
    }

    // JPEG 2000 at the sizes the page asks, and never enlarged (its decoder once misscaled these).
    std::string jp2 = tmp / "big.jp2";
    test::save(test::gradient(1000, 500), jp2);
    for (auto [asked, w, h] : {std::tuple{360, 360, 180}, {640, 640, 320}, {2000, 1000, 500}}) {
        Outcome r = generate(jp2, uint32_t(asked));
        ASSERT_EQ(r.kind, Outcome::image) << asked;
        test::Decoded dd = test::decode(r.bytes);
        EXPECT_EQ(dd.width, w) << asked;
        EXPECT_EQ(dd.height, h) << asked;
    }

    // A camera extension on a file LibRaw cannot open: the image decoder still reads it.
    std::string nef = tmp / "not-really.NEF";
    test::save(test::gradient(300, 200), tmp / "src.jpg");
    fs::copy_file(tmp / "src.jpg", nef);
    Outcome n = generate(nef, 150);
    ASSERT_EQ(n.kind, Outcome::image);
    EXPECT_EQ(test::decode(n.bytes).width, 150);

    std::string psd = tmp / "layers.psd";
    test::write_file(psd, make_psd(80, 40));
    Outcome p = generate(psd, 40);
    ASSERT_EQ(p.kind, Outcome::image);
    EXPECT_EQ(test::decode(p.bytes).width, 40);
}

// Red, green and blue at one point of an encoded thumbnail.
std::array<int, 3> pixel(const std::string& bytes, double fx, double fy) {
    vips::VImage im = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    auto v = im.getpoint(int(fx * (im.width() - 1)), int(fy * (im.height() - 1)));
    return {int(v[0]), int(v[1]), int(v[2])};
}

TEST_F(GenFixture, CameraRaw) {
    // The stored 160×120 preview serves small sizes; larger ones develop the 1400×1050 sensor
    // data (upright, never enlarged). Preview and picture are each other's negative.
    struct Case {
        int orientation, asked, w, h;
        bool from_preview;
    } cases[] = {
        {1, 96, 96, 72, true},        {1, 360, 360, 270, false}, {1, 1100, 1100, 825, false},
        {1, 2400, 1400, 1050, false}, {6, 96, 72, 96, true},     {6, 360, 270, 360, false},
    };
    for (int orientation : {1, 6}) {
        std::string dng = tmp / ("IMG_" + std::to_string(orientation) + ".DNG");
        test::DngLayout layout;
        layout.orientation = orientation;
        test::write_file(dng, test::make_dng(layout));
        for (const auto& c : cases) {
            if (c.orientation != orientation) continue;
            std::string at = dng + " at " + std::to_string(c.asked);
            Outcome o = generate(dng, uint32_t(c.asked));
            ASSERT_EQ(o.kind, Outcome::image) << at;
            test::Decoded d = test::decode(o.bytes);
            EXPECT_TRUE(d.jpeg) << at;
            EXPECT_EQ(d.width, c.w) << at;
            EXPECT_EQ(d.height, c.h) << at;
            // The picture's dark corner (top left, or top right once turned): black in the
            // developed picture, white in the preview.
            auto corner = pixel(o.bytes, orientation == 6 ? 0.98 : 0.02, 0.02);
            for (int v : corner) EXPECT_EQ(v > 128, c.from_preview) << at;
            // Along the top edge (right edge once turned) sits the red corner.
            auto red = orientation == 6 ? pixel(o.bytes, 0.98, 0.98) : pixel(o.bytes, 0.98, 0.02);
            EXPECT_EQ(red[0] > 128, !c.from_preview) << at;
            EXPECT_EQ(red[1] > 128, c.from_preview) << at;
        }
    }
}

// Videos go to the system's video thumbnailer (ffmpegthumbnailer), a frame at the asked size.
TEST_F(GenFixture, Video) {
    struct Case {
        const char* name;
        const char* codec;
    } cases[] = {{"clip.mp4", "libx264"}, {"clip.webm", "libvpx"}};
    for (const auto& c : cases) {
        std::string video = tmp / c.name;
        std::string cmd =
            std::string("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=1280x720:rate=10 -frames:v 5 ") +
            "-pix_fmt yuv420p -c:v " + c.codec + " -deadline realtime '" + video + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg (scripts/packages-test.txt) made no " << c.name;
        for (int asked : {360, 1100}) {
            Outcome o = generate(video, uint32_t(asked));
            ASSERT_EQ(o.kind, Outcome::image) << c.name << " at " << asked;
            test::Decoded d = test::decode(o.bytes);
            EXPECT_TRUE(d.jpeg) << c.name;
            EXPECT_EQ(d.width, asked) << c.name;
            EXPECT_NEAR(d.height, asked * 9 / 16, 1) << c.name;
        }
    }
}

TEST_F(GenFixture, FailedDecodeFallsBackToTheThumbnailer) {
    test::StandInThumbnailer standin(tmp);
    std::string png = tmp / "made-by-standin.png";
    test::save(test::gradient(400, 300), png);
    std::string psd = tmp / "damaged.psd";
    test::write_file(psd, "8BPS this is not a Photoshop file at all");
    standin.add(render::mime_type(psd), "echo \"$3\" >> " + tmp / "log" + "\ncp " + png + " \"$2\"");

    Outcome o = generate(psd, 200);
    ASSERT_EQ(o.kind, Outcome::image);
    test::Decoded d = test::decode(o.bytes);
    EXPECT_TRUE(d.jpeg);  // opaque output is re-encoded as JPEG at the requested size
    EXPECT_EQ(d.width, 200);
    EXPECT_EQ(test::read_all(tmp / "log"), "200\n");
    // Nothing is left in the temporary folder.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(e.path().filename().string().find("zelvo-" + std::to_string(getpid()) + "-"), std::string::npos)
            << e.path();
}

TEST_F(GenFixture, InDesignUsesOnlyItsXmp) {
    test::StandInThumbnailer standin(tmp);
    std::string jpeg = test::save_buffer(test::gradient(120, 80), ".jpg");
    std::string with = tmp / "Layout.INDD", without = tmp / "Empty.indt";
    test::write_file(with, std::string(5000, '\x01') + "<xmpTPg:pageNumber>1" + attr(jpeg) + std::string(100, '\x02'));
    test::write_file(without, std::string(5000, '\x01'));
    standin.add(render::mime_type(without), "touch " + tmp / "ran");

    Outcome o = generate(with, 32);
    ASSERT_EQ(o.kind, Outcome::image);
    EXPECT_EQ(o.bytes, jpeg);  // passed on unchanged, not scaled
    EXPECT_EQ(generate(without, 32).kind, Outcome::none);
    EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST_F(GenFixture, HangingThumbnailerIsGivenUpAndRetried) {
    test::StandInThumbnailer standin(tmp);
    std::string doc = tmp / "notes.zvtest";
    test::write_file(doc, "some plain text\n");
    std::string log = tmp / "pids";
    // The script and a child it starts: a time-out must end both (the whole process group).
    standin.add(render::mime_type(doc), "sleep 40 &\necho $! >> " + log + "\necho $$ >> " + log + "\nwait");
    auto read_pids = [&] {
        std::vector<pid_t> pids;
        std::istringstream in(test::read_all(log));
        for (pid_t p; in >> p;) pids.push_back(p);
        return pids;
    };

    // The limit starts at 300 ms and doubles until the script wrote both numbers before it was
    // given up: on a loaded machine the shell alone can take longer than 300 ms to start.
    std::vector<pid_t> pids;
    std::string limit_ms;
    for (int ms = 300; pids.size() < 2 && ms <= 4800; ms *= 2) {
        fs::remove(log);
        limit_ms = std::to_string(ms);
        test::ScopedEnv limit("ZELVO_TEST_QUICKLOOK_TIMEOUT_MS", limit_ms);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(thumbnail(doc, 360));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(ms) + std::chrono::seconds(10));
        EXPECT_FALSE(fs::exists(cache_dir() + "/" + cache_name(doc, 360)));  // a time-out leaves no trace
        pids = read_pids();
    }
    ASSERT_EQ(pids.size(), 2u);

    // Both processes are gone shortly after.
    for (pid_t p : pids) {
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = kill(p, 0) != 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(gone) << p;
    }

    // The next request tries again (the script runs again: more numbers in the log).
    test::ScopedEnv limit("ZELVO_TEST_QUICKLOOK_TIMEOUT_MS", limit_ms);
    EXPECT_FALSE(thumbnail(doc, 360));
    EXPECT_GT(read_pids().size(), 2u);
}

TEST_F(GenFixture, NoThumbnailerMeansNone) {
    test::StandInThumbnailer standin(tmp);  // no registrations of ours; the system's do not fit
    std::string blob = tmp / "data.bin";
    test::write_file(blob, std::string("\x01\x02\x03\x00\xff", 5));
    EXPECT_EQ(generate(blob, 360).kind, Outcome::none);
    EXPECT_EQ(generate(tmp / "vanished.jpg", 360).kind, Outcome::none);
}

}  // namespace
}  // namespace zelvo::thumbs
