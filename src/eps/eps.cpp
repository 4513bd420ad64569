/*
 * Turns a PostScript file into thumbnail bytes from two sources: a Ghostscript rendering and the
 * previews stored in the file. The size decides which source goes first, and the other serves as
 * the fallback. The bytes read into memory supply the stored previews and the bounding box, which
 * sets the rendering resolution; Ghostscript opens the file itself by its path. The helpers answer
 * nothing on malformed input, so control simply passes to the next source.
 */
#include "eps/eps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "eps/xmp.h"
#include "util/files.h"
#include "util/process.h"

namespace zelvo::eps {
namespace {

constexpr size_t kMaxRead = 64u << 20;        // files are read up to 64 MiB
constexpr off_t kEmbeddedFirst = 25u << 20;   // above 25 MiB the stored previews go first
constexpr size_t kBboxWindow = 256u << 10;    // the box is looked for in the first 256 KiB

// The caller guarantees four bytes at this offset. The cast to uint8_t keeps bytes above 0x7F from
// being sign-extended into the higher ones.
uint32_t le32(std::string_view d, size_t at) {
    auto b = [&](size_t k) { return uint32_t(static_cast<uint8_t>(d[at + k])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
uint32_t be32(std::string_view d, size_t at) {
    auto b = [&](size_t k) { return uint32_t(static_cast<uint8_t>(d[at + k])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A decimal number as written in DSC comments: sign, digits, point, exponent; no "inf"/"nan"/hex.
std::optional<double> parse_decimal(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    bool digit = false;
    for (char c : piece) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return std::nullopt;
    }
    if (!digit) return std::nullopt;
    // from_chars accepts a leading minus but no plus, so "+12.5" is parsed as "12.5".
    if (piece[0] == '+') piece.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // Text left over also fails: "1-2" passes the character test, but parsing stops after the 1.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return v;
}

// Only the first occurrence of the marker is examined. "0 0 612 792" gives 792, while "(atend)"
// yields no numbers and therefore nothing.
std::optional<double> box_after(std::string_view section, std::string_view marker) {
    size_t at = section.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = section.substr(at + marker.size());
    // The earlier of LF and CR ends the line; with neither, both searches give npos and the rest
    // stays whole.
    rest = rest.substr(0, std::min(rest.find('\n'), rest.find('\r')));
    std::vector<double> nums;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\f' || rest[i] == '\v')) ++i;
        size_t j = i;
        while (j < rest.size() && !(rest[j] == ' ' || rest[j] == '\t' || rest[j] == '\f' || rest[j] == '\v')) ++j;
        if (j > i) {
            if (auto v = parse_decimal(rest.substr(i, j - i))) nums.push_back(*v);
        }
        i = j;
    }
    // The strict comparisons reject empty and inverted boxes, so the extent that resolution_arg
    // divides by is positive.
    if (nums.size() != 4 || !(nums[0] < nums[2]) || !(nums[1] < nums[3])) return std::nullopt;
    return std::max(nums[2] - nums[0], nums[3] - nums[1]);
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> render_gs(const std::string& gs, const std::string& path, std::string_view d,
                                     uint32_t s) {
    std::string_view section = ps_section(d);
    section = section.substr(0, std::min(section.size(), kBboxWindow));
    std::string png = util::tmp_file("png");
    std::vector<std::string> argv = {
        gs, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dEPSCrop", "-dFirstPage=1", "-dLastPage=1",
        "-sDEVICE=pngalpha", "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4", resolution_arg(s, bbox(section)),
        "-sOutputFile=" + png, path,
    };
    bool ok = util::run(argv) == util::RunResult::ok;
    std::string out;
    // Reading and unlinking happen even after a failed run, so no temporary file stays behind.
    bool read = util::read_file(png, &out);
    ::unlink(png.c_str());
    if (ok && read && out.size() > 100) return out;
    return std::nullopt;
}

}  // namespace

// The last field read ends at byte 27, within the length check. Bytes 12 to 19, the metafile's
// position and length, are passed over.
std::optional<DosHeader> dos_header(std::string_view d) {
    if (d.size() <= 29 || d.substr(0, 4) != std::string_view("\xC5\xD0\xD3\xC6", 4)) return std::nullopt;
    return DosHeader{le32(d, 4), le32(d, 8), le32(d, 20), le32(d, 24)};
}

std::string_view ps_section(std::string_view d) {
    auto h = dos_header(d);
    if (!h || h->ps_start > d.size()) return d;
    // The sum is made in 64 bits so that it cannot wrap. With start 30, length 1000 and 500 bytes
    // of data, the section is cut to 470 bytes.
    uint64_t end = std::min<uint64_t>(d.size(), uint64_t(h->ps_start) + h->ps_len);
    return d.substr(h->ps_start, size_t(end - h->ps_start));
}

std::optional<double> bbox(std::string_view section) {
    if (auto e = box_after(section, "%%HiResBoundingBox:")) return e;
    return box_after(section, "%%BoundingBox:");
}

std::string resolution_arg(uint32_t s, std::optional<double> extent) {
    // Makes the larger side of the box about s pixels: s 256 and extent 792 give 23.27 dpi. A
    // one-point box would ask for 18432 and is held at 1200.
    double res = double(s) * 72.0 / extent.value_or(600.0);
    res = std::clamp(res, 4.0, 1200.0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "-r%.2f", res);
    return buf;
}

// Works in two stages: the hex text becomes bytes, then the resources in them are walked one by
// one until a thumbnail matches or the structure breaks.
std::optional<std::string> photoshop_thumb(std::string_view d) {
    size_t begin = d.find("%%BeginPhotoshop");
    if (begin == std::string_view::npos) return std::nullopt;
    size_t end = d.find("%%EndPhotoshop", begin);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view block = d.substr(begin, end - begin);

    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bool first_line = true;
    int pending = -1;
    for (char c : block) {
        if (c == '\n' || c == '\r') {
            first_line = false;
            pending = -1;  // a single digit left at the end of a line is ignored
            continue;
        }
        // The marker's own line is skipped because its letters and numbers would otherwise count
        // as hex digits.
        if (first_line) continue;
        int v = hexval(c);
        // Other characters, such as a leading "% ", are dropped without disturbing a pending
        // digit.
        if (v < 0) continue;
        if (pending < 0) {
            pending = v;
        } else {
            bytes.push_back(char(pending << 4 | v));
            pending = -1;
        }
    }
    // The smallest resource takes 12 bytes: signature 4, id 2, empty padded name 2, size 4.
    if (bytes.size() < 12) return std::nullopt;

    std::string_view r(bytes);
    size_t pos = 0;
    for (;;) {
        // pos never exceeds r.size() here, so the subtraction cannot wrap; the check at the loop's
        // end maintains this.
        if (r.size() - pos < 12 || r.substr(pos, 4) != "8BIM") return std::nullopt;
        uint32_t id = uint32_t(uint8_t(r[pos + 4])) << 8 | uint8_t(r[pos + 5]);
        // The name's length byte and text are padded to an even total: an empty name takes 2
        // bytes, a three-letter one 4.
        size_t name_len = 1 + uint8_t(r[pos + 6]);
        if (name_len & 1) ++name_len;
        size_t size_at = pos + 6 + name_len;
        if (size_at + 4 > r.size()) return std::nullopt;
        uint64_t size = be32(r, size_at);
        size_t data_at = size_at + 4;
        if (data_at + size > r.size()) return std::nullopt;
        // The JPEG follows a 28-byte header; a size above 29 ensures that both bytes of its FF D8
        // start lie inside the resource.
        if ((id == 1036 || id == 1033) && size > 29 && uint8_t(r[data_at + 28]) == 0xFF &&
            uint8_t(r[data_at + 29]) == 0xD8)
            return std::string(r.substr(data_at + 28, size_t(size) - 28));
        // Data is padded to even length too, so 5 bytes advance by 6. An odd final resource
        // without its padding byte ends the walk.
        pos = data_at + size_t(size) + (size & 1);
        if (pos > r.size()) return std::nullopt;
    }
}

// The size s affects just the TIFF; both kinds of JPEG come back as stored. A TIFF reaching past
// the bytes read is skipped, and scale must be callable when one is in range.
std::optional<std::string> embedded(std::string_view d, uint32_t s, const Scale& scale) {
    if (auto j = extract_xmp_jpeg(d)) return j;
    if (auto h = dos_header(d); h && h->tiff_start != 0 && h->tiff_len != 0 &&
                                uint64_t(h->tiff_start) + h->tiff_len <= d.size()) {
        if (auto t = scale(d.substr(h->tiff_start, h->tiff_len), s)) return t;
    }
    return photoshop_thumb(d);
}

const std::vector<std::string>& gs_locations() {
    static const std::vector<std::string> v = {"/opt/homebrew/bin/gs", "/usr/local/bin/gs", "/opt/local/bin/gs",
                                               "/usr/bin/gs"};
    return v;
}

std::optional<std::string> thumbnail(const std::string& path, uint32_t s, const Scale& scale,
                                     const std::vector<std::string>& gs_paths) {
    std::string d;
    int64_t size = 0;
    // Only regular files: a FIFO or device at this path must never block a pool thread.
    if (!util::read_prefix(path, kMaxRead, &d, &size)) return std::nullopt;
    // Remembers that the stored previews were already searched, so a failed rendering does not
    // repeat the same search.
    bool tried = size > kEmbeddedFirst;
    if (tried) {
        if (auto e = embedded(d, s, scale)) return e;
    }
    for (const auto& gs : gs_paths) {
        if (!exists(gs)) continue;
        if (auto png = render_gs(gs, path, d, s)) return png;
        break;  // only the first Ghostscript found is tried
    }
    // No PDF converter step on Linux: the stored previews follow directly.
    if (tried) return std::nullopt;
    return embedded(d, s, scale);
}

}  // namespace zelvo::eps
