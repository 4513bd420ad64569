#include "store/cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "store/config.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/huge_pages.h"
#include "util/siphash.h"
#include "util/text.h"
#include "util/xdg.h"
#include "util/utf8.h"

namespace zelvo::store {

static_assert(std::endian::native == std::endian::little, "cache files are written in host order");

namespace {

constexpr uint64_t kEntryBytes = 34;
// The record layout of the file, field by field.
static_assert(sizeof(index::Entry) == kEntryBytes);
static_assert(offsetof(index::Entry, name_off) == 0 && offsetof(index::Entry, low_off) == 4 &&
              offsetof(index::Entry, name_len) == 8 && offsetof(index::Entry, low_len) == 10 &&
              offsetof(index::Entry, dir) == 12 && offsetof(index::Entry, kind) == 16 &&
              offsetof(index::Entry, dead) == 17 && offsetof(index::Entry, size) == 18 &&
              offsetof(index::Entry, mtime) == 26);
static_assert(sizeof(bool) == 1);

// A copy of v in a buffer that is hinted first and written once (never zeroed before).
std::string copy_out(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    util::hint_huge_pages(out.data(), v.size());
    out.assign(v);
    return out;
}

struct Reader {
    const char* p;
    const char* end;
    bool ok = true;
    uint64_t left() const { return uint64_t(end - p); }
    template <class T>
    T num() {
        T v{};
        if (!ok || left() < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        return v;
    }
    // The length prefix is checked against the bytes left before anything is allocated.
    std::string_view raw() {
        uint64_t n = num<uint64_t>();
        if (!ok || n > left()) {
            ok = false;
            return {};
        }
        std::string_view s(p, size_t(n));
        p += n;
        return s;
    }
    std::string_view view() {
        std::string_view s = raw();
        if (!util::is_valid_utf8(s)) {
            ok = false;
            return {};
        }
        return s;
    }
    // n length-prefixed strings, copied unchecked: table_valid checks the text as one buffer.
    void table(index::StringTable& t, uint64_t n) {
        // The sizes first, so that the text is allocated (and hinted) once instead of grown by
        // doubling, and every string is known to fit before any is copied.
        uint64_t total = 0, i = 0;
        const char* q = p;
        for (; i < n && end - q >= 8; ++i) {
            uint64_t len;
            std::memcpy(&len, q, 8);
            if (len > uint64_t(end - q - 8)) break;
            q += 8 + len;
            total += len;
        }
        if (!ok || i < n) {
            ok = false;
            return;
        }
        t.ends.reserve(n);
        util::hint_huge_pages(t.ends.data(), n * sizeof(uint64_t));
        t.text.resize_and_overwrite(size_t(total), [&](char* out, size_t) {
            util::hint_huge_pages(out, total);
            uint64_t at = 0;
            for (uint64_t k = 0; k < n; ++k) {
                uint64_t len;
                std::memcpy(&len, p, 8);
                std::memcpy(out + at, p + 8, len);
                p += 8 + len;
                at += len;
                t.ends.push_back(at);
            }
            return size_t(total);
        });
    }
    // A count of items each at least min_bytes long: bounded by the bytes left.
    uint64_t count(uint64_t min_bytes) {
        uint64_t n = num<uint64_t>();
        if (!ok || n > left() / min_bytes) {
            ok = false;
            return 0;
        }
        return n;
    }
    bool flag() {
        uint8_t b = num<uint8_t>();
        if (b > 1) ok = false;
        return b == 1;
    }
};

// The entry records as the search reads them without checks: a bool holds 0 or 1, the folder
// exists, and folded names lie in entry order without overlapping (entries are only appended;
// the search maps a hit in the folded-name buffer back to the one entry whose slice holds it by
// that order). Read from the raw bytes before any is read as an Entry.
bool records_valid(const char* records, uint64_t n, uint64_t folders) {
    uint64_t prev_end = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const char* rec = records + i * kEntryBytes;
        uint32_t low_off, dir;
        uint16_t low_len;
        std::memcpy(&low_off, rec + offsetof(index::Entry, low_off), 4);
        std::memcpy(&low_len, rec + offsetof(index::Entry, low_len), 2);
        std::memcpy(&dir, rec + offsetof(index::Entry, dir), 4);
        if (uint8_t(rec[offsetof(index::Entry, dead)]) > 1 || dir >= folders || low_off < prev_end) return false;
        prev_end = uint64_t(low_off) + low_len;
    }
    return true;
}

// Every string of t is UTF-8: the whole text is (checked 32 bytes at a time) and each string
// starts on a character, as each string on its own would be.
bool table_valid(const index::StringTable& t) {
    if (!util::is_valid_utf8(t.text)) return false;
    for (uint64_t e : t.ends)
        if (!util::is_char_boundary(t.text, size_t(e))) return false;
    return true;
}

}  // namespace

std::string cache_file_name(std::string_view root_path) {
    util::SipHasher13 h(0, 0);
    h.write(root_path);
    h.write_u8(0xFF);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h.finish());
    return std::string(buf) + ".bin";
}

std::string cache_path(std::string_view root_path) { return index_dir() + "/" + cache_file_name(root_path); }

namespace {
// The same path without creating the folder: loading must not write (read-only commands).
std::string cache_path_to_read(std::string_view root_path) {
    return util::cache_dir() + "/index/" + cache_file_name(root_path);
}
}  // namespace

namespace {
// The bytes of the names of an index in memory (held as codes).
uint64_t names_size(const index::IndexView& v) {
    uint64_t n = 0;
    for (size_t i = 0; i < v.count; ++i) n += v.name_size(v.entries[i]);
    return n;
}

// Where the encoder's bytes go, in pieces: small ones gathered in a buffer, big ones (the folded
// names) passed on whole. Sink has put(bytes) and put_at(offset, bytes), both false on failure.
template <class Sink>
struct Out {
    Sink& sink;
    std::string buf = std::string(size_t(1) << 20, '\0');
    size_t used = 0;
    uint64_t flushed = 0;
    bool ok = true;

    uint64_t pos() const { return flushed + used; }
    void flush() {
        if (ok && used) ok = sink.put(std::string_view(buf.data(), used));
        flushed += used;
        used = 0;
    }
    // Room for n bytes (at most the buffer's size); advance(n) takes them.
    char* room(size_t n) {
        if (buf.size() - used < n) flush();
        return buf.data() + used;
    }
    void advance(size_t n) { used += n; }
    template <class T>
    void num(T v) {
        std::memcpy(room(sizeof v), &v, sizeof v);
        advance(sizeof v);
    }
    void str(std::string_view s) {
        num(uint64_t(s.size()));
        if (s.size() >= buf.size() / 4) {
            flush();
            if (ok) ok = sink.put(s);
            flushed += s.size();
            return;
        }
        while (!s.empty()) {
            if (used == buf.size()) flush();
            const size_t n = std::min(s.size(), buf.size() - used);
            std::memcpy(room(n), s.data(), n);
            advance(n);
            s.remove_prefix(n);
        }
    }
};

// root, names, lower, entries, folder tables, scanned_at, straight from the index: the names are
// written out from their codes in entry order, and each record points at its name there. False
// when the sink fails or the names outgrow the records' 32-bit offsets (errno EFBIG).
template <class Sink>
bool encode_to(const index::RootIndex& idx, Sink& sink) {
    const index::IndexView v = idx.view();
    Out<Sink> o{sink};
    o.str(idx.root);
    const uint64_t names_at = o.pos();
    o.num(uint64_t(0));  // the names' length, put in place below
    uint64_t names = 0;
    std::vector<uint16_t> lens(v.count);  // each name's size, for its record below
    for (size_t i = 0; i < v.count && o.ok; ++i) {
        const size_t len = v.copy_name(v.entries[i], o.room(65535));
        o.advance(len);
        lens[i] = uint16_t(len);
        names += len;
    }
    if (names > UINT32_MAX) {
        errno = EFBIG;
        return false;
    }
    o.str(idx.lower);
    o.num(uint64_t(v.count));
    uint64_t at = 0;
    for (size_t i = 0; i < v.count && o.ok; ++i) {
        index::Entry r = v.entries[i];
        // A name cut inside a character reads as empty: saved as empty.
        r.name_off = uint32_t(at);
        r.name_len = lens[i];
        std::memcpy(o.room(kEntryBytes), &r, kEntryBytes);
        o.advance(kEntryBytes);
        at += lens[i];
    }
    o.num(uint64_t(idx.dir_path.size()));
    for (std::string_view s : idx.dir_path) o.str(s);
    o.num(uint64_t(idx.dir_lower.size()));
    for (std::string_view s : idx.dir_lower) o.str(s);
    o.num(uint64_t(idx.dir_alive.size()));
    for (bool b : idx.dir_alive) o.num(uint8_t(b ? 1 : 0));
    o.num(int64_t(idx.scanned_at));
    o.flush();
    return o.ok && sink.put_at(names_at, std::string_view(reinterpret_cast<const char*>(&names), 8));
}

struct StringSink {
    std::string& s;
    bool put(std::string_view b) {
        s.append(b);
        return true;
    }
    bool put_at(uint64_t at, std::string_view b) {
        std::memcpy(s.data() + at, b.data(), b.size());
        return true;
    }
};

struct FileSink {
    util::AtomicFile& f;
    bool put(std::string_view b) { return f.write(b); }
    bool put_at(uint64_t at, std::string_view b) { return f.write_at(at, b); }
};
}  // namespace

uint64_t encoded_size(const index::RootIndex& idx) {
    uint64_t n = 24 + idx.root.size() + names_size(idx.view()) + idx.lower.size();
    n += 8 + kEntryBytes * idx.entries.size();
    n += 8 + 8 * idx.dir_path.size() + idx.dir_path.text.size();
    n += 8 + 8 * idx.dir_lower.size() + idx.dir_lower.text.size();
    n += 8 + idx.dir_alive.size();
    n += 8;
    return n;
}

std::string encode_index(const index::RootIndex& idx) {
    std::string out;
    StringSink sink{out};
    if (!encode_to(idx, sink)) throw std::length_error("index too large for a cache file");
    return out;
}

std::unique_ptr<CacheView> read_cache_view(std::string_view bytes, TextCheck check) {
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    auto v = std::make_unique<CacheView>();
    const bool all = check == TextCheck::all;
    index::IndexView& iv = v->view;
    iv.root = r.view();
    iv.names = r.raw();
    iv.lower = r.raw();
    const uint64_t n = r.count(kEntryBytes);
    if (!r.ok) return nullptr;
    const char* records = r.p;
    r.p += n * kEntryBytes;
    const uint64_t nd = r.count(8);
    if (!r.ok) return nullptr;
    // The records (and with TextCheck::all the names as written) are checked on a second thread
    // while this one takes the folder tables and checks the folded names: on a big cache that
    // halves the time to a searchable index.
    bool records_ok = true;
    auto check_records = [&] { records_ok = records_valid(records, n, nd) && (!all || util::is_valid_utf8(iv.names)); };
    std::jthread records_thread;  // joined before any return below, while v is still alive
    if (n * kEntryBytes + (all ? iv.names.size() : 0) >= (size_t(1) << 20)) records_thread = std::jthread(check_records);
    else check_records();
    r.table(v->dir_path, nd);
    if (!r.ok || (all && !table_valid(v->dir_path))) return nullptr;
    const uint64_t nl = r.count(8);
    if (!r.ok) return nullptr;
    r.table(v->dir_lower, nl);
    if (!r.ok || !table_valid(v->dir_lower)) return nullptr;
    const uint64_t na = r.count(1);
    if (!r.ok) return nullptr;
    v->dir_alive.resize(na);
    for (uint64_t i = 0; i < na && r.ok; ++i) v->dir_alive[i] = r.flag();
    v->scanned_at = r.num<int64_t>();
    if (!r.ok) return nullptr;
    // Readers index the folder tables by an entry's folder id without checks.
    if (nl != nd || na != nd) return nullptr;
    if (!util::is_valid_utf8(iv.lower)) return nullptr;
    iv.entries = reinterpret_cast<const index::Entry*>(records);
    iv.count = size_t(n);
    iv.dir_path = &v->dir_path;
    iv.dir_lower = &v->dir_lower;
    iv.dir_alive = &v->dir_alive;
    if (records_thread.joinable()) records_thread.join();
    if (!records_ok) return nullptr;
    return v;
}

bool shown_text_valid(const CacheView& v) { return util::is_valid_utf8(v.view.names) && table_valid(v.dir_path); }

std::optional<index::RootIndex> decode_index(std::string_view bytes) {
    auto v = read_cache_view(bytes);
    if (!v) return std::nullopt;
    const index::IndexView& iv = v->view;
    index::RootIndex idx;
    idx.root = copy_out(iv.root);
    // The folded names are copied and the folders' part of the accent table built on a second
    // thread while this one copies the entries, codes their names and lists the accented ones
    // (in the same pass: each folded name is read once).
    index::AccentTable folders;
    auto take_lower = [&] {
        idx.lower = copy_out(iv.lower);
        for (size_t d = 0; d < iv.dir_lower->size(); ++d) folders.add_dir(uint32_t(d), (*iv.dir_lower)[d], *iv.dir_lower);
    };
    std::jthread lower_thread;
    if (iv.lower.size() >= (size_t(1) << 20)) lower_thread = std::jthread(take_lower);
    else take_lower();
    // Reserved, not resized: resize() would zero the whole array before the copy.
    idx.entries.reserve(iv.count);
    util::hint_huge_pages(idx.entries.data(), iv.count * kEntryBytes);
    // In blocks: each block is read again, while it is still in cache, for the folder stretches
    // and to code its names and list the accented ones.
    constexpr size_t kBlock = 4096;
    for (size_t i = 0; i < iv.count; i += kBlock) {
        const size_t end = std::min(iv.count, i + kBlock);
        idx.entries.insert(idx.entries.end(), iv.entries + i, iv.entries + end);
        idx.runs.add(idx.entries.data() + i, uint32_t(i), end - i);
        for (size_t k = i; k < end; ++k) {
            index::Entry& e = idx.entries[k];
            const std::string_view folded = iv.lower_of(e);
            e.name_off = idx.name_codes.add(idx.names, index::text_slice(iv.names, e.name_off, e.name_len), folded);
            idx.accents.add_name(uint32_t(k), folded);
        }
    }
    idx.runs.runs.shrink_to_fit();
    idx.names.shrink_to_fit();
    if (lower_thread.joinable()) lower_thread.join();  // it reads the folder tables moved below
    idx.accents.dir_bits = std::move(folders.dir_bits);
    idx.accents.dir_up = std::move(folders.dir_up);
    idx.accents.dir_text = std::move(folders.dir_text);
    idx.accents.dir_ends = std::move(folders.dir_ends);
    idx.accents.shrink_to_fit();
    idx.dir_path = std::move(v->dir_path);
    idx.dir_lower = std::move(v->dir_lower);
    idx.dir_alive = std::move(v->dir_alive);
    idx.scanned_at = v->scanned_at;
    return idx;
}

namespace {

// The cache file mapped read-only. Decoding copies out of the page cache directly, instead of
// reading into a fresh buffer first (which costs zeroing and faulting in 50 MB more); a one-shot
// reader searches the mapping itself.
struct MappedFile {
    void* p = MAP_FAILED;
    size_t n = 0;
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (p != MAP_FAILED) munmap(p, n);
    }
    std::string_view bytes() const { return p == MAP_FAILED ? std::string_view{} : std::string_view(static_cast<const char*>(p), n); }
};

// Cache files are only ever replaced by rename, never written in place, so the mapping cannot
// change under the decoder; a file that is truncated anyway ends in SIGBUS, so the size is taken
// from the open descriptor and only regular files are mapped.
bool map_whole(const std::string& path, MappedFile* out) {
    struct stat st;
    int fd = util::open_regular(path, &st);
    if (fd < 0) return false;
    out->n = size_t(st.st_size);
    if (out->n > 0) out->p = mmap(nullptr, out->n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    return out->n == 0 || out->p != MAP_FAILED;
}

// Whether a file's stored root is the root asked for (trailing slashes aside; "" means "/").
bool same_root(std::string_view stored, std::string_view root_path) {
    root_path = util::trim_trailing_slashes(root_path);
    return stored == root_path || (stored == "/" && root_path.empty());
}

}  // namespace

std::optional<index::RootIndex> load_cache_file(const std::string& root_path) {
    MappedFile file;
    if (!map_whole(cache_path_to_read(root_path), &file)) return std::nullopt;
    auto idx = decode_index(file.bytes());
    if (!idx || !same_root(idx->root, root_path)) return std::nullopt;
    idx->rebuild_map();
    return idx;
}

std::unique_ptr<CacheView> map_cache_file(const std::string& root_path) {
    auto file = std::make_shared<MappedFile>();
    if (!map_whole(cache_path_to_read(root_path), file.get())) return nullptr;
    auto v = read_cache_view(file->bytes(), TextCheck::searched);
    if (!v || !same_root(v->view.root, root_path)) return nullptr;
    v->mapping = std::move(file);
    return v;
}

bool save_cache_file(const std::string& root_path, const index::RootIndex& idx, const std::function<void()>& read) {
    const std::string path = cache_path(root_path);
    int err = 0;
    {
        util::AtomicFile f;
        bool ok = f.open(path);
        if (ok) {
            FileSink sink{f};
            ok = encode_to(idx, sink);
        }
        if (!ok) err = errno;
        if (read) read();
        if (ok && f.commit()) return true;
        if (ok) err = errno;
    }  // a temporary file left is removed here
    std::fprintf(stderr, "[zelvo] %s: not saved: %s\n", path.c_str(), std::strerror(err));
    errno = err;
    return false;
}

bool write_cache_file(const std::string& root_path, std::string_view bytes) {
    std::string path = cache_path(root_path);
    if (util::write_file_atomic(path, bytes)) return true;
    int err = errno;
    std::fprintf(stderr, "[zelvo] %s: not saved: %s\n", path.c_str(), std::strerror(err));
    errno = err;
    return false;
}

}  // namespace zelvo::store
