#include "index/root_index.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/fold.h"
#include "index/kinds.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zelvo::index {

std::string join(std::string_view a, std::string_view b) {
    std::string out(a);
    if (b.empty()) return out;
    if (!a.empty() && a.back() == '/') out.append(b);
    else {
        out.push_back('/');
        out.append(b);
    }
    return out;
}

int64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? s : 0;
}

RootIndex RootIndex::make(std::string_view root_path) {
    RootIndex idx;
    root_path = util::trim_trailing_slashes(root_path);
    idx.root = root_path.empty() ? std::string("/") : std::string(root_path);
    idx.add_dir("");
    return idx;
}

std::optional<std::string> RootIndex::rel_of(std::string_view root, std::string_view path) {
    if (root == "/") {
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        return std::string(path);
    }
    if (path == root) return std::string();
    if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') {
        std::string_view rest = path.substr(root.size() + 1);
        // Not util::trim_trailing_slashes: a rest of slashes only ("/a" + "//") is the root itself,
        // "" in relative form, where that keeps "/".
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        return std::string(rest);
    }
    return std::nullopt;
}

uint32_t RootIndex::add_dir(std::string_view rel) {
    if (!dir_map.empty()) {
        if (auto id = find_dir(rel)) {
            dir_alive[*id] = true;
            return *id;
        }
    }
    uint32_t id = uint32_t(dir_path.size());
    dir_lower.push_back(fold(rel));
    dir_path.push_back(rel);
    dir_alive.push_back(true);
    dir_map.put(dir_path, id);
    accents.add_dir(id, dir_lower.back(), dir_lower);
    return id;
}

void RootIndex::rebuild_map() {
    dir_map.clear();
    for (uint32_t i = 0; i < dir_path.size(); ++i) dir_map.put(dir_path, i);
}

void RootIndex::push_entry(uint32_t dir, std::string_view name, bool is_dir, uint64_t size, int64_t mtime) {
    std::string folded = fold(name);
    Entry e;
    e.low_off = uint32_t(lower.size());
    e.name_len = uint16_t(name.size() > 65535 ? 65535 : name.size());
    e.low_len = uint16_t(folded.size() > 65535 ? 65535 : folded.size());
    e.dir = dir;
    e.kind = kind_of(folded, is_dir);
    e.size = size;
    e.mtime = mtime;
    lower.append(folded);
    // What a name buffer holding this name whole would give for it (a cut splitting a
    // character gives the empty name).
    std::string_view shown = name.substr(0, e.name_len);
    if (!util::is_char_boundary(name, e.name_len) ||
        (!name.empty() && (static_cast<unsigned char>(name[0]) & 0xC0) == 0x80))
        shown = {};
    e.name_off = name_codes.add(names, shown, lower_of(e));
    entries.push_back(e);
    accents.add_name(uint32_t(entries.size() - 1), lower_of(e));
}

std::string_view text_slice(std::string_view whole, uint32_t off, uint16_t len) {
    if (size_t(off) + len > whole.size()) return {};
    if (!util::is_char_boundary(whole, off) || !util::is_char_boundary(whole, size_t(off) + len)) return {};
    return whole.substr(off, len);
}

std::string_view IndexView::lower_of(const Entry& e) const { return text_slice(lower, e.low_off, e.low_len); }

namespace {
constexpr uint8_t kSameName = 0, kCapitals = 1, kWholeName = 2;

uint64_t code_key(const char* p, size_t len) {
    uint64_t k = 0;
    std::memcpy(&k, p, len);
    return k;
}
}  // namespace

namespace {
// Sets bit i of mask (n / 8 + 2 bytes, written whole) where name[i] is the capital of the ASCII letter
// folded[i]; false when the two differ in any other way. n is the size of both.
bool capitals_of(const char* name, const char* folded, size_t n, uint8_t* mask) {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time (the last few through a padded copy): most names are a block or
    // two long.
    const __m128i caps = _mm_set1_epi8(0x20), before_a = _mm_set1_epi8('a' - 1), after_z = _mm_set1_epi8('z' + 1);
    auto block = [&](const char* x16, const char* y16, size_t at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x16));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y16));
        const __m128i x = _mm_xor_si128(a, b);
        const unsigned same = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
        const unsigned raised = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, caps)));
        const unsigned letter = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(b, before_a), _mm_cmplt_epi8(b, after_z))));
        if ((same | (raised & letter)) != 0xFFFFu) return false;
        mask[at / 8] = uint8_t(raised);
        mask[at / 8 + 1] = uint8_t(raised >> 8);
        return true;
    };
    for (; i + 16 <= n; i += 16)
        if (!block(name + i, folded + i, i)) return false;
    if (i < n) {
        char x[16] = {}, y[16] = {};
        std::memcpy(x, name + i, n - i);
        std::memcpy(y, folded + i, n - i);
        return block(x, y, i);
    }
    return true;
#else
    std::memset(mask, 0, n / 8 + 1);
    for (; i < n; ++i) {
        if (name[i] == folded[i]) continue;
        if (folded[i] < 'a' || folded[i] > 'z' || name[i] != folded[i] - 32) return false;
        mask[i / 8] = uint8_t(mask[i / 8] | (1u << (i % 8)));
    }
    return true;
#endif
}
}  // namespace

uint32_t NameCodes::add(std::string& names, std::string_view name, std::string_view folded) {
    if (names.empty()) names.push_back(char(kSameName));
    if (name == folded) return 0;
    // A mask reaches 255 bytes; longer names are kept whole.
    if (name.size() == folded.size() && name.size() <= 8 * 255) {
        uint8_t code[2 + 257];  // not zeroed: capitals_of writes every mask byte it covers
        code[0] = kCapitals;
        if (capitals_of(name.data(), folded.data(), name.size(), code + 2)) {
            size_t k = (name.size() + 7) / 8;
            while (k > 0 && code[1 + k] == 0) --k;
            code[1] = uint8_t(k);
            if (2 + k <= 8) return shared(names, code_key(reinterpret_cast<const char*>(code), 2 + k), 2 + k);
            const auto off = uint32_t(names.size());
            names.append(reinterpret_cast<const char*>(code), 2 + k);
            return off;
        }
    }
    const auto off = uint32_t(names.size());
    const auto len = uint16_t(name.size());  // at most an entry's name_len
    names.push_back(char(kWholeName));
    names.push_back(char(len & 0xFF));
    names.push_back(char(len >> 8));
    names.append(name);
    return off;
}

uint32_t NameCodes::shared(std::string& names, uint64_t key, size_t len) {
    // Runs of names with one pattern (a capital first letter) are common.
    if (used && key == last_key) return last_off;
    auto home = [](uint64_t k, size_t mask) { return size_t((k * 0x9E3779B97F4A7C15ull) >> 40) & mask; };
    if ((used + 1) * 2 > slots.size()) {
        std::vector<uint32_t> old = std::move(slots);
        slots.assign(old.empty() ? 64 : old.size() * 2, 0);
        const size_t mask = slots.size() - 1;
        for (uint32_t s : old)
            if (s) {
                const char* p = names.data() + s - 1;
                size_t i = home(code_key(p, 2 + uint8_t(p[1])), mask);
                while (slots[i]) i = (i + 1) & mask;
                slots[i] = s;
            }
    }
    const size_t mask = slots.size() - 1;
    for (size_t i = home(key, mask);; i = (i + 1) & mask) {
        const uint32_t s = slots[i];
        if (s == 0) {
            const auto off = uint32_t(names.size());
            names.append(reinterpret_cast<const char*>(&key), len);
            slots[i] = off + 1;
            ++used;
            last_key = key;
            return last_off = off;
        }
        const char* p = names.data() + s - 1;
        if (size_t(2 + uint8_t(p[1])) == len && code_key(p, len) == key) {
            last_key = key;
            return last_off = s - 1;
        }
    }
}

size_t IndexView::name_size(const Entry& e) const {
    if (!coded_names) return text_slice(names, e.name_off, e.name_len).size();
    const size_t off = e.name_off;
    if (off >= names.size()) return 0;
    if (uint8_t(names[off]) != kWholeName) return lower_of(e).size();
    if (off + 3 > names.size()) return 0;
    const size_t len = uint8_t(names[off + 1]) | size_t(uint8_t(names[off + 2])) << 8;
    return std::min(len, names.size() - off - 3);
}

void IndexView::copy_name(const Entry& e, char* out) const {
    if (!coded_names) {
        const std::string_view s = text_slice(names, e.name_off, e.name_len);
        if (!s.empty()) std::memcpy(out, s.data(), s.size());
        return;
    }
    const size_t off = e.name_off;
    if (off >= names.size()) return;
    const uint8_t code = uint8_t(names[off]);
    if (code == kWholeName) {
        std::memcpy(out, names.data() + off + 3, name_size(e));
        return;
    }
    const std::string_view low = lower_of(e);
    if (!low.empty()) std::memcpy(out, low.data(), low.size());
    if (code != kCapitals || off + 2 > names.size()) return;
    const size_t k = std::min<size_t>(uint8_t(names[off + 1]), names.size() - off - 2);
    for (size_t b = 0; b < k; ++b)
        for (uint8_t m = uint8_t(names[off + 2 + b]); m; m &= uint8_t(m - 1)) {
            const size_t i = b * 8 + size_t(std::countr_zero(m));
            if (i < low.size() && out[i] >= 'a' && out[i] <= 'z') out[i] = char(out[i] - 32);
        }
}

std::string IndexView::name_of(const Entry& e) const {
    std::string s(name_size(e), '\0');
    copy_name(e, s.data());
    return s;
}

namespace {
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

void AccentTable::add_name(uint32_t entry, std::string_view folded) {
    if (is_ascii(folded)) return;
    std::string plain = strip_accents(folded);
    if (plain == folded) return;
    while (name_bits.size() <= entry / 64) {
        name_bits.push_back(0);
        name_rank.push_back(uint32_t(names.size()));
    }
    name_bits[entry / 64] |= uint64_t(1) << (entry % 64);
    names.push_back(text_classes(plain));
}

void AccentTable::add_dir(uint32_t dir, std::string_view folded, const StringTable& dir_lower) {
    if (is_ascii(folded)) return;
    std::string plain = strip_accents(folded);
    if (plain == folded) return;
    // Scans list a folder's subfolders soon after it: its entry is usually close behind.
    uint32_t parent = kSameParent;
    const size_t cut = folded.rfind('/');
    if (cut != std::string_view::npos) {
        const std::string_view up = folded.substr(0, cut);
        if (!is_ascii(up) && strip_accents(up) != up) {
            parent = kWhole;
            for (size_t k = dirs.size(), seen = 0; k > 0 && seen < 256; --k, ++seen)
                if (dir_lower[dirs[k - 1].id] == up) {
                    parent = uint32_t(k - 1);
                    break;
                }
        }
        // strip_accents works one character at a time, so the stripped path is the parent's
        // stripped path followed by the stripped last part.
        if (parent != kWhole) plain = strip_accents(folded.substr(cut));
    }
    dirs.push_back({dir, parent});
    dir_text += plain;
    dir_ends.push_back(uint32_t(dir_text.size()));
}

void AccentTable::shrink_to_fit() {
    name_bits.shrink_to_fit();
    name_rank.shrink_to_fit();
    names.shrink_to_fit();
    dirs.shrink_to_fit();
    dir_text.shrink_to_fit();
    dir_ends.shrink_to_fit();
}

AccentTable build_accent_table(const IndexView& v) {
    AccentTable t;
    for (size_t i = 0; i < v.count; ++i) t.add_name(uint32_t(i), v.lower_of(v.entries[i]));
    for (size_t d = 0; d < v.dir_lower->size(); ++d) t.add_dir(uint32_t(d), (*v.dir_lower)[d], *v.dir_lower);
    t.shrink_to_fit();
    return t;
}

std::string RootIndex::abs_path(const Entry& e) const {
    return join(join(root, dir_path[e.dir]), name_of(e));
}

}  // namespace zelvo::index
