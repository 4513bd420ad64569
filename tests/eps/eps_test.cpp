/*
 * Builds small EPS files byte by byte and checks how their parts are parsed and which source a
 * thumbnail is taken from. The helpers nest: resource output goes into photoshop_block, and
 * dos_eps wraps a PostScript section and a TIFF behind a binary header. The plain tests hand such
 * strings straight to the parsers. The fixture tests write them to disk and call thumbnail, mostly
 * with a shell script in place of Ghostscript whose traces show whether and how it ran.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "eps/eps.h"
#include "testutil/temp_dir.h"
#include "thumbs/images.h"
#include "thumbs/render.h"

namespace zelvo::eps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lowest byte first, as the DOS header stores its numbers: le32(30) gives 1E 00 00 00.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 255);
    return s;
}
// Highest byte first, as Photoshop resources store theirs. Bits above the given width are dropped;
// be(1036, 2) gives 04 0C.
std::string be(uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += char((v >> (8 * i)) & 255);
    return s;
}

const char* kEps =
    "%!PS-Adobe-3.0 EPSF-3.0\n"
    "%%BoundingBox: 0 0 612 792\n"
    "%%EndComments\n"
    "1 0 0 setrgbcolor 100 100 300 400 rectfill\n"
    "0 0 1 setrgbcolor 20 setlinewidth newpath 0 0 moveto 612 792 lineto stroke\n"
    "showpage\n%%EOF\n";

// DOS EPS: 30-byte header, the PostScript section, then the TIFF preview.
std::string dos_eps(std::string_view ps, std::string_view tiff) {
    std::string h = "\xC5\xD0\xD3\xC6";
    // Four signature bytes, six 4-byte fields and the two bytes below make up the 30, so the
    // PostScript starts at 30 and the TIFF right behind it. The zero pair marks an absent section.
    h += le32(30) + le32(uint32_t(ps.size())) + le32(0) + le32(0);
    h += le32(uint32_t(30 + ps.size())) + le32(uint32_t(tiff.size()));
    h += "\xFF\xFF";
    return h + std::string(ps) + std::string(tiff);
}

std::string resource(uint16_t id, std::string_view name, std::string_view data) {
    std::string r = "8BIM" + be(id, 2);
    r += char(name.size());
    r += name;
    // The length byte and the name together must fill an even number of bytes. "ab" takes 3 and
    // gets a pad; an empty name becomes two zero bytes.
    if ((1 + name.size()) % 2) r += '\0';
    // The stored length leaves out the pad: "odd" is recorded as 3 though 4 bytes follow, so a
    // reader has to round up to reach the next resource.
    r += be(uint32_t(data.size()), 4);
    r += data;
    if (data.size() % 2) r += '\0';
    return r;
}

// The hex block of a Photoshop EPS: 64 digits a line, each line with a stray digit at its end.
std::string photoshop_block(std::string_view resources) {
    static const char* hex = "0123456789abcdef";
    std::string lines = "%%BeginPhotoshop: " + std::to_string(resources.size()) + "\r\n% ";
    for (size_t i = 0; i < resources.size(); ++i) {
        unsigned char c = resources[i];
        lines += hex[c >> 4];
        lines += hex[c & 15];
        // The stray F would shift all later digits by half a byte if a reader simply joined the
        // hex digits of all lines.
        if (i % 32 == 31) lines += "F\r\n% ";
    }
    return lines + "\n%%EndPhotoshop\n";
}

TEST(BoundingBox, ResolutionTable) {
    struct Case {
        std::string section;
        uint32_t s;
        std::string arg;
    } cases[] = {
        {"%%BoundingBox: 0 0 612 792\n", 360, "-r32.73"},
        {"%%BoundingBox: 0 0 10 10\n", 2400, "-r1200.00"},
        {"%%BoundingBox: 0 0 100000 5\n", 32, "-r4.00"},
        {"no box at all", 600, "-r72.00"},                                          // extent 600
        {"%%BoundingBox: 0 0 612\n", 600, "-r72.00"},                                // three numbers
        {"%%BoundingBox: 50 0 10 10\n", 600, "-r72.00"},                             // x0 >= x1
        {"%%BoundingBox: (atend)\n%%BoundingBox: 0 0 300 300\n", 300, "-r36.00"},    // only the first line counts
        {"%%HiResBoundingBox: 0 0 144.5 72\n%%BoundingBox: 0 0 612 792\n", 289, "-r144.00"},
        {"%%HiResBoundingBox: 0 0 x 72\n%%BoundingBox: 0 0 720 36\n", 100, "-r10.00"},
        {"%%BoundingBox:\t0 0 360 x 180\r0 0 1 1\n", 360, "-r72.00"},               // junk pieces dropped
        {"%%BoundingBox: 0 0 inf 720\n", 360, "-r43.20"},                            // "inf" is no number
    };
    // The expected value is size * 72 / longer side of the box, held between 4 and 1200. For 612
    // by 792 at 360 that is 360 * 72 / 792 = 32.73; a 10-point box would give 17280 and is capped.
    // An unusable box counts as extent 600, so the "inf" row, left with three numbers, gives 360 *
    // 72 / 600 = 43.20.
    for (const auto& c : cases) EXPECT_EQ(resolution_arg(c.s, bbox(c.section)), c.arg) << c.section;
}

TEST(DosHeader, Sections) {
    std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n";
    std::string d = dos_eps(ps, "TIFFDATA");
    auto h = dos_header(d);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ps_start, 30u);
    EXPECT_EQ(h->tiff_len, 8u);
    EXPECT_EQ(ps_section(d), ps);

    // One byte short of a full header.
    EXPECT_FALSE(dos_header(d.substr(0, 29)));
    EXPECT_FALSE(dos_header("%!PS-Adobe-3.0 EPSF-3.0 and more than thirty bytes"));
    // A start past the end means the whole file; a length past the end is cut at the end.
    std::string far = d;
    far.replace(4, 4, le32(100000));
    EXPECT_EQ(ps_section(far), far);
    std::string longer = d;
    // Added to the start of 30 in 32 bits, this length would wrap round to 14, so the end has to
    // be computed without overflow. The expected section then also takes in the TIFF bytes.
    longer.replace(8, 4, le32(0xFFFFFFF0u));
    EXPECT_EQ(ps_section(longer), longer.substr(30));
}

TEST(Photoshop, ThumbnailResource) {
    // The JPEG sits behind a 28-byte header inside the resource. To reach it the parser must step
    // over the padded first resource and go on after the 1036 one whose data is no JPEG.
    std::string jpeg = test::save_buffer(test::gradient(40, 30), ".jpg");
    std::string header(28, 'h');
    std::string res = resource(1005, "ab", "odd");                 // padded name and data
    res += resource(1036, "", header + "not a jpeg at byte 28");   // skipped
    res += resource(1033, "", header + jpeg);
    std::string doc = "%!PS-Adobe-3.0 EPSF-3.0\n" + photoshop_block(res) + "%%EOF\n";
    EXPECT_EQ(photoshop_thumb(doc), jpeg);

    // A resource running past the end, a wrong signature, no end marker: nothing.
    std::string cut = resource(1036, "", header + jpeg);
    cut.resize(cut.size() - 10);
    EXPECT_FALSE(photoshop_thumb(photoshop_block(cut)));
    // Only the signature changes here; lengths and the JPEG stay intact, so the signature alone
    // causes the refusal.
    EXPECT_FALSE(photoshop_thumb(photoshop_block("8BIX" + resource(1036, "", header + jpeg).substr(4))));
    std::string open = photoshop_block(res);
    EXPECT_FALSE(photoshop_thumb(open.substr(0, open.find("%%EndPhotoshop"))));
}

struct EpsFixture : ::testing::Test {
    // Must stay declared before tmpdir, whose initializer uses it.
    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp / "t"};
    EpsFixture() { test::make_dir(tmp / "t"); }
    // A stand-in Ghostscript: logs its arguments, then runs body.
    std::string fake_gs(const std::string& body) {
        // Each call writes the same path, so a later body also runs through a path returned
        // earlier.
        std::string p = tmp / "bin/gs";
        // One argument per line, appended, so a second run would add to the log. The script's exit
        // status is that of body.
        test::write_file(p, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> " + tmp / "gs-args" + "; done\n" + body + "\n");
        chmod(p.c_str(), 0755);
        return p;
    }
    bool temp_folder_empty() { return fs::is_empty(tmp / "t"); }
};

TEST_F(EpsFixture, GhostscriptRendersTheBoxAtTheRequestedSize) {
    if (!fs::exists("/usr/bin/gs")) GTEST_SKIP() << "Ghostscript not installed";
    std::string p = tmp / "Logo.EPS";
    test::write_file(p, kEps);
    auto png = thumbnail(p, 360, thumbs::render::from_source);
    ASSERT_TRUE(png);
    test::Decoded d = test::decode(*png);
    EXPECT_TRUE(d.png);
    EXPECT_EQ(d.bands, 4);
    EXPECT_EQ(d.height, 360);
    // 612 points at 32.73 dpi make about 278 pixels; the tolerance allows for rounding.
    EXPECT_NEAR(d.width, 278, 2);
    EXPECT_TRUE(temp_folder_empty());

    // A DOS EPS is rendered from its PostScript section by Ghostscript as well.
    std::string tiff = test::save_buffer(test::gradient(64, 48), ".tif");
    std::string dp = tmp / "dos.eps";
    test::write_file(dp, dos_eps(kEps, tiff));
    auto dpng = thumbnail(dp, 100, thumbs::render::from_source);
    ASSERT_TRUE(dpng);
    // A PNG proves that Ghostscript drew it, because the TIFF preview comes back as a JPEG.
    EXPECT_TRUE(test::decode(*dpng).png);
}

TEST_F(EpsFixture, ArgumentsAndRejectedOutput) {
    // Ghostscript "succeeds" with a 100-byte file: rejected, the Photoshop preview follows.
    std::string gs = fake_gs("for a in \"$@\"; do case \"$a\" in -sOutputFile=*) head -c 100 /dev/zero > \"${a#-sOutputFile=}\";; esac; done");
    std::string jpeg = test::save_buffer(test::gradient(40, 30), ".jpg");
    std::string p = tmp / "art.eps";
    test::write_file(p, std::string(kEps) + photoshop_block(resource(1036, "", std::string(28, 'h') + jpeg)));
    // The first path does not exist, so the search has to move on to the second.
    auto r = thumbnail(p, 360, thumbs::render::from_source, {tmp / "missing/gs", gs});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, jpeg);

    std::istringstream in(test::read_all(tmp / "gs-args"));
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // Eleven fixed arguments, the output and the input. Since the log is appended to, the count
    // also shows that the script ran just once.
    ASSERT_EQ(args.size(), 13u);
    std::vector<std::string> fixed = {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-dFirstPage=1",
                                      "-dLastPage=1", "-sDEVICE=pngalpha", "-dTextAlphaBits=4",
                                      "-dGraphicsAlphaBits=4", "-r32.73"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11), fixed);
    std::string prefix = "-sOutputFile=" + tmp / "t" + "/zelvo-" + std::to_string(getpid()) + "-";
    // The middle of the file name varies, so only its beginning and its ending are compared.
    EXPECT_EQ(args[11].rfind(prefix, 0), 0u) << args[11];
    EXPECT_EQ(args[11].substr(args[11].size() - 4), ".png");
    EXPECT_EQ(args[12], p);
    EXPECT_TRUE(temp_folder_empty());

    // Failing Ghostscript and no stored preview: nothing.
    std::string plain = tmp / "plain.ps";
    test::write_file(plain, kEps);
    EXPECT_FALSE(thumbnail(plain, 360, thumbs::render::from_source, {fake_gs("exit 1")}));
    EXPECT_FALSE(thumbnail(tmp / "gone.eps", 360, thumbs::render::from_source, {gs}));
}

TEST_F(EpsFixture, DosTiffPreviewWithoutGhostscript) {
    std::string tiff = test::save_buffer(test::gradient(640, 480), ".tif");
    std::string p = tmp / "dos.eps";
    test::write_file(p, dos_eps(kEps, tiff));
    // The empty list leaves no Ghostscript to try. The 640 by 480 preview is scaled by 200 / 640,
    // which gives a height of 150.
    auto r = thumbnail(p, 200, thumbs::render::from_source, {});
    ASSERT_TRUE(r);
    test::Decoded d = test::decode(*r);
    EXPECT_TRUE(d.jpeg);
    EXPECT_EQ(d.width, 200);
    EXPECT_EQ(d.height, 150);
}

TEST_F(EpsFixture, LargeFileUsesItsXmpPreviewFirst) {
    std::string gs = fake_gs("touch " + tmp / "gs-ran");
    std::string jpeg = test::save_buffer(test::gradient(50, 50), ".jpg");
    std::string xmp = "<x:xmpmeta><rdf:li xmpGImg:image=\"";
    {
        // base64 through GLib to keep the fixture independent of the decoder under test.
        gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size());
        xmp += b;
        g_free(b);
    }
    xmp += "\"/></x:xmpmeta>\n";
    // The 30 MiB of trailing spaces push the file over the 25 MiB limit without changing its
    // content.
    std::string big = std::string(kEps) + xmp + std::string(30u << 20, ' ');
    std::string p = tmp / "poster.eps";
    test::write_file(p, big);
    auto r = thumbnail(p, 360, thumbs::render::from_source, {gs});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, jpeg);
    EXPECT_FALSE(fs::exists(tmp / "gs-ran"));

    // Below 25 MiB Ghostscript goes first (and here fails), then the same preview.
    std::string small = tmp / "small.eps";
    test::write_file(small, std::string(kEps) + xmp);
    // The script exits with success but writes no output file, and that too counts as a failure.
    EXPECT_EQ(thumbnail(small, 360, thumbs::render::from_source, {gs}), jpeg);
    EXPECT_TRUE(fs::exists(tmp / "gs-ran"));
}

}  // namespace
}  // namespace zelvo::eps
