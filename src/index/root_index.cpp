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
#include "util/sanitized.h"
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
    std::string_view shown = text_slice(name, 0, e.name_len);
    if (!name.empty() && (static_cast<unsigned char>(name[0]) & 0xC0) == 0x80) shown = {};
    e.name_off = name_codes.add(names, shown, lower_of(e));
    entries.push_back(e);
    accents.add_name(uint32_t(entries.size() - 1), lower_of(e));
    runs.add(&entries.back(), uint32_t(entries.size() - 1), 1);
}

void DirRuns::add(const Entry* es, uint32_t first, size_t n) {
    if (dropped || first != count) return;  // out of order: count stays behind, and the table unused
    bool open = !runs.empty();
    uint32_t last = open ? runs.back().dir : 0;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t d = es[k].dir;
        if (open && d == last) continue;
        open = true;
        last = d;
        // Folders scattered entry by entry: the table would cost more than it saves.
        if (runs.size() >= 4096 && runs.size() > (first + k) / 4) {
            *this = DirRuns{};
            dropped = true;
            return;
        }
        runs.push_back({uint32_t(first + k), d, es[k].low_off});
    }
    count = uint32_t(first + n);
}

std::string_view text_slice(std::string_view whole, uint32_t off, uint16_t len) {
    if (size_t(off) + len > whole.size()) return {};
    if (!util::is_char_boundary(whole, off) || !util::is_char_boundary(whole, size_t(off) + len)) return {};
    return whole.substr(off, len);
}

std::string_view IndexView::lower_of(const Entry& e) const { return text_slice(lower, e.low_off, e.low_len); }

static_assert(std::endian::native == std::endian::little, "name codes keep masks in host order");

namespace {
constexpr uint8_t kSameName = 0, kCapitals = 1, kWholeName = 2;

// The code of len bytes at p (at most 8) as one number, byte i at bits 8i.
uint64_t code_key(const char* p, size_t len) {
    // Two loads that overlap rather than a copy of variable length (a call, on every lookup).
    uint64_t k = 0;
    if (len >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + len - 4, 4);
        return lo | uint64_t(hi) << (8 * (len - 4));
    }
    for (size_t i = 0; i < len; ++i) k |= uint64_t(uint8_t(p[i])) << (8 * i);
    return k;
}
}  // namespace

namespace {
// Sixteen bytes from p, the ones past n (n < 16) zero. Read in place when the sixteen bytes lie in
// one page (nothing past the text is used), else through a padded copy. Sanitized builds always
// copy: they count the read past the text as an overflow.
#if defined(__SSE2__)
[[gnu::always_inline]] inline __m128i tail16(const char* p, size_t n) {
#ifndef ZELVO_SANITIZED
    if ((reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16) {
        static const char ones[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ones + 16 - n));
        return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), keep);
    }
#endif
    char x[16] = {};
    std::memcpy(x, p, n);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
}
#endif

// Bit i set where name[i] is the capital of the ASCII letter folded[i] (i < n, n at most 16); -1
// when the two differ in any other way.
[[gnu::always_inline]] inline int raised_in(const char* name, const char* folded, size_t n) {
#if defined(__SSE2__)
    const __m128i a = n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(name)) : tail16(name, n);
    const __m128i b = n == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded)) : tail16(folded, n);
    const __m128i x = _mm_xor_si128(a, b);
    const unsigned same = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
    const unsigned raised = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x20))));
    const unsigned letter = unsigned(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(b, _mm_set1_epi8('z' + 1)))));
    return (same | (raised & letter)) == 0xFFFFu ? int(raised) : -1;
#else
    int raised = 0;
    for (size_t i = 0; i < n; ++i) {
        if (name[i] == folded[i]) continue;
        if (folded[i] < 'a' || folded[i] > 'z' || name[i] != folded[i] - 32) return -1;
        raised |= 1 << i;
    }
    return raised;
#endif
}

// The same for names of any length: sets bit i of mask (n / 8 + 2 bytes, written whole) and
// returns 1 when any bit is set, 0 when the two are equal, -1 when they differ otherwise.
int capitals_of(const char* name, const char* folded, size_t n, uint8_t* mask) {
    int any = 0;
    for (size_t i = 0; i < n; i += 16) {
        const int r = raised_in(name + i, folded + i, std::min<size_t>(16, n - i));
        if (r < 0) return -1;
        mask[i / 8] = uint8_t(r);
        mask[i / 8 + 1] = uint8_t(r >> 8);
        any |= r;
    }
    return any ? 1 : 0;
}
}  // namespace

uint32_t NameCodes::add(std::string& names, std::string_view name, std::string_view folded) {
    if (names.empty()) names.push_back(char(kSameName));
    const size_t n = name.size();
    if (n == folded.size() && n <= 64) {
        // Most names: the mask fits one word, and the code is built in a register.
        uint64_t m = 0;
        bool capitals = true;
        for (size_t i = 0; i < n && capitals; i += 16) {
            const int r = raised_in(name.data() + i, folded.data() + i, std::min<size_t>(16, n - i));
            capitals = r >= 0;
            m |= uint64_t(unsigned(r)) << i;
        }
        if (capitals) {
            if (m == 0) return 0;
            const size_t k = (size_t(std::bit_width(m)) + 7) / 8;
            if (k <= 6) return shared(names, 1 | uint64_t(k) << 8 | m << 16, 2 + k);
            const auto off = uint32_t(names.size());
            names.push_back(char(kCapitals));
            names.push_back(char(k));
            names.append(reinterpret_cast<const char*>(&m), k);  // little-endian: byte b is positions 8b…
            return off;
        }
    } else if (n == folded.size() && n <= 8 * 255) {
        // A mask reaches 255 bytes; longer names are kept whole.
        uint8_t code[2 + 257];  // not zeroed: capitals_of writes every mask byte it covers
        code[0] = kCapitals;
        const int caps = capitals_of(name.data(), folded.data(), n, code + 2);
        if (caps == 0) return 0;
        if (caps > 0) {
            size_t k = (n + 7) / 8;
            while (k > 0 && code[1 + k] == 0) --k;
            code[1] = uint8_t(k);
            if (2 + k <= 8) return shared(names, code_key(reinterpret_cast<const char*>(code), 2 + k), 2 + k);
            const auto off = uint32_t(names.size());
            names.append(reinterpret_cast<const char*>(code), 2 + k);
            return off;
        }
    } else if (name == folded) {
        return 0;
    }
    const auto off = uint32_t(names.size());
    const auto len = uint16_t(n);  // at most an entry's name_len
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

size_t IndexView::copy_name(const Entry& e, char* out) const {
    if (!coded_names) {
        const std::string_view s = text_slice(names, e.name_off, e.name_len);
        if (!s.empty()) std::memcpy(out, s.data(), s.size());
        return s.size();
    }
    const size_t off = e.name_off;
    if (off >= names.size()) return 0;
    const uint8_t code = uint8_t(names[off]);
    if (code == kWholeName) {
        const size_t n = name_size(e);
        if (n) std::memcpy(out, names.data() + off + 3, n);
        return n;
    }
    const std::string_view low = lower_of(e);
    if (!low.empty()) std::memcpy(out, low.data(), low.size());
    if (code != kCapitals || off + 2 > names.size()) return low.size();
    const size_t k = std::min<size_t>(uint8_t(names[off + 1]), names.size() - off - 2);
    for (size_t b = 0; b < k; ++b)
        for (uint8_t m = uint8_t(names[off + 2 + b]); m; m &= uint8_t(m - 1)) {
            const size_t i = b * 8 + size_t(std::countr_zero(m));
            if (i < low.size() && out[i] >= 'a' && out[i] <= 'z') out[i] = char(out[i] - 32);
        }
    return low.size();
}

std::string IndexView::name_of(const Entry& e) const {
    std::string s(name_size(e), '\0');
    copy_name(e, s.data());
    return s;
}

namespace {
bool is_ascii(std::string_view s) {
    // Eight bytes at a time: nearly every name is tested, and most are ASCII.
    size_t i = 0;
    uint64_t high = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        high |= w;
    }
    for (; i < s.size(); ++i) high |= uint8_t(s[i]);
    return (high & 0x8080808080808080ull) == 0;
}
}  // namespace

namespace {
// The part of add_name for the few names that are not ASCII, apart: its frame (a string, calls)
// would otherwise be set up for every name.
[[gnu::noinline]] void add_accented(AccentTable& t, uint32_t entry, std::string_view folded) {
    std::string plain;
    const uint8_t made = made_pairs(folded, &plain);
    if (plain == folded) return;
    while (t.name_bits.size() <= entry / 64) {
        t.name_bits.push_back(0);
        t.name_rank.push_back(uint32_t(t.names.size()));
    }
    t.name_bits[entry / 64] |= uint64_t(1) << (entry % 64);
    if (t.names.size() % AccentTable::kBlock == 0) t.name_blocks.push_back(0);
    t.names.push_back(text_classes(plain));
    t.made.push_back(made);
    t.name_blocks.back() |= uint32_t(t.names.back());
}
}  // namespace

void AccentTable::add_name(uint32_t entry, std::string_view folded) {
    if (!is_ascii(folded)) add_accented(*this, entry, folded);
}

void AccentTable::add_dir(uint32_t dir, std::string_view folded, const StringTable& dir_lower) {
    if (is_ascii(folded)) return;
    std::string plain = strip_accents(folded);
    if (plain == folded) return;
    // Scans list a folder's subfolders soon after it: its entry is usually close behind.
    uint16_t back = kUpSame;
    const size_t cut = folded.rfind('/');
    if (cut != std::string_view::npos) {
        const std::string_view up = folded.substr(0, cut);
        if (!is_ascii(up) && strip_accents(up) != up) {
            back = kUpWhole;
            // The listed folders before this one, last first: the set bits of dir_bits downwards.
            uint16_t seen = 0;
            for (size_t w = dir_bits.size(); w > 0 && back == kUpWhole && seen < 256; --w)
                for (uint64_t b = dir_bits[w - 1]; b && seen < 256; ++seen) {
                    const int top = 63 - std::countl_zero(b);
                    b &= ~(uint64_t(1) << top);
                    if (dir_lower[(w - 1) * 64 + size_t(top)] == up) {
                        back = uint16_t(seen + 1);
                        break;
                    }
                }
        }
        // strip_accents works one character at a time, so the stripped path is the parent's
        // stripped path followed by the stripped last part.
        if (back != kUpWhole) plain = strip_accents(folded.substr(cut));
    }
    if (dir_bits.size() <= dir / 64) dir_bits.resize(dir / 64 + 1);
    dir_bits[dir / 64] |= uint64_t(1) << (dir % 64);
    dir_up.push_back(back);
    dir_text += plain;
    dir_ends.push_back(uint32_t(dir_text.size()));
}

size_t AccentTable::bytes() const {
    const auto cap = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    return cap(name_bits) + cap(name_rank) + cap(names) + cap(made) + cap(name_blocks) + cap(dir_bits) + cap(dir_up) +
           dir_text.capacity() + cap(dir_ends);
}

void AccentTable::shrink_to_fit() {
    name_bits.shrink_to_fit();
    name_rank.shrink_to_fit();
    names.shrink_to_fit();
    made.shrink_to_fit();
    name_blocks.shrink_to_fit();
    dir_bits.shrink_to_fit();
    dir_up.shrink_to_fit();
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
