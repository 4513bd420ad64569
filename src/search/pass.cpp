// The per-request pass over every entry of every source, the selection of the best hits and the
// response.
//
// Speed notes. A name matches a term when the term occurs in the entry's slice of the folded
// name buffer `lower`. Rather than one search call per entry, each piece of the pass keeps, per
// needle, a cursor: the first occurrence at or after some position in the piece's stretch of
// `lower`. An entry whose slice ends before that occurrence cannot hold the needle, so most
// entries cost one comparison per needle, and the vector scan runs once over the stretch.
// Whether a term occurs in a folder's path is decided once per folder per request.
//
// When some needle can only match inside names (an extension, or a term no live folder path
// contains), the piece does not walk its entries at all: it scans its stretch of `lower` for that
// needle and maps each occurrence to its entry by a galloping search over `low_off`. That relies
// on the index's layout rule that folded names are stored in entry order.
//
// Ignoring accents: a name that strip_accents leaves alone is matched where it is, with the
// stripped query; the few that it changes (listed in the index's AccentTable) are skipped there
// and stripped one at a time into a small buffer, after a test of their text classes has
// dropped most of them (bytes and byte pairs the name must hold). Folder by folder, in a stretch
// whose path lacks a term the cursor reaches the listed names that hold it unstripped; the others
// are taken by their classes: with one term in one run over the table per piece (a block of 16
// passed over at a time), with more stretch by stretch, as stretches then need different terms.
// Those can only hold the cursor's term across a byte that stripping wrote, so their made pairs
// (index::made_pairs) must hold the term's pairs around one such byte. Without folder stretches
// the driver's cursor plays that part over the whole piece.
// The names kept are read a batch at a time, their records asked for together. By relevance, a
// listed name that is sure to match and whose score, bounded from its folded form, cannot beat
// the worst kept candidate is only counted. Folder paths that stripping changes are kept
// stripped by the index, one path part each.
//
// Candidates: each piece keeps at most a few times n of them. Once it holds more, it keeps the
// n best and from then on drops any candidate not better than the worst kept one. The order
// used everywhere is total (ties end in source, then entry order), so the outcome is the same as
// keeping every candidate and selecting afterwards.
#include "search/pass.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "index/fold.h"
#include "search/find.h"
#include "search/narrow.h"
#include "search/query.h"
#include "util/utf8.h"

namespace zelvo::search {

namespace {

// Debian's libtbb is not built with ThreadSanitizer, which then cannot see how TBB hands tasks and
// results between its threads and reports TBB's own bookkeeping as races. A ThreadSanitizer build
// runs the pass on the calling thread instead: what it checks is the locking around the pass.
#if defined(__SANITIZE_THREAD__)
constexpr bool kParallel = false;
#else
constexpr bool kParallel = true;
#endif

using index::Entry;
using index::IndexView;

struct Candidate {
    int32_t score;
    int64_t time;  // sort time: mtime, or 0 beyond the future cutoff
    uint32_t src;
    uint32_t entry;
};
static_assert(sizeof(Candidate) == 24);

// The request's order as a strict "a is the better hit" relation, made total by position.
struct Order {
    Sort sort;
    bool text;
    const std::vector<SourceView>* sources;
    bool strip = false;  // names compared after strip_accents

    std::string_view folded(const Candidate& c, std::string& buf) const {
        const IndexView& idx = (*sources)[c.src].idx;
        std::string_view low = idx.lower_of(idx.entries[c.entry]);
        if (!strip || !idx.accents->listed(c.entry)) return low;
        buf.clear();
        index::strip_accents_append(low, buf);
        return buf;
    }
    uint64_t size(const Candidate& c) const { return (*sources)[c.src].idx.entries[c.entry].size; }

    bool operator()(const Candidate& a, const Candidate& b) const {
        switch (sort) {
        case Sort::relevance:
            if (text && a.score != b.score) return a.score > b.score;
            [[fallthrough]];
        case Sort::newest:
            if (a.time != b.time) return a.time > b.time;
            break;
        case Sort::oldest:
            if (a.time != b.time) return a.time < b.time;
            break;
        case Sort::name: {
            thread_local std::string ba, bb;
            int c = folded(a, ba).compare(folded(b, bb));
            if (c != 0) return c < 0;
            break;
        }
        case Sort::largest: {
            uint64_t sa = size(a), sb = size(b);
            if (sa != sb) return sa > sb;
            break;
        }
        }
        if (a.src != b.src) return a.src < b.src;
        return a.entry < b.entry;
    }
};

struct Acc {
    std::vector<Candidate> cands;
    std::array<uint32_t, 10> kinds{};
    std::array<uint32_t, 64> years{};
    uint64_t total = 0;
    bool has_thr = false;
    Candidate thr{};  // n kept candidates are at least this good
};

// Selection limits shared by every piece of one request.
struct Keep {
    const Order* order;
    size_t n;
    size_t cap;  // prune above this many candidates; SIZE_MAX keeps everything

    void prune(Acc& a) const {
        if (a.cands.size() <= cap) return;
        std::nth_element(a.cands.begin(), a.cands.begin() + ptrdiff_t(n - 1), a.cands.end(), *order);
        a.cands.resize(n);
        a.thr = a.cands[n - 1];
        a.has_thr = true;
    }
    // The caller has dropped a candidate that worse_first puts behind the threshold.
    void add(Acc& a, const Candidate& c) const {
        if (a.has_thr && !(*order)(c, a.thr)) return;
        a.cands.push_back(c);
        if (a.cands.size() > cap) prune(a);
    }
    // c is worse than t on the order's leading keys alone: most candidates once a piece keeps n,
    // decided without the call. By relevance that takes the time too, as all the names of a
    // query without terms (an extension) score alike.
    [[gnu::always_inline]] bool worse_first(const Candidate& c, const Candidate& t) const {
        switch (order->sort) {
        case Sort::relevance:
            return order->text ? c.score < t.score || (c.score == t.score && c.time < t.time) : c.time < t.time;
        case Sort::newest: return c.time < t.time;
        case Sort::oldest: return c.time > t.time;
        default: return false;
        }
    }
    // b follows a in source and entry order.
    void merge(Acc& a, Acc&& b) const {
        if (a.cands.empty() && !a.has_thr) a.cands = std::move(b.cands);
        else a.cands.insert(a.cands.end(), b.cands.begin(), b.cands.end());
        for (int k = 0; k < 10; ++k) a.kinds[k] += b.kinds[k];
        for (int k = 0; k < 64; ++k) a.years[k] += b.years[k];
        a.total += b.total;
        if (b.has_thr && (!a.has_thr || (*order)(b.thr, a.thr))) {
            a.thr = b.thr;
            a.has_thr = true;
        }
        prune(a);
    }
};

// Per-request values every worker reads.
struct Request {
    const Parsed* parsed = nullptr;
    const Filters* filters = nullptr;
    const Keep* keep = nullptr;
    std::vector<Needle> exts;  // the extensions as needles
    // Each distinct term is searched once; slot[t] names term t's searcher in `uniq`. The score
    // still counts every term.
    std::vector<const Needle*> uniq;
    std::vector<uint32_t> slot;
    const std::atomic<bool>* cancel = nullptr;
    bool strip = false;                  // accents ignored, and there are terms or extensions
    std::vector<uint64_t> term_classes;  // text_classes of each distinct term (as uniq)
    uint64_t ext_classes = 0;            // text_classes of all extensions
    // made_accepts of each distinct term (as uniq) and each extension (as exts).
    std::vector<std::array<uint8_t, 256>> term_made, ext_made;
    // Accents stripped, relevance order and terms without extensions: a name whose every term
    // is certain to match (found in its folder path, or one letter a-z, which a stripped name
    // holds exactly when its class bit says so) can be counted unstripped.
    bool bounded = false;
    std::vector<uint8_t> letter;  // per distinct term: one letter a-z
    // Relevance order, terms (fewer than 63 distinct) and no extensions: an entry whose folder
    // path holds every term (term_bits, as in dir_bits) matches, and its score is at most
    // first_bound[its name's first byte] less its length's share. A term scores 160 + 15 only
    // where it begins the name, else at most 135 + 15 (or 25 from the path alone), and the
    // exact-name bonus needs the name to begin with the phrase. A name that is no whole slice
    // of characters scores 25 a term, under any bound.
    bool path_bound = false;
    uint64_t term_bits = 0;
    std::array<int32_t, 256> first_bound{};
    char lone = 0;  // the query is that one letter (bounded)

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

template <class End>
struct TableView {
    const char* text;
    size_t size;
    const End* ends;  // end offset of string i
    size_t count;
};

// Per-source values computed once before the pass.
struct SourceCtx {
    const char* low;
    size_t low_size;
    const Entry* entries;
    size_t count;
    uint32_t src;
    bool hidden;
    std::vector<uint8_t> dir_ok;                // folder live and inside the scope mask
    std::vector<std::vector<uint8_t>> dir_hit;  // per term: the folder path holds it
    // The same facts packed per folder for the walk: bit 63 = dir_ok, bit t = dir_hit[t] (t < 63).
    std::vector<uint64_t> dir_bits;
    const Needle* driver = nullptr;             // a needle every match must hold in its name
    const uint8_t* driver_made = nullptr;       // with accents stripped: the driver's made_accepts
    const index::AccentTable* accents = nullptr;  // set when the request strips accents
    uint64_t name_only_classes = 0;  // text classes of the terms no folder path holds
    const index::DirRuns* runs = nullptr;       // the index's folder stretches, when they cover it
    const uint64_t* only = nullptr;             // narrowing: visit just these entries (bit per entry)
    uint64_t* record = nullptr;                 // narrowing: set the bit of every text match
};

// First occurrence of one needle inside a slice [s, e) of one piece's stretch [.., hi).
struct Cursor {
    const Needle* nd = nullptr;
    size_t from = 0;
    size_t occ = kNotFound;  // first occurrence at or after `from` that ends by hi
    bool valid = false;

    [[gnu::always_inline]] size_t first_in(const char* buf, size_t s, size_t e, size_t hi) {
        if (e > hi) return nd->find(buf, s, e);  // a slice outside the stretch: search it alone
        if (!valid || from > s || (occ != kNotFound && occ < s)) {
            occ = nd->find(buf, s, hi);
            from = s;
            valid = true;
        }
        return (occ != kNotFound && occ + nd->size() <= e) ? occ : kNotFound;
    }
};

// The bits of word w of a bitmap with one bit per entry that stand for entries in [a, b); b lies
// past the word's first entry.
[[gnu::always_inline]] inline uint64_t span_bits(size_t w, size_t a, size_t b) {
    uint64_t m = w * 64 < a ? ~uint64_t(0) << (a % 64) : ~uint64_t(0);
    if ((w + 1) * 64 > b) m &= (uint64_t(1) << (b % 64)) - 1;
    return m;
}

struct Piece {
    const Request& rq;
    const SourceCtx& sc;
    Acc& acc;
    size_t hi = 0;  // end of this piece's stretch of `lower`
    std::vector<Cursor> term_cur;
    std::vector<Cursor> ext_cur;
    std::vector<size_t> pos;
    size_t rec_word = SIZE_MAX;  // the word of sc.record being gathered in rec_bits
    uint64_t rec_bits = 0;
    // With accents stripped: the buffer and cursors for the stripped names.
    std::string plain;
    std::vector<Cursor> plain_term_cur;
    std::vector<Cursor> plain_ext_cur;
    std::string head;  // below(): the stripped beginning of a name
    // Built on first use (ICU, ~8 M instructions): only for a search that strips accents.
    const uint32_t* two = sc.accents ? index::strip_two_byte_table() : nullptr;

    Piece(const Request& r, const SourceCtx& s, Acc& a, size_t last) : rq(r), sc(s), acc(a) {
        const Entry& l = sc.entries[last - 1];
        hi = std::min<size_t>(sc.low_size, size_t(l.low_off) + l.low_len);
        for (const Needle* nd : rq.uniq) term_cur.push_back(Cursor{nd});
        for (const auto& nd : rq.exts) ext_cur.push_back(Cursor{&nd});
        pos.resize(term_cur.size());
        if (sc.accents) {
            plain_term_cur = term_cur;
            plain_ext_cur = ext_cur;
        }
    }

    // The text test and score of Part "matching"; false when the entry does not match.
    [[gnu::always_inline]] bool in_path(size_t t, uint32_t d, uint64_t bits) const {
        return t < 63 ? ((bits >> t) & 1) != 0 : sc.dir_hit[t][d] != 0;
    }

    // The name is [s, en) of buf (size buf_size), searched with cursors over [.., hi).
    [[gnu::always_inline]] bool text_score(const char* buf, size_t buf_size, size_t hi_, Cursor* tcur, Cursor* xcur,
                                           size_t s, size_t en, uint32_t d, uint64_t bits, int32_t& score) {
        bool name_ok = en <= buf_size;
        if (name_ok) {
            for (size_t x = 0; x < ext_cur.size(); ++x) {
                Cursor& c = xcur[x];
                size_t k = c.nd->size();
                if (en - s < k || c.first_in(buf, en - k, en, hi_) != en - k) return false;
            }
            for (size_t t = 0; t < term_cur.size(); ++t) {
                size_t p = tcur[t].first_in(buf, s, en, hi_);
                if (p == kNotFound && !in_path(t, d, bits)) return false;
                pos[t] = p;
            }
            // A slice that splits a character counts as an empty name.
            std::string_view whole(buf, buf_size);
            name_ok = util::is_char_boundary(whole, s) && util::is_char_boundary(whole, en);
        }
        size_t len = en - s;
        if (!name_ok) {
            if (!rq.exts.empty()) return false;
            for (size_t t = 0; t < term_cur.size(); ++t) {
                if (!in_path(t, d, bits)) return false;
                pos[t] = kNotFound;
            }
            len = 0;
        }
        int32_t sc_ = 0;
        const auto& terms = rq.parsed->terms;
        for (size_t t = 0; t < terms.size(); ++t) {
            size_t p = pos[rq.slot[t]];
            if (p == kNotFound) {
                sc_ += 25;
                continue;
            }
            size_t rel = p - s;
            if (rel == 0) sc_ += 160;
            else if (is_separator(static_cast<unsigned char>(buf[p - 1]))) sc_ += 135;
            else sc_ += 100;
            size_t end = rel + terms[t].size();
            if (end == len || is_separator(static_cast<unsigned char>(buf[s + end]))) sc_ += 15;
        }
        if (!terms.empty()) {
            std::string_view name = len ? std::string_view(buf + s, len) : std::string_view();
            const std::string& phrase = rq.parsed->phrase;
            // Both forms of the exact match need the name to begin with the phrase.
            if (name.size() >= phrase.size() && name.compare(0, phrase.size(), phrase) == 0) {
                size_t dot = name.rfind('.');
                std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
                if (stem == phrase || name == phrase) sc_ += 250;
            }
            sc_ -= int32_t(std::min<size_t>(len, 120) / 3);
        }
        score = sc_;
        return true;
    }

    // Facets and candidate for an entry that passed the text test.
    [[gnu::always_inline]] void count(const Entry& e, uint32_t i, int32_t score) {
        const Filters& f = *rq.filters;
        const uint8_t k = e.kind < 10 ? e.kind : 0;
        const int64_t t = e.mtime;
        const bool in_window = t >= f.from && t < f.to;
        if (in_window) ++acc.kinds[k];
        if (!f.allowed[k]) return;
        const bool dated = t <= f.future_cutoff;
        if (dated) ++acc.years[size_t(year_slot(t))];
        if (!in_window) return;
        ++acc.total;
        if (sc.hidden) return;
        const Candidate c{score, dated ? t : 0, sc.src, i};
        if (!acc.has_thr || !rq.keep->worse_first(c, acc.thr)) rq.keep->add(acc, c);
    }

    [[gnu::always_inline]] void one(size_t i) {
        const Entry& e = sc.entries[i];
        const uint32_t d = e.dir;
        if (e.dead || d >= sc.dir_bits.size()) return;
        const uint64_t bits = sc.dir_bits[d];
        if (!(bits >> 63)) return;
        int32_t score = 0;
        if (rq.filters->text) {
            if (certain_below(e, bits)) score = std::numeric_limits<int32_t>::min();
            else if (!text_score(sc.low, sc.low_size, hi, term_cur.data(), ext_cur.data(), e.low_off,
                                 size_t(e.low_off) + e.low_len, d, bits, score))
                return;
            if (sc.record) mark(i);
        }
        count(e, uint32_t(i), score);
    }

    // An entry whose folder path holds every term matches whatever its name; by relevance, once
    // the piece keeps a worst candidate, it is only counted when its score cannot beat that one.
    // The bound needs the name's first byte and length (see Request::first_bound). With accents
    // stripped, one() only sees names that stripping leaves alone, so the bound holds there too.
    [[gnu::always_inline]] bool certain_below(const Entry& e, uint64_t bits) const {
        if (!rq.path_bound || !acc.has_thr || (bits & rq.term_bits) != rq.term_bits) return false;
        const unsigned char first = e.low_off < sc.low_size ? static_cast<unsigned char>(sc.low[e.low_off]) : 0;
        return rq.first_bound[first] - int32_t(std::min<size_t>(e.low_len, 120) / 3) < acc.thr.score;
    }

    // Bits are gathered per 64-entry word and or-ed in once: neighbouring pieces share the
    // words at their edges.
    void mark(size_t i) {
        if (i / 64 != rec_word) {
            flush();
            rec_word = i / 64;
        }
        rec_bits |= uint64_t(1) << (i % 64);
    }
    void flush() {
        if (rec_bits) std::atomic_ref<uint64_t>(sc.record[rec_word]).fetch_or(rec_bits, std::memory_order_relaxed);
        rec_bits = 0;
    }

    [[gnu::always_inline]] bool listed(size_t i) const { return sc.accents->listed(i); }

    // Visits only the entries of the narrowing set. Each name is searched on its own: the
    // stretch-wide cursors would scan the names between. kStrip: entries of the accent table
    // are tested on their stripped names, as walk does.
    template <bool kStrip>
    void sparse(size_t first, size_t last) {
        hi = 0;
        for (size_t w = first / 64; w * 64 < last; ++w) {
            uint64_t b = sc.only[w] & span_bits(w, first, last);
            while (b) {
                const size_t i = w * 64 + size_t(std::countr_zero(b));
                if (kStrip && listed(i)) one_stripped(i);
                else one(i);
                b &= b - 1;
            }
        }
    }

    // kStrip: entries of the accent table are tested on their stripped names. The table's bits
    // are read a word at a time: most words list none, and their entries take the plain loop.
    // In a word that lists some, the others go first and then the listed ones, each by its bits:
    // a branch per entry on which kind it is would miss about every other time where accented
    // names are common. Counts and candidates do not depend on the order within a word.
    template <bool kStrip>
    void walk(size_t first, size_t last) {
        if constexpr (!kStrip) {
            for (size_t i = first; i < last; ++i) one(i);
        } else {
            const index::AccentTable& t = *sc.accents;
            for (size_t i = first; i < last;) {
                const size_t w = i / 64, end = std::min(last, (w + 1) * 64);
                const uint64_t in = span_bits(w, i, end);
                uint64_t b = w < t.name_bits.size() ? t.name_bits[w] & in : 0;
                if (!b) {
                    for (; i < end; ++i) one(i);
                    continue;
                }
                for (uint64_t rest = in & ~b; rest; rest &= rest - 1) one(w * 64 + size_t(std::countr_zero(rest)));
                size_t k = t.rank(w * 64 + size_t(std::countr_zero(b)));
                for (; b; b &= b - 1) one_stripped(w * 64 + size_t(std::countr_zero(b)), k++);
                i = end;
            }
        }
    }

    // An entry of the accent table, on its stripped name. The text classes every match must show
    // (its extensions, and its terms that its folder path lacks) drop most before any stripping.
    // k: the entry's position in the table's names, when the caller knows it; held: a distinct
    // term the folded name is known to hold (so does the stripped one: stripping keeps ASCII).
    [[gnu::always_inline]] void one_stripped(size_t i, size_t k = SIZE_MAX, size_t held = SIZE_MAX) {
        const Entry& e = sc.entries[i];
        const uint32_t d = e.dir;
        if (e.dead || d >= sc.dir_bits.size() || size_t(e.low_off) + e.low_len > sc.low_size) return;
        const uint64_t bits = sc.dir_bits[d];
        if (!(bits >> 63)) return;
        if (needed_classes(d, bits) & ~sc.accents->names[k != SIZE_MAX ? k : sc.accents->rank(i)]) return;
        // A name certain to match (see Request::bounded) that cannot beat the worst kept
        // candidate is counted without being stripped.
        if (rq.bounded && acc.has_thr && certain(d, bits, held) &&
            ((rq.lone && acc.thr.score > 115 &&
              lone_below(reinterpret_cast<const unsigned char*>(sc.low) + e.low_off, e.low_len,
                         size_t(e.low_off) + e.low_len + 8 <= sc.low_size)) ||
             below(e, sc.accents->names[k != SIZE_MAX ? k : sc.accents->rank(i)], acc.thr.score))) {
            if (sc.record) mark(i);
            count(e, uint32_t(i), std::numeric_limits<int32_t>::min());
            return;
        }
        // Extensions alone score nothing, and a folded name that already ends with them keeps
        // them when stripped (stripping goes character by character and leaves the stripped
        // query's own characters alone), so that name needs no stripping.
        if (rq.uniq.empty() && ends_with_exts(e)) {
            if (sc.record) mark(i);
            count(e, uint32_t(i), 0);
            return;
        }
        plain.clear();
        index::strip_accents_append(std::string_view(sc.low + e.low_off, e.low_len), plain);
        for (auto& c : plain_term_cur) c.valid = false;
        for (auto& c : plain_ext_cur) c.valid = false;
        int32_t score = 0;
        if (!text_score(plain.data(), plain.size(), plain.size(), plain_term_cur.data(), plain_ext_cur.data(), 0,
                        plain.size(), d, bits, score))
            return;
        if (sc.record) mark(i);
        count(e, uint32_t(i), score);
    }

    // Whether by_runs takes stretches of folder d by a cursor: some term every match needs in
    // its name (the driver, or a term the folder path lacks).
    bool cursor_goes(uint32_t d, uint64_t bits) const {
        if (sc.driver) return true;
        for (size_t t = 0; t < rq.uniq.size(); ++t)
            if (!in_path(t, d, bits)) return true;
        return false;
    }

    // The text classes every stripped name in folder d must show to match: the extensions', and
    // those of the terms its folder path lacks.
    [[gnu::always_inline]] uint64_t needed_classes(uint32_t d, uint64_t bits) const {
        uint64_t need = rq.ext_classes;
        for (size_t t = 0; t < rq.term_classes.size(); ++t)
            if (!in_path(t, d, bits)) need |= rq.term_classes[t];
        return need;
    }

    // Every term matches a listed name that passed its class test (Request::bounded).
    bool certain(uint32_t d, uint64_t bits, size_t held = SIZE_MAX) const {
        for (size_t t = 0; t < rq.uniq.size(); ++t)
            if (!rq.letter[t] && t != held && !in_path(t, d, bits)) return false;
        return true;
    }

    // Whether a listed name that every term matches scores below thr, judged from its folded
    // form. Stripping keeps the leading ASCII run as it is: a term found there first scores what
    // it will (an occurrence that runs past the run starts later), and the exact-name bonus
    // needs the run to agree with the phrase. A term its classes rule out scores 25 (found in
    // the path); any other at most 135 + 15, or 160 + 15 when it can start the name. Stripping
    // keeps every ASCII byte: they are a floor for the stripped length, counted only when the
    // name's length and its leading run do not decide already.
    bool below(const Entry& e, uint64_t classes, int32_t thr) {
        const auto* p = reinterpret_cast<const unsigned char*>(sc.low) + e.low_off;
        const size_t n = e.low_len;
        // Eight bytes at a time where the buffer goes on past the name.
        const bool wide = e.low_off + ((n + 7) & ~size_t(7)) <= sc.low_size;
        size_t run = 0;
        if (wide) {
            for (; run < n; run += 8) {
                uint64_t x;
                std::memcpy(&x, p + run, 8);
                x &= 0x8080808080808080ull;
                if (x) {
                    run += size_t(std::countr_zero(x)) / 8;
                    break;
                }
            }
            run = std::min(run, n);
        } else {
            while (run < n && p[run] < 0x80) ++run;
        }
        // A name that begins with another character: that one is stripped (a table look-up)
        // and the ASCII run after it appended, a known beginning of the stripped name too.
        std::string_view lead(reinterpret_cast<const char*>(p), run);
        size_t first = 0;  // bytes the stripped first character adds to the floor
        const size_t ascii_run = run;
        if (run == 0 && n) {
            head.clear();
            size_t j = index::strip_first_append(std::string_view(reinterpret_cast<const char*>(p), n), head);
            first = head.size();
            while (j < n && p[j] < 0x80) head.push_back(char(p[j++]));
            lead = head;
        }
        const auto at = [&](size_t k) { return static_cast<unsigned char>(lead[k]); };
        int32_t ub = 0;
        const auto& terms = rq.parsed->terms;
        for (size_t t = 0; t < terms.size(); ++t) {
            const std::string& term = terms[t];
            const size_t size = lead.size();
            size_t pos = std::string_view::npos;
            if (term.size() == 1) {
                for (size_t j = 0; j < size; ++j)
                    if (lead[j] == term[0]) {
                        pos = j;
                        break;
                    }
            } else {
                pos = lead.find(term);
            }
            if (pos != std::string_view::npos) {
                ub += pos == 0 ? 160 : is_separator(at(pos - 1)) ? 135 : 100;
                ub += pos + term.size() >= size || is_separator(at(pos + term.size())) ? 15 : 0;
            } else if (rq.term_classes[rq.slot[t]] & ~classes) {
                ub += 25;
            } else {
                ub += size < term.size() ? 175 : 150;
            }
        }
        const std::string& phrase = rq.parsed->phrase;
        const size_t m = std::min(lead.size(), phrase.size());
        if (lead.compare(0, m, phrase, 0, m) == 0 && (lead.size() <= phrase.size() || lead[phrase.size()] == '.')) ub += 250;
        const auto bound = [&](size_t floor) { return ub - int32_t(std::min<size_t>(floor, 120) / 3); };
        if (bound(n) >= thr) return false;          // the floor is at most the name's length
        if (bound(lead.size()) < thr) return true;  // and at least the lead's
        size_t high = 0;
        if (wide) {
            for (size_t j = ascii_run & ~size_t(7); j < n; j += 8) {
                uint64_t x;
                std::memcpy(&x, p + j, 8);
                x &= 0x8080808080808080ull;
                if (n - j < 8) x &= (uint64_t(1) << (8 * (n - j))) - 1;
                high += size_t(((x >> 7) * 0x0101010101010101ull) >> 56);
            }
        } else {
            for (size_t j = ascii_run; j < n; ++j) high += p[j] >= 0x80;
        }
        return bound(n - high + first) < thr;
    }

    // The query one letter, and thr above 115: true when the first time the stripped name p[0, n)
    // holds the letter is past its first byte and not after a separator (or never: the letter is
    // then found in the folder path), so that the name scores at most 100 + 15 without the
    // exact-name bonus. Stripping is followed character by character without writing it out,
    // up to that letter: ASCII stays, a two-byte character becomes its table entry; a longer
    // one (or a stray byte) leaves the answer to below(). wide: 8 bytes past p + n can be read.
    [[gnu::noinline]] bool lone_below(const unsigned char* p, size_t n, bool wide) const {
        const unsigned char c = uint8_t(rq.lone);
        const uint64_t fill = 0x0101010101010101ull * c;
        unsigned char prev = 0;  // the last stripped byte so far (0: none yet)
        size_t i = 0;
        while (i < n) {
            if (wide) {  // to the next byte that is the letter or not ASCII, eight at a time
                uint64_t x;
                std::memcpy(&x, p + i, 8);
                const uint64_t y = x ^ fill;
                const uint64_t stop =
                    ((y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull) | (x & 0x8080808080808080ull);
                const size_t k = stop ? size_t(std::countr_zero(stop)) / 8 : 8;
                if (k) {
                    if (i + k >= n) return true;  // a byte before the stop is still in the name
                    i += k;
                    prev = p[i - 1];
                }
            }
            const unsigned char b = p[i];
            if (b == c) return prev && !is_separator(prev);
            if (b < 0x80) {
                prev = b;
                ++i;
                continue;
            }
            if (b < 0xC2 || b >= 0xE0 || i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return false;
            const uint32_t r = two[(b & 0x1F) << 6 | (p[i + 1] & 0x3F)];
            for (uint32_t k = 0; k < (r & 0xFF); ++k) {
                const unsigned char o = uint8_t(r >> (8 + 8 * k));
                if (o == c) return prev && !is_separator(prev);
                prev = o;
            }
            i += 2;
        }
        return true;
    }

    // The folded name of e, a whole slice of characters, ends with each extension.
    bool ends_with_exts(const Entry& e) const {
        const std::string_view whole(sc.low, sc.low_size);
        const size_t s = e.low_off, en = s + e.low_len;
        if (!util::is_char_boundary(whole, s) || !util::is_char_boundary(whole, en)) return false;
        for (const auto& x : rq.exts)
            if (en - s < x.size() || whole.compare(en - x.size(), x.size(), x.text) != 0) return false;
        return true;
    }

    // Positions in the table (ascending) of the listed names that were already taken by the
    // cursor of their stretch.
    std::vector<uint32_t> seen;

    // The listed names in [first, last) that the walk leaves to their classes, but for those in
    // seen: without folder stretches, all of them, which need sure; with them, those in the
    // stretches a cursor goes through (see by_runs), which need what their folder path lacks.
    // sure: classes every one of them needs. made: the made_accepts of the cursor's needle,
    // which a name not in seen holds only where stripping wrote something.
    template <bool kRuns>
    void stripped(size_t first, size_t last, uint64_t sure, const uint8_t* made) {
        // Most are dropped by their text classes, decided in one run over the table's classes
        // for the whole piece before any entry record is read; the entry of a kept one is looked
        // up from its position, and then its stretch.
        const index::AccentTable& t = *sc.accents;
        const index::DirRuns::Run* runs = kRuns ? sc.runs->runs.data() : nullptr;
        const size_t nruns = kRuns ? sc.runs->runs.size() : 0;
        size_t r = kRuns ? run_of(first) : 0;  // the stretch of the last name kept
        const auto before = [&](size_t i) { return i / 64 < t.name_bits.size() ? t.rank(i) : t.names.size(); };
        // A block of names whose byte classes together lack one that every match shows is
        // passed over whole.
        const uint64_t* names = t.names.data();
        const uint8_t* made_of = t.made.data();
        const uint32_t block_sure = uint32_t(sure);
        constexpr size_t kBlock = index::AccentTable::kBlock;
        size_t w = first / 64, done = 0;
        uint64_t b = 0;        // the bits of word w from position kb on
        size_t kb = SIZE_MAX;  // SIZE_MAX: b not read yet
        for (size_t k = before(first), end = before(last); k < end;) {
            const size_t stop = std::min(end, (k / kBlock + 1) * kBlock);
            if (block_sure & ~t.name_blocks[k / kBlock]) {
                k = stop;
                continue;
            }
            for (; k < stop; ++k) {
                if ((sure & ~names[k]) || !made[made_of[k]]) continue;
                // Its entry: the bit of position k, found by going on from the last one.
                if (w + 1 < t.name_rank.size() && t.name_rank[w + 1] <= k) {
                    while (w + 1 < t.name_rank.size() && t.name_rank[w + 1] <= k) ++w;
                    kb = SIZE_MAX;
                }
                if (kb == SIZE_MAX) {
                    b = t.name_bits[w];
                    kb = t.name_rank[w];
                }
                for (; kb < k; ++kb) b &= b - 1;
                const size_t i = w * 64 + size_t(std::countr_zero(b));
                if constexpr (kRuns) {
                    while (r + 1 < nruns && runs[r + 1].first <= i) ++r;
                    const uint32_t d = runs[r].dir;
                    if (d >= sc.dir_bits.size()) continue;
                    const uint64_t bits = sc.dir_bits[d];
                    if (!(bits >> 63) || !cursor_goes(d, bits) || (needed_classes(d, bits) & ~names[k])) continue;
                }
                queue(i, k, done);
            }
        }
        take_batch();
    }

    // Listed name k (entry i) goes into the batch, unless its stretch's cursor took it already.
    // done: how far seen has been read, for names asked in ascending k.
    [[gnu::always_inline]] void queue(size_t i, size_t k, size_t& done) {
        while (done < seen.size() && seen[done] < k) ++done;
        if (done < seen.size() && seen[done] == k) return;
        batch[nbatch++] = {uint32_t(i), uint32_t(k)};
        if (nbatch == kBatch) take_batch();
    }

    // The names stripped() keeps, taken a few at a time: their entry records and then their
    // folded names are asked for from memory together, as each is far from the last.
    static constexpr size_t kBatch = 16;
    std::array<std::pair<uint32_t, uint32_t>, kBatch> batch;
    size_t nbatch = 0;
    void take_batch() {
        for (size_t j = 0; j < nbatch; ++j) {
            const char* e = reinterpret_cast<const char*>(sc.entries + batch[j].first);
            __builtin_prefetch(e);
            __builtin_prefetch(e + sizeof(Entry) - 1);
        }
        for (size_t j = 0; j < nbatch; ++j) __builtin_prefetch(sc.low + sc.entries[batch[j].first].low_off);
        for (size_t j = 0; j < nbatch; ++j) one_stripped(batch[j].first, batch[j].second);
        nbatch = 0;
    }

    // Folder stretch by folder stretch (sc.runs). A stretch whose folder takes no part is passed
    // over whole. In one whose folder path lacks a term, every match holds that term in its
    // name: only the entries whose names hold the longest such term are visited, found by a
    // cursor per term (Ahead) that runs ahead over the piece, so that a stretch before its next
    // find costs one comparison. Stretches whose path holds every term are walked.
    struct Ahead {
        const Needle* nd = nullptr;
        size_t from = 0;        // entries before this one were not looked at
        size_t at = SIZE_MAX;   // the first entry at or after `from` whose name holds nd; SIZE_MAX: none
        bool valid = false;
    };
    std::vector<Ahead> ahead;  // one per distinct term (as uniq)
    Ahead driver_ahead;
    std::vector<uint32_t> longest;  // the distinct terms, longest first

    // kStrip: entries of the accent table are taken on their stripped names: in a walked
    // stretch as walk does, elsewhere by their text classes (stripped()), as the cursor looks
    // at folded names only.
    template <bool kStrip>
    void by_runs(size_t first, size_t last) {
        const auto& runs = sc.runs->runs;
        for (const Needle* nd : rq.uniq) ahead.push_back(Ahead{nd});
        for (uint32_t t = 0; t < rq.uniq.size(); ++t) longest.push_back(t);
        std::stable_sort(longest.begin(), longest.end(),
                         [&](uint32_t a, uint32_t b) { return rq.uniq[a]->size() > rq.uniq[b]->size(); });
        driver_ahead = Ahead{sc.driver};
        uint64_t sure = ~uint64_t(0);  // kStrip: the classes every stretch a cursor goes through needs
        bool any = false;              // and there is one
        const uint8_t* made = nullptr;  // made_accepts of the cursor's needle
        // With one term, every such stretch needs the same: their listed names are taken by their
        // classes in one run over the table for the piece (stripped()). With more, stretches need
        // different terms, whose classes together drop more names: stretch by stretch.
        const bool each = rq.uniq.size() > 1;
        size_t r = run_of(first);
        for (; r < runs.size() && runs[r].first < last; ++r) {
            const uint32_t d = runs[r].dir;
            if (d >= sc.dir_bits.size()) continue;
            const uint64_t bits = sc.dir_bits[d];
            if (!(bits >> 63)) continue;
            const size_t a = std::max<size_t>(runs[r].first, first), b = std::min<size_t>(sc.runs->end(r), last);
            Ahead* c = sc.driver ? &driver_ahead : nullptr;
            size_t held = SIZE_MAX;  // the distinct term c looks for
            for (size_t k = 0; !c && k < longest.size(); ++k)
                if (!in_path(longest[k], d, bits)) c = &ahead[held = longest[k]];
            if (!c) {
                walk<kStrip>(a, b);
                continue;
            }
            if constexpr (!kStrip) {
                for (size_t i = next(*c, a, r, last); i < b; i = next(*c, i + 1, r, last)) one(i);
            } else {
                // A listed name the cursor reaches holds its term when stripped too, which may let
                // below() decide it unstripped; the others are then taken by their classes, which
                // pass over it (by_classes() after the stretch, or stripped() after the piece).
                const uint64_t need = needed_classes(d, bits);
                made = held != SIZE_MAX ? rq.term_made[held].data() : sc.driver_made;
                if (each) {
                    seen.clear();
                } else {
                    sure &= need;
                    any = true;
                }
                for (size_t i = next(*c, a, r, last); i < b; i = next(*c, i + 1, r, last)) {
                    if (!listed(i)) {
                        one(i);
                        continue;
                    }
                    const size_t k = sc.accents->rank(i);
                    seen.push_back(uint32_t(k));
                    one_stripped(i, k, held);
                }
                if (each) by_classes(a, b, need, made);
            }
        }
        if constexpr (kStrip) {
            if (any) stripped<true>(first, last, sure, made);
            take_batch();
        }
    }

    // The listed names in [a, b) whose text classes hold need and whose made pairs made
    // accepts, but for those in seen.
    void by_classes(size_t a, size_t b, uint64_t need, const uint8_t* made) {
        const index::AccentTable& t = *sc.accents;
        size_t done = 0;
        for (size_t w = a / 64; w * 64 < b && w < t.name_bits.size(); ++w) {
            uint64_t m = t.name_bits[w] & span_bits(w, a, b);
            if (!m) continue;
            size_t k = t.rank(w * 64 + size_t(std::countr_zero(m)));
            for (; m; m &= m - 1, ++k) {
                if (!(need & ~t.names[k]) && made[t.made[k]]) queue(w * 64 + size_t(std::countr_zero(m)), k, done);
            }
        }
    }

    // The stretch of entry i.
    size_t run_of(size_t i) const {
        const auto& runs = sc.runs->runs;
        return size_t(std::upper_bound(runs.begin(), runs.end(), uint32_t(i),
                                       [](uint32_t x, const index::DirRuns::Run& y) { return x < y.first; }) -
                      runs.begin()) - 1;
    }

    // The first entry in [i, last) whose folded name holds c's needle, or SIZE_MAX; i lies in
    // stretch r or after it. An occurrence is placed by a galloping search over the stretches'
    // starts and then over the entries of its stretch, which reads few entry records.
    size_t next(Ahead& c, size_t i, size_t r, size_t last) {
        if (c.valid && c.from <= i && c.at >= i) return c.at;
        c.valid = true;
        c.from = i;
        c.at = SIZE_MAX;
        if (i >= last) return c.at;
        const auto& runs = sc.runs->runs;
        const Entry* es = sc.entries;
        size_t from = es[i].low_off, j = i;
        while (from < hi) {
            const size_t p = c.nd->find(sc.low, from, hi);
            if (p == kNotFound) break;
            // The last stretch at or after r that starts at or before p; then its last entry
            // at or after j that does.
            size_t lo = r, step = 1;
            while (lo + step < runs.size() && runs[lo + step].low <= p) {
                lo += step;
                step *= 2;
            }
            size_t up = std::min(lo + step, runs.size());
            while (up - lo > 1) {
                const size_t mid = lo + (up - lo) / 2;
                if (runs[mid].low <= p) lo = mid;
                else up = mid;
            }
            r = lo;
            j = std::max<size_t>(j, runs[r].first);
            const size_t stop = std::min<size_t>(sc.runs->end(r), last);
            if (j >= stop) break;
            size_t lo_i = j;
            step = 1;
            while (lo_i + step < stop && es[lo_i + step].low_off <= p) {
                lo_i += step;
                step *= 2;
            }
            size_t hi_i = std::min(lo_i + step, stop);
            while (hi_i - lo_i > 1) {
                const size_t mid = lo_i + (hi_i - lo_i) / 2;
                if (es[mid].low_off <= p) lo_i = mid;
                else hi_i = mid;
            }
            j = lo_i;
            if (es[j].low_off <= p && p + c.nd->size() <= size_t(es[j].low_off) + es[j].low_len) {
                c.at = j;
                break;
            }
            from = p + 1;
        }
        return c.at;
    }

    // Visits only the entries whose folded name holds the driver needle. kStrip: those of the
    // accent table are taken on their stripped names and noted in seen, for stripped() to pass
    // over.
    template <bool kStrip>
    void jump(size_t first, size_t last) {
        const Needle& nd = *sc.driver;
        const Entry* es = sc.entries;
        size_t from = es[first].low_off;
        size_t j = first;
        while (from < hi) {
            size_t p = nd.find(sc.low, from, hi);
            if (p == kNotFound) return;
            // The last entry at or after j whose slice starts at or before p.
            size_t lo_i = j, step = 1;
            while (lo_i + step < last && es[lo_i + step].low_off <= p) {
                lo_i += step;
                step *= 2;
            }
            size_t hi_i = std::min(lo_i + step, last);
            while (hi_i - lo_i > 1) {
                size_t mid = lo_i + (hi_i - lo_i) / 2;
                if (es[mid].low_off <= p) lo_i = mid;
                else hi_i = mid;
            }
            j = lo_i;
            size_t en = size_t(es[j].low_off) + es[j].low_len;
            if (es[j].low_off <= p && p + nd.size() <= en) {
                if (!kStrip || !listed(j)) {
                    one(j);
                } else {
                    const size_t k = sc.accents->rank(j);
                    seen.push_back(uint32_t(k));
                    one_stripped(j, k);
                }
                from = std::max(p + 1, en);
                if (++j >= last) return;
            } else {
                from = p + 1;
            }
        }
    }
};

void fold_range(const Request& rq, const SourceCtx& sc, size_t first, size_t last, Acc& acc) {
    if (first >= last || rq.cancelled()) return;
    Piece piece(rq, sc, acc, last);
    if (sc.only) {
        if (sc.accents) piece.sparse<true>(first, last);
        else piece.sparse<false>(first, last);
    } else if (!sc.accents) {
        if (sc.runs) piece.by_runs<false>(first, last);
        else if (sc.driver) piece.jump<false>(first, last);
        else piece.walk<false>(first, last);
    } else if (sc.runs) {
        piece.by_runs<true>(first, last);
    } else if (!sc.driver) {
        piece.walk<true>(first, last);
    } else {
        piece.jump<true>(first, last);
        piece.stripped<false>(first, last, rq.ext_classes | sc.name_only_classes, sc.driver_made);
    }
    piece.flush();
}

// Runs f(first, last) over [0, n) in chunks, on the pool when n is large: at ten million
// entries the folder tables alone are ~700k folders, too much for one core between passes.
template <class F>
void for_chunks(size_t n, size_t chunk, F&& f) {
    if (kParallel && n > 2 * chunk)
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, chunk), [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
    else if (n)
        f(size_t(0), n);
}

// Folder-level facts for one source: which folders take part, and which paths hold each term.
void prepare_source(SourceCtx& sc, const SourceView& sv, const Request& rq) {
    const IndexView& idx = sv.idx;
    const size_t nd = idx.dir_lower->size();
    constexpr size_t kDirChunk = 16384;
    sc.dir_ok.resize(nd);
    sc.dir_bits.resize(nd);
    for_chunks(nd, kDirChunk, [&](size_t d0, size_t d1) {
        for (size_t d = d0; d < d1; ++d) {
            sc.dir_ok[d] = d < idx.dir_alive->size() && (*idx.dir_alive)[d] && (!sv.mask || (d < sv.mask->size() && (*sv.mask)[d]));
            sc.dir_bits[d] = uint64_t(sc.dir_ok[d]) << 63;
        }
    });
    const auto& terms = rq.uniq;
    sc.dir_hit.assign(terms.size(), std::vector<uint8_t>(nd, 0));
    for (size_t x = 0; x < rq.exts.size(); ++x)
        if (!sc.driver || rq.exts[x].size() > sc.driver->size()) {
            sc.driver = &rq.exts[x];
            if (!rq.ext_made.empty()) sc.driver_made = rq.ext_made[x].data();
        }
    if (terms.empty() || nd == 0) return;
    // One vector scan of the folder-path table per term and chunk of folders; each occurrence
    // is mapped to its folder by a galloping search over the table's end offsets. An occurrence
    // that crosses a chunk's end crosses a folder's end too, so it would not count anyway.
    // Hits are marked for every folder, live or not: the stripped paths below build on them.
    const TableView<uint64_t> tab{idx.dir_lower->text.data(), idx.dir_lower->text.size(), idx.dir_lower->ends.data(), nd};
    // scan_table marks out[d] for each string d in [d0, d1) of a table that holds term t.
    auto scan_table = [&](const auto& table, uint8_t* out, size_t t, size_t d0, size_t d1) {
        if (d0 >= d1) return;
        const Needle& needle = *terms[t];
        size_t from = d0 ? table.ends[d0 - 1] : 0, d = d0;
        const size_t limit = table.ends[d1 - 1];
        while (true) {
            size_t p = needle.find(table.text, from, limit);
            if (p == kNotFound) break;
            // The first string at or after d that ends after p.
            size_t lo = d, step = 1;
            if (table.ends[lo] <= p) {
                while (lo + step < d1 && table.ends[lo + step] <= p) {
                    lo += step;
                    step *= 2;
                }
                size_t hi = std::min(lo + step, d1);  // ends[hi] > p, or hi == d1
                while (hi - lo > 1) {
                    size_t mid = lo + (hi - lo) / 2;
                    if (table.ends[mid] <= p) lo = mid;
                    else hi = mid;
                }
                d = hi;  // ends[lo] <= p < ends[hi]
            } else {
                d = lo;
            }
            if (d >= d1) break;
            if (p + needle.size() <= table.ends[d]) {
                out[d] = 1;
                from = table.ends[d];
            } else {
                from = p + 1;
            }
        }
    };
    const size_t chunks = (nd + kDirChunk - 1) / kDirChunk;
    if (kParallel && terms.size() * chunks > 1 && tab.size > (1u << 20))
        tbb::parallel_for(size_t(0), terms.size() * chunks, [&](size_t job) {
            if (rq.cancelled()) return;
            const size_t t = job / chunks, c = job % chunks;
            scan_table(tab, sc.dir_hit[t].data(), t, c * kDirChunk, std::min(nd, (c + 1) * kDirChunk));
        });
    else
        for (size_t t = 0; t < terms.size() && !rq.cancelled(); ++t) scan_table(tab, sc.dir_hit[t].data(), t, 0, nd);
    // With accents stripped, the folders whose paths strip_accents changes are looked at again in
    // their stripped form, kept by the index one path part each (see AccentTable::Dir). A term
    // found in a folded path is also in its stripped form, so the hits add up. A term without
    // "/" lies in one part of a path: a stripped path holds it when its last part does, or its
    // parent's stripped path (listed just before, or unchanged by stripping, and then found in
    // the folded path). Terms with "/" are searched in whole stripped paths, put together here.
    if (sc.accents && sc.accents->dir_count()) {
        const index::AccentTable& acc = *sc.accents;
        const size_t count = acc.dir_count();
        const TableView<uint32_t> parts{acc.dir_text.data(), acc.dir_text.size(), acc.dir_ends.data(), count};
        std::string whole_text;
        std::vector<uint64_t> whole_ends;
        std::vector<uint8_t> own(count);
        for (size_t t = 0; t < terms.size() && !rq.cancelled(); ++t) {
            std::vector<uint8_t>& hit = sc.dir_hit[t];
            std::fill(own.begin(), own.end(), 0);
            if (terms[t]->text.find('/') == std::string_view::npos) {
                scan_table(parts, own.data(), t, 0, parts.count);
                acc.each_dir([&](size_t k, index::AccentTable::Dir x) {
                    if (x.id >= nd) return;
                    own[k] |= hit[x.id] | (x.parent < k ? own[x.parent] : 0);
                    hit[x.id] |= own[k];
                });
                continue;
            }
            if (whole_ends.empty()) {
                acc.each_dir([&](size_t k, index::AccentTable::Dir x) {
                    const std::string_view path = x.id < nd ? (*idx.dir_lower)[x.id] : std::string_view();
                    if (x.parent < k) {
                        const size_t b = x.parent ? whole_ends[x.parent - 1] : 0;
                        whole_text.append(whole_text, b, whole_ends[x.parent] - b);
                    } else if (x.parent == index::AccentTable::kSameParent) {
                        if (const size_t cut = path.rfind('/'); cut != std::string_view::npos)
                            whole_text.append(path.substr(0, cut));
                    }
                    whole_text.append(acc.text_of(k));
                    whole_ends.push_back(whole_text.size());
                });
            }
            const TableView<uint64_t> whole{whole_text.data(), whole_text.size(), whole_ends.data(), count};
            scan_table(whole, own.data(), t, 0, whole.count);
            acc.each_dir([&](size_t k, index::AccentTable::Dir x) {
                if (x.id < nd) hit[x.id] |= own[k];
            });
        }
    }
    std::vector<uint8_t> any(terms.size(), 0);
    for_chunks(nd, kDirChunk, [&](size_t d0, size_t d1) {
        uint64_t seen = 0;  // terms t < 64 found in a folder that takes part
        for (size_t d = d0; d < d1; ++d) {
            if (!sc.dir_ok[d]) continue;
            uint64_t b = uint64_t(1) << 63;
            for (size_t t = 0; t < terms.size(); ++t) {
                if (!sc.dir_hit[t][d]) continue;
                if (t < 63) b |= uint64_t(1) << t;
                if (t < 64) seen |= uint64_t(1) << t;
                else std::atomic_ref<uint8_t>(any[t]).store(1, std::memory_order_relaxed);
            }
            sc.dir_bits[d] = b;
        }
        for (size_t t = 0; t < terms.size() && t < 64; ++t)
            if ((seen >> t) & 1) std::atomic_ref<uint8_t>(any[t]).store(1, std::memory_order_relaxed);
    });
    // Prefer the longest needle that can only match inside names: it is usually the rarest.
    for (size_t t = 0; t < terms.size(); ++t)
        if (!any[t] && (!sc.driver || terms[t]->size() > sc.driver->size())) {
            sc.driver = terms[t];
            if (!rq.term_made.empty()) sc.driver_made = rq.term_made[t].data();
        }
    for (size_t t = 0; t < rq.term_classes.size(); ++t)
        if (!any[t]) sc.name_only_classes |= rq.term_classes[t];
}

constexpr size_t kGrain = 32768;  // pieces of at least 16384 entries

Acc run_pass(const Request& rq, const SourceView& sv, uint32_t src, const MatchSet* only, MatchSet* record) {
    SourceCtx sc;
    sc.only = only ? only->bits.data() : nullptr;
    sc.record = record ? record->bits.data() : nullptr;
    sc.low = sv.idx.lower.data();
    sc.low_size = sv.idx.lower.size();
    sc.entries = sv.idx.entries;
    sc.count = sv.idx.count;
    sc.src = src;
    sc.hidden = sv.hidden;
    if (rq.strip) sc.accents = sv.idx.accents;
    prepare_source(sc, sv, rq);
    // Stretch by stretch pays where folders decide: a scope, or terms that some folder paths
    // hold. Otherwise the plain walk or the jump over the whole piece does the same work.
    if (sv.idx.runs && sv.idx.runs->count == sc.count && sc.count && (sv.mask || (!sc.driver && !rq.uniq.empty())))
        sc.runs = sv.idx.runs;
    Acc acc;
    if (sc.count < kGrain || !kParallel) {
        fold_range(rq, sc, 0, sc.count, acc);
        return acc;
    }
    // The body form: each worker folds into its own Acc without copying it per piece, and
    // join() merges a right neighbour into its left one, so candidates stay in entry order.
    struct Body {
        const Request& rq;
        const SourceCtx& sc;
        Acc acc;
        Body(const Request& r, const SourceCtx& s) : rq(r), sc(s) {}
        Body(Body& b, tbb::split) : rq(b.rq), sc(b.sc) {}
        void operator()(const tbb::blocked_range<size_t>& r) { fold_range(rq, sc, r.begin(), r.end(), acc); }
        void join(Body& right) { rq.keep->merge(acc, std::move(right.acc)); }
    };
    Body body(rq, sc);
    tbb::parallel_reduce(tbb::blocked_range<size_t>(0, sc.count, kGrain), body);
    return std::move(body.acc);
}

// Sources whose roots nest can reach one file twice; their hits are then de-duplicated by path.
bool sources_overlap(const std::vector<SourceView>& sources) {
    auto inside = [](std::string_view a, std::string_view b) {  // a at or below b
        if (a == b || b == "/") return true;
        return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
    };
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t j = i + 1; j < sources.size(); ++j)
            if (!sources[i].hidden && !sources[j].hidden &&
                (inside(sources[i].idx.root, sources[j].idx.root) || inside(sources[j].idx.root, sources[i].idx.root)))
                return true;
    return false;
}

Hit make_hit(const SourceView& sv, uint32_t entry) {
    const IndexView& idx = sv.idx;
    const Entry& e = idx.entries[entry];
    Hit h;
    h.name = std::string(idx.name_of(e));
    h.dir = index::join(idx.root, (*idx.dir_path)[e.dir]);
    h.path = index::join(h.dir, h.name);
    h.size = e.size;
    h.mtime = e.mtime;
    h.kind = e.kind;
    h.root = std::string(idx.root);
    h.online = sv.online;
    return h;
}

}  // namespace

SearchResponse run_search(const std::vector<SourceView>& given, const SearchRequest& req, bool scope_scanning,
                          std::vector<int32_t>* hit_scores, Narrowing* narrowing) {
    const auto t0 = std::chrono::steady_clock::now();
    SearchResponse resp;
    resp.scope_scanning = scope_scanning;

    // A view without an accent table (a cache file read in place) gets one for this request.
    std::vector<index::AccentTable> built;
    std::vector<SourceView> with_tables;
    if (req.ignore_accents && std::any_of(given.begin(), given.end(), [](const SourceView& v) { return !v.idx.accents; })) {
        built.reserve(given.size());
        with_tables = given;
        for (auto& sv : with_tables)
            if (!sv.idx.accents) sv.idx.accents = &built.emplace_back(index::build_accent_table(sv.idx));
    }
    const std::vector<SourceView>& sources = with_tables.empty() ? given : with_tables;

    const Parsed parsed = parse_query(req.query, req.ignore_accents);
    const Filters filters = make_filters(req, parsed, index::now_seconds());
    const Order order{req.sort, filters.text, &sources, req.ignore_accents};
    const bool dedupe = sources_overlap(sources);
    const Keep keep{&order, filters.n, dedupe ? std::numeric_limits<size_t>::max() : std::max<size_t>(4 * filters.n, 4096)};
    Request rq;
    rq.parsed = &parsed;
    rq.filters = &filters;
    rq.keep = &keep;
    rq.cancel = req.cancel;
    rq.strip = req.ignore_accents && filters.text;
    for (const auto& x : parsed.exts) rq.exts.push_back(Needle{x});
    {
        std::unordered_map<std::string_view, uint32_t> first;
        for (size_t t = 0; t < parsed.terms.size(); ++t) {
            auto [it, fresh] = first.emplace(parsed.terms[t], uint32_t(rq.uniq.size()));
            if (fresh) {
                rq.uniq.push_back(&parsed.searchers[t]);
                if (rq.strip) {
                    rq.term_classes.push_back(index::text_classes(parsed.terms[t]));
                    rq.term_made.push_back(index::made_accepts(parsed.terms[t]));
                }
            }
            rq.slot.push_back(it->second);
        }
    }
    if (rq.strip)
        for (const auto& x : parsed.exts) {
            rq.ext_classes |= index::text_classes(x);
            rq.ext_made.push_back(index::made_accepts(x));
        }
    rq.bounded = rq.strip && req.sort == Sort::relevance && parsed.exts.empty() && !parsed.terms.empty();
    for (const Needle* nd : rq.uniq) rq.letter.push_back(nd->size() == 1 && nd->text[0] >= 'a' && nd->text[0] <= 'z');
    rq.path_bound = req.sort == Sort::relevance && !parsed.terms.empty() && parsed.exts.empty() && rq.uniq.size() < 63;
    if (rq.path_bound) {
        rq.term_bits = (uint64_t(1) << rq.uniq.size()) - 1;
        for (size_t f = 0; f < 256; ++f) {
            int32_t b = char(f) == parsed.phrase[0] ? 250 : 0;
            for (const auto& t : parsed.terms) b += char(f) == t[0] ? 175 : 150;
            rq.first_bound[f] = b;
        }
    }
    if (rq.bounded && parsed.terms.size() == 1 && rq.letter[0]) rq.lone = parsed.terms[0][0];

    std::unique_lock<std::mutex> narrow_lock;
    if (narrowing) {
        narrow_lock = std::unique_lock<std::mutex>(narrowing->mu, std::try_to_lock);
        if (!narrow_lock.owns_lock()) narrowing = nullptr;
    }
    std::vector<MatchSet> sets(narrowing && filters.text ? sources.size() : 0);

    Acc all;
    for (uint32_t s = 0; s < sources.size(); ++s) {
        if (rq.cancelled()) break;
        const MatchSet* only = narrowing ? usable_set(*narrowing, sources[s], parsed, req.ignore_accents) : nullptr;
        MatchSet* record = !sets.empty() && start_set(sets[s], sources[s]) ? &sets[s] : nullptr;
        Acc a = run_pass(rq, sources[s], s, only, record);
        if (record) finish_set(*record);
        resp.roots.emplace_back(std::string(sources[s].idx.root), uint32_t(a.total));
        if (!sources[s].hidden) keep.merge(all, std::move(a));
    }
    if (rq.cancelled()) {
        resp.abandoned = true;
        return resp;
    }

    auto& c = all.cands;
    const size_t n = filters.n;
    if (!dedupe) {
        if (c.size() > n) {
            std::nth_element(c.begin(), c.begin() + ptrdiff_t(n - 1), c.end(), order);
            c.resize(n);
        }
        std::sort(c.begin(), c.end(), order);
        resp.hits.reserve(c.size());
        for (const auto& x : c) {
            resp.hits.push_back(make_hit(sources[x.src], x.entry));
            if (hit_scores) hit_scores->push_back(x.score);
        }
    } else {
        // The same path reached through two sources is listed once, at its better place.
        std::sort(c.begin(), c.end(), order);
        std::unordered_map<std::string, uint32_t> seen;  // path → source that listed it
        for (const auto& x : c) {
            if (resp.hits.size() >= n) break;
            Hit h = make_hit(sources[x.src], x.entry);
            auto [it, fresh] = seen.emplace(h.path, x.src);
            if (!fresh && it->second != x.src) continue;
            resp.hits.push_back(std::move(h));
            if (hit_scores) hit_scores->push_back(x.score);
        }
    }

    if (narrowing) {
        narrowing->terms = parsed.terms;
        narrowing->exts = parsed.exts;
        narrowing->ignore_accents = req.ignore_accents;
        narrowing->sets.clear();
        for (auto& m : sets)
            if (m.version) narrowing->sets.push_back(std::move(m));
    }

    resp.total = all.total;
    for (int k = 0; k < 10; ++k) resp.kinds[size_t(k)] = all.kinds[size_t(k)];
    for (int j = 0; j < 64; ++j)
        if (all.years[size_t(j)]) resp.years.emplace_back(1984 + j, all.years[size_t(j)]);

    const auto t1 = std::chrono::steady_clock::now();
    resp.took_ms = t1 > t0 ? std::chrono::duration<double, std::milli>(t1 - t0).count() : 0.0;
    return resp;
}

}  // namespace zelvo::search
