#include "index/root_index.h"

#include <chrono>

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
    e.name_off = uint32_t(names.size());
    e.low_off = uint32_t(lower.size());
    e.name_len = uint16_t(name.size() > 65535 ? 65535 : name.size());
    e.low_len = uint16_t(folded.size() > 65535 ? 65535 : folded.size());
    e.dir = dir;
    e.kind = kind_of(folded, is_dir);
    e.size = size;
    e.mtime = mtime;
    names.append(name);
    lower.append(folded);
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

namespace {
std::string_view slice(std::string_view whole, uint32_t off, uint16_t len) {
    if (size_t(off) + len > whole.size()) return {};
    if (!util::is_char_boundary(whole, off) || !util::is_char_boundary(whole, size_t(off) + len)) return {};
    return whole.substr(off, len);
}
}  // namespace

std::string_view IndexView::name_of(const Entry& e) const { return slice(names, e.name_off, e.name_len); }
std::string_view IndexView::lower_of(const Entry& e) const { return slice(lower, e.low_off, e.low_len); }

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
