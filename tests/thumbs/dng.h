// A small but complete camera RAW file for tests: an uncompressed DNG whose first directory holds
// an 8-bit RGB preview and whose sub-directory holds the 16-bit Bayer (RGGB) sensor data, as
// cameras and converters write them. Both show the same gradient, so a decoded result can be
// checked for shape and colour.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::test {

struct DngLayout {
    int width = 1400, height = 1050;  // sensor data
    int preview_w = 160, preview_h = 120;
    int orientation = 1;  // TIFF orientation of the whole file
};

inline std::string make_dng(const DngLayout& d) {
    struct Tag {
        uint16_t id, type;
        uint32_t count;
        std::string data;  // little-endian value bytes
    };
    auto le = [](std::string& s, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 255);
    };
    auto shorts = [&](std::initializer_list<uint32_t> v) {
        std::string s;
        for (auto x : v) le(s, x, 2);
        return Tag{0, 3, uint32_t(v.size()), s};
    };
    auto longs = [&](std::initializer_list<uint32_t> v) {
        std::string s;
        for (auto x : v) le(s, x, 4);
        return Tag{0, 4, uint32_t(v.size()), s};
    };
    auto bytes = [](std::initializer_list<uint8_t> v) {
        return Tag{0, 1, uint32_t(v.size()), std::string(v.begin(), v.end())};
    };
    auto ascii = [](const std::string& t) { return Tag{0, 2, uint32_t(t.size() + 1), t + '\0'}; };
    auto srationals = [&](std::initializer_list<int32_t> num, int32_t den) {
        std::string s;
        for (auto x : num) le(s, uint32_t(x), 4), le(s, uint32_t(den), 4);
        return Tag{0, 10, uint32_t(num.size()), s};
    };
    auto rationals = [&](std::initializer_list<uint32_t> num, uint32_t den) {
        std::string s;
        for (auto x : num) le(s, x, 4), le(s, den, 4);
        return Tag{0, 5, uint32_t(num.size()), s};
    };
    auto with = [](uint16_t id, Tag t) {
        t.id = id;
        return t;
    };

    // The gradient: red across, green down, blue their mean (0 … 1).
    auto rgb = [](double fx, double fy, int c) { return c == 0 ? fx : c == 1 ? fy : (fx + fy) / 2; };

    std::string preview;
    for (int y = 0; y < d.preview_h; ++y)
        for (int x = 0; x < d.preview_w; ++x)
            for (int c = 0; c < 3; ++c)
                preview += char(255 - int(255 * rgb(double(x) / d.preview_w, double(y) / d.preview_h, c)));
    std::string sensor;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
            int c = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);  // R G / G B
            le(sensor, uint32_t(65535 * rgb(double(x) / d.width, double(y) / d.height, c)), 2);
        }

    // Layout: header, preview pixels, sensor data, then the two directories with their values.
    const uint32_t preview_at = 8, sensor_at = preview_at + uint32_t(preview.size());
    std::string file = "II*";
    file += '\0';
    uint32_t ifd0_at = sensor_at + uint32_t(sensor.size());
    le(file, ifd0_at, 4);
    file += preview + sensor;

    auto directory = [&](std::vector<Tag> tags, uint32_t at) {
        // Entries, the next-directory link, then values longer than four bytes.
        std::string head, tail;
        uint32_t values_at = at + 2 + 12 * uint32_t(tags.size()) + 4;
        le(head, tags.size(), 2);
        for (const auto& t : tags) {
            le(head, t.id, 2);
            le(head, t.type, 2);
            le(head, t.count, 4);
            if (t.data.size() <= 4) {
                head += t.data + std::string(4 - t.data.size(), '\0');
            } else {
                le(head, values_at + tail.size(), 4);
                tail += t.data;
                if (tail.size() % 2) tail += '\0';
            }
        }
        le(head, 0, 4);
        return head + tail;
    };
    // Tag ids must ascend within a directory.
    auto ifd0 = [&](uint32_t sub_at) {
        return std::vector<Tag>{
            with(254, longs({1})),
            with(256, longs({uint32_t(d.preview_w)})),
            with(257, longs({uint32_t(d.preview_h)})),
            with(258, shorts({8, 8, 8})),
            with(259, shorts({1})),
            with(262, shorts({2})),
            with(271, ascii("Zelvo")),
            with(272, ascii("Test Camera")),
            with(273, longs({preview_at})),
            with(274, shorts({uint32_t(d.orientation)})),
            with(277, shorts({3})),
            with(278, longs({uint32_t(d.preview_h)})),
            with(279, longs({uint32_t(preview.size())})),
            with(284, shorts({1})),
            with(330, longs({sub_at})),
            with(50706, bytes({1, 4, 0, 0})),
            with(50707, bytes({1, 1, 0, 0})),
            with(50708, ascii("Zelvo Test Camera")),
            // sRGB primaries (XYZ → camera as the identity of linear sRGB), daylight.
            with(50721, srationals({32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570}, 10000)),
            with(50728, rationals({1, 1, 1}, 1)),
            with(50778, shorts({21})),
        };
    };
    std::vector<Tag> raw = {
        with(254, longs({0})),
        with(256, longs({uint32_t(d.width)})),
        with(257, longs({uint32_t(d.height)})),
        with(258, shorts({16})),
        with(259, shorts({1})),
        with(262, shorts({32803})),
        with(273, longs({sensor_at})),
        with(277, shorts({1})),
        with(278, longs({uint32_t(d.height)})),
        with(279, longs({uint32_t(sensor.size())})),
        with(284, shorts({1})),
        with(33421, shorts({2, 2})),
        with(33422, bytes({0, 1, 1, 2})),
        with(50714, longs({0})),
        with(50717, longs({65535})),
    };
    // The first directory's size does not depend on where the sub-directory goes.
    uint32_t sub_at = ifd0_at + uint32_t(directory(ifd0(0), ifd0_at).size());
    return file + directory(ifd0(sub_at), ifd0_at) + directory(raw, sub_at);
}

}  // namespace zelvo::test
