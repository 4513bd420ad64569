// The flat per-root index: every file and folder name below one root, in two shared name
// buffers, fixed-size entries and per-folder path tables. No locking of its own: its owner
// (a store slot) guards it with a reader-writer lock.
#pragma once
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/string_table.h"

namespace zelvo::index {

// Packed to 34 bytes (from 40): an index holds millions of these, and x86 loads unaligned
// fields at full speed. Byte-aligned, so that the records of a mapped cache file can be read in
// place at any offset. Read or assign the fields; do not bind non-const references to them.
#pragma pack(push, 1)
struct Entry {
    uint32_t name_off = 0;  // into the names of a cache file, or to a name code in memory (NameCodes)
    uint32_t low_off = 0;   // into RootIndex::lower
    uint16_t name_len = 0;  // capped at 65535; a cut inside a character reads as the empty name
    uint16_t low_len = 0;
    uint32_t dir = 0;       // folder id of the containing folder
    uint8_t kind = 0;       // Kind
    bool dead = false;      // the entry is gone from disk
    uint64_t size = 0;      // bytes; 0 for folders
    int64_t mtime = 0;      // seconds since 1970, 0 when unknown or earlier
};
#pragma pack(pop)
static_assert(sizeof(Entry) == 34 && alignof(Entry) == 1);

// What the "ignore accents" search needs beside an index: the entries and folders whose folded
// text strip_accents changes (about one name in eight in a home folder with German and French
// names). For names only which entries they are, their text_classes and their made_pairs are
// kept; the search strips those few names as it goes. For folders the stripped text is kept, one
// path part each, so that a search does not strip folder paths again. Under two bytes per entry.
// Never saved: built as entries are appended and when a cache file is loaded.
struct AccentTable {
    // A listed folder and where its stripped path comes from. parent is the position among the
    // listed folders of the one whose folded path is this one's up to its last "/", when that
    // folder is listed too (found among the few listed just before); its text is then the
    // stripped last part, "/" included. kSameParent: the parent's path is one that stripping
    // leaves alone (or there is none above the root folder's children), and the text is again
    // the stripped last part. kWhole: the parent changes but was not found; the text is the whole
    // stripped path.
    struct Dir {
        uint32_t id;
        uint32_t parent;
    };
    static constexpr uint32_t kWhole = 0xFFFFFFFFu;
    static constexpr uint32_t kSameParent = 0xFFFFFFFEu;
    // The entries whose names change: bit i of name_bits is entry i; name_rank[w] counts those
    // before word w; names[k] is the text_classes of the k-th one's stripped name.
    std::vector<uint64_t> name_bits;
    std::vector<uint32_t> name_rank;
    std::vector<uint64_t> names;
    std::vector<uint8_t> made;  // made_pairs of each one's folded name (as names)
    // name_blocks[j]: the byte_classes of names[kBlock * j, kBlock * (j + 1)) or-ed together, so
    // that a search can pass over a block none of whose names can hold what it looks for.
    static constexpr size_t kBlock = 16;
    std::vector<uint32_t> name_blocks;
    // The listed folders, kept small (a folder in three is listed in a home with German and
    // French names): bit d of dir_bits is folder d; the k-th set bit is listed folder k, whose
    // dir_up[k] is its parent's distance back (1-256), or kUpSame or kUpWhole (see Dir).
    std::vector<uint64_t> dir_bits;
    std::vector<uint16_t> dir_up;
    static constexpr uint16_t kUpSame = 0, kUpWhole = 0xFFFF;
    std::string dir_text;     // the stripped text of each listed folder, in order
    std::vector<uint32_t> dir_ends;  // end of folder k's text in dir_text

    // Looks at one more entry or folder (ids in increasing order); folded is its folded name or
    // path, dir_lower the folded paths of the folders so far.
    void add_name(uint32_t entry, std::string_view folded);
    void add_dir(uint32_t dir, std::string_view folded, const StringTable& dir_lower);
    bool listed(size_t entry) const {
        const size_t w = entry / 64;
        return w < name_bits.size() && ((name_bits[w] >> (entry % 64)) & 1);
    }
    // The position in names of a listed entry.
    size_t rank(size_t entry) const {
        const size_t w = entry / 64;
        return name_rank[w] + size_t(std::popcount(name_bits[w] & ((uint64_t(1) << (entry % 64)) - 1)));
    }
    size_t dir_count() const { return dir_up.size(); }
    // Calls f(k, Dir) for each listed folder k, in order.
    template <class F>
    void each_dir(F&& f) const {
        size_t k = 0;
        for (size_t w = 0; w < dir_bits.size(); ++w)
            for (uint64_t b = dir_bits[w]; b; b &= b - 1, ++k) {
                const uint16_t up = dir_up[k];
                f(k, Dir{uint32_t(w * 64 + size_t(std::countr_zero(b))),
                         up == kUpSame ? kSameParent : up == kUpWhole ? kWhole : uint32_t(k - up)});
            }
    }
    // The stripped text of listed folder k (see Dir).
    std::string_view text_of(size_t k) const {
        const size_t b = k ? dir_ends[k - 1] : 0;
        return std::string_view(dir_text).substr(b, dir_ends[k] - b);
    }
    void shrink_to_fit();
    size_t bytes() const;  // memory held, for the benchmarks
};

// Stretches of consecutive entries that lie in one folder (a scan lists a folder's entries
// together, so there are about as many as folders): the search decides per stretch what it would
// otherwise decide per entry from the folder (in scope, which terms the folder path holds), and
// finds the entry of a name-buffer position without reading entry records. 12 bytes a stretch,
// at most 3 per entry: an index whose folders are scattered entry by entry drops the table.
// Never saved: kept by push_entry and made as a cache file's entries are copied in.
struct DirRuns {
    struct Run {
        uint32_t first;  // its first entry
        uint32_t dir;    // their folder
        uint32_t low;    // the first entry's low_off
    };
    std::vector<Run> runs;  // ascending by first, from 0
    uint32_t count = 0;     // entries covered: a view whose count differs does not use it
    bool dropped = false;

    // Takes in the n entries es[0..n) that follow the ones covered (first: the index of es[0]).
    void add(const Entry* es, uint32_t first, size_t n);
    // One past the last entry of stretch r.
    uint32_t end(size_t r) const { return r + 1 < runs.size() ? runs[r + 1].first : count; }
};

// Names in memory. Most names are their folded name (about 29 % in a generated home) or differ
// from it only in ASCII capitals (about 64 %), so an index in memory keeps a short code per entry
// in RootIndex::names instead of the name, and entries with equal codes share one:
//   0x00                   the name is the folded name (one byte at offset 0);
//   0x01 k m[0..k)         the folded name with the ASCII letters at the set bits of m raised;
//   0x02 len(u16 LE) bytes the name itself.
// Cache files hold the names themselves: they are coded on load and written out on save.
// Besides the codes, a table of where the short 0x01 codes are, to share them.
struct NameCodes {
    std::vector<uint32_t> slots;  // offset + 1 of a 0x01 code of at most 8 bytes; 0 = empty
    size_t used = 0;
    uint64_t last_key = 0;        // the code found last, and its offset
    uint32_t last_off = 0;
    // Appends the code of a name whose folded name is folded (reusing an equal code) and returns
    // its offset in names.
    uint32_t add(std::string& names, std::string_view name, std::string_view folded);

private:
    uint32_t shared(std::string& names, uint64_t key, size_t len);
};

// A read-only look at one index: what the search reads. It points either into a RootIndex or
// into a cache file read in place, with folder tables beside it.
struct IndexView {
    std::string_view root;
    std::string_view names;
    std::string_view lower;
    const Entry* entries = nullptr;
    size_t count = 0;
    const StringTable* dir_path = nullptr;
    const StringTable* dir_lower = nullptr;
    const std::vector<bool>* dir_alive = nullptr;
    const AccentTable* accents = nullptr;  // null: not built (the search builds one when asked)
    const DirRuns* runs = nullptr;         // null: not built (the search then goes entry by entry)
    bool coded_names = false;  // names holds name codes (an index in memory, see NameCodes)

    // Name and folded name of an entry; empty when the slice is out of range or splits a character.
    std::string name_of(const Entry& e) const;
    std::string_view lower_of(const Entry& e) const;
    // name_of(e).size() without building the name.
    size_t name_size(const Entry& e) const;
    // Writes name_of(e) to out (room for name_size(e) bytes, at most 65535) and returns its size.
    size_t copy_name(const Entry& e, char* out) const;
};

// whole[off, off + len), or empty when that is out of range or splits a character.
std::string_view text_slice(std::string_view whole, uint32_t off, uint16_t len);

// The accent table of an index view, from its folded names and folder paths.
AccentTable build_accent_table(const IndexView& v);

struct RootIndex {
    std::string root;  // absolute, no trailing slash ("/" for the file-system root)
    std::string names;  // name codes (see NameCodes)
    std::string lower;
    std::vector<Entry> entries;
    StringTable dir_path;   // relative folder paths; "" is the root folder (id 0)
    StringTable dir_lower;  // fold(dir_path[i])
    std::vector<bool> dir_alive;
    DirMap dir_map;         // relative folder path → id; not saved, see rebuild_map
    AccentTable accents;    // kept current by push_entry and add_dir; not saved
    DirRuns runs;           // kept current by push_entry; not saved
    NameCodes name_codes;   // kept current by push_entry; not saved
    int64_t scanned_at = 0;

    // An empty index whose root is path with trailing slashes removed; folder 0 is the root.
    static RootIndex make(std::string_view root_path);

    // The path below root, or nothing when path is not root or inside it.
    static std::optional<std::string> rel_of(std::string_view root, std::string_view path);

    // Registers (or revives) a folder by relative path and returns its id.
    uint32_t add_dir(std::string_view rel);
    void rebuild_map();
    // Recomputes accents from the entries and folders (after a load, or a test's direct edits).
    void rebuild_accents() { accents = build_accent_table(view()); }
    // The id dir_map holds for rel, if any.
    std::optional<uint32_t> find_dir(std::string_view rel) const { return dir_map.find(dir_path, rel); }
    // Drops rel from dir_map (its id stays, so a folder made again later gets a new id).
    void forget_dir(std::string_view rel) { dir_map.erase(dir_path, rel); }
    // Appends one entry; the kind is derived from the folded name.
    void push_entry(uint32_t dir, std::string_view name, bool is_dir, uint64_t size, int64_t mtime);

    IndexView view() const {
        return {root, names, lower, entries.data(), entries.size(), &dir_path, &dir_lower, &dir_alive, &accents, &runs, true};
    }
    std::string name_of(const Entry& e) const { return view().name_of(e); }
    std::string_view lower_of(const Entry& e) const { return view().lower_of(e); }
    std::string abs_path(const Entry& e) const;
    bool is_live(const Entry& e) const { return !e.dead && dir_alive[e.dir]; }
};

// Path join: b empty → a; a ending in "/" → a + b; else a + "/" + b.
std::string join(std::string_view a, std::string_view b);

// Seconds since 1970 now (0 if the clock is earlier).
int64_t now_seconds();

}  // namespace zelvo::index
