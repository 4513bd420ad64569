// Reading a SearchRequest strictly and writing the response with its fixed key order.
#include <string>

#include <nlohmann/json.hpp>

#include "search/search.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace zelvo::search {

namespace {

using json = nlohmann::json;

// Indexed by the numeric value of Sort, both when parsing a name and when writing one. The order
// here must follow the enumerators, and the loop bound in Reader::sort_name must follow the
// length.
constexpr const char* kSortNames[] = {"relevance", "newest", "oldest", "name", "largest"};

// How a value is named in an error text ("invalid type: integer `5`, expected a string").
std::string describe(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

// Converts JSON values to request fields. Methods return false on a bad value and leave the
// message in err; the output may then be half filled, which does no harm because read_request
// returns the error instead of the request.
struct Reader {
    std::string err;

    bool fail(const std::string& e) {
        // The first message wins, so a later failure can't hide the original cause.
        if (err.empty()) err = e;
        return false;
    }
    bool bad_type(const json& v, const char* expected) {
        return fail("invalid type: " + describe(v) + ", expected " + expected);
    }

    bool string(const json& v, std::string& out) {
        if (!v.is_string()) return bad_type(v, "a string");
        out = v.get<std::string>();
        return true;
    }
    bool strings(const json& v, std::vector<std::string>& out) {
        if (!v.is_array()) return bad_type(v, "a sequence");
        out.clear();
        for (const auto& s : v) {
            std::string x;
            if (!string(s, x)) return false;
            out.push_back(std::move(x));
        }
        return true;
    }
    bool kinds(const json& v, std::vector<uint8_t>& out) {
        if (!v.is_array()) return bad_type(v, "a sequence");
        out.clear();
        for (const auto& k : v) {
            // The JSON library reports unsigned values as integers too, so a negative number is
            // what remains for the second branch. 255 is accepted, 256 and -1 are range errors,
            // and 2.0 is a type error because it is stored as a float. Values from 10 to 255 pass
            // here and are ignored later by make_filters.
            if (k.is_number_unsigned() || (k.is_number_integer() && k.get<int64_t>() >= 0)) {
                uint64_t x = k.get<uint64_t>();
                if (x > 255) return fail("invalid value: integer `" + k.dump() + "`, expected u8");
                out.push_back(uint8_t(x));
            } else if (k.is_number_integer()) {
                return fail("invalid value: integer `" + k.dump() + "`, expected u8");
            } else {
                return bad_type(k, "u8");
            }
        }
        return true;
    }
    bool time(const json& v, std::optional<int64_t>& out) {
        // Null clears the bound, which make_filters then treats as open on that side.
        if (v.is_null()) { out.reset(); return true; }
        // Must come before the is_number_integer test, which is also true for unsigned values.
        // Without the range check, 9223372036854775808 would turn into a negative time.
        if (v.is_number_unsigned()) {
            uint64_t x = v.get<uint64_t>();
            if (x > uint64_t(INT64_MAX)) return fail("invalid value: integer `" + v.dump() + "`, expected i64");
            out = int64_t(x);
            return true;
        }
        if (v.is_number_integer()) { out = v.get<int64_t>(); return true; }
        return bad_type(v, "i64");
    }
    // Unlike the time bounds, null is an error here. Zero and very large values are accepted,
    // since make_filters does the clamping.
    bool limit(const json& v, uint64_t& out) {
        if (v.is_number_unsigned()) { out = v.get<uint64_t>(); return true; }
        if (v.is_number_integer()) {
            if (v.get<int64_t>() >= 0) { out = v.get<uint64_t>(); return true; }
            return fail("invalid value: integer `" + v.dump() + "`, expected u64");
        }
        return bad_type(v, "u64");
    }
    bool sort_name(const std::string& name, Sort& out) {
        // The match is exact and case-sensitive, so "Newest" is an unknown variant.
        for (int i = 0; i < 5; ++i)
            if (name == kSortNames[i]) { out = Sort(i); return true; }
        return fail("unknown variant `" + name +
                    "`, expected one of `relevance`, `newest`, `oldest`, `name`, `largest`");
    }
    bool sort(const json& v, Sort& out) {
        if (v.is_string()) return sort_name(v.get<std::string>(), out);
        // The one-key object form {"newest": null}.
        if (v.is_object()) {
            // The size check also guards the begin() below, which an empty object could not
            // dereference.
            if (v.size() != 1) return fail("invalid type: map, expected a sort name");
            auto it = v.begin();
            if (!it.value().is_null()) return bad_type(it.value(), "unit variant");
            return sort_name(it.key(), out);
        }
        return bad_type(v, "a sort name");
    }

    // Field k of the table (0 query ... 7 limit).
    bool field(int k, const json& v, SearchRequest& r) {
        // The case numbers are both indexes into kKeys and positions in the array form.
        // Renumbering them changes what existing array requests mean. The default case stands for
        // 7, as read_request never passes a larger k.
        switch (k) {
        case 0: return string(v, r.query);
        case 1: return kinds(v, r.kinds);
        case 2: return time(v, r.from);
        case 3: return time(v, r.to);
        case 4: return strings(v, r.hidden_roots);
        case 5: return strings(v, r.scopes);
        case 6: return sort(v, r.sort);
        default: return limit(v, r.limit);
        }
    }
};

// The order must match the cases in Reader::field, and the loop in read_request relies on there
// being eight.
constexpr const char* kKeys[] = {"query", "kinds", "from", "to", "hiddenRoots", "scopes", "sort", "limit"};

}  // namespace

std::string_view sort_name(Sort s) { return kSortNames[int(s)]; }

// Accepts an object with named keys or an array with the same fields by position. An array may
// stop early: ["tax", [1]] sets the query and kinds and leaves the rest at their defaults. Unknown
// object keys are ignored.
util::Result<SearchRequest> read_request(const json& req) {
    SearchRequest r;
    Reader rd;
    if (req.is_object()) {
        bool have_query = false;
        // Walks the table rather than the object, so with several bad fields the error reported is
        // the earliest in table order, whatever order the caller wrote them in.
        for (int k = 0; k < 8; ++k) {
            auto it = req.find(kKeys[k]);
            if (it == req.end()) continue;
            if (!rd.field(k, *it, r)) return util::fail(rd.err);
            if (k == 0) have_query = true;
        }
        // Checked after the loop, so a bad value in another field is reported ahead of a missing
        // query. An empty query string counts as present.
        if (!have_query) return util::fail("missing field `query`");
        // An option beyond the eight fields: the array form keeps its eight.
        if (auto it = req.find("ignoreAccents"); it != req.end()) {
            if (!it->is_boolean()) return util::fail("invalid type: " + describe(*it) + ", expected a boolean");
            r.ignore_accents = it->get<bool>();
        }
        return r;
    }
    if (req.is_array()) {
        if (req.empty())
            return util::fail("invalid length 0, expected struct SearchRequest with 8 elements");
        if (req.size() > 8)
            return util::fail("invalid length " + std::to_string(req.size()) + ", expected struct SearchRequest with 8 elements");
        // The size check above keeps k within 0..7. The query is position 0, so a non-empty array
        // always supplies it.
        for (size_t k = 0; k < req.size(); ++k)
            if (!rd.field(int(k), req[k], r)) return util::fail(rd.err);
        return r;
    }
    return util::fail("invalid type: " + describe(req) + ", expected struct SearchRequest");
}

namespace {

// A JSON string as the JSON library writes it (invalid UTF-8 replaced). Names and paths rarely
// need escaping, so they are copied as they are and only the rest goes through the library.
void put_string(std::string& out, std::string_view s) {
    // Breaking out early may leave ascii true although later bytes are not, which is harmless
    // because plain is already false. The UTF-8 check runs just for strings with a byte of 0x80 or
    // above, so pure ASCII costs one scan.
    bool plain = true, ascii = true;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '"' || c == '\\') { plain = false; break; }
        if (c >= 0x80) ascii = false;
    }
    if (plain && (ascii || util::is_valid_utf8(s))) {
        out += '"';
        out += s;
        out += '"';
    } else {
        out += util::dump_json(nlohmann::json(s));
    }
}

}  // namespace

// Written directly rather than through a JSON tree: a 5,000-hit answer took ~40,000 allocations
// there and was the largest part of a search's time.
std::string to_json_text(const SearchResponse& r) {
    // Keys are literals that need no escaping, and text values go through put_string. Keep it that
    // way for any new text field, or a quote or backslash in a name would break the output.
    std::string out;
    // A size guess of 256 bytes per hit to avoid repeated growth. It is not a limit, as longer
    // paths just make the string grow.
    out.reserve(64 + r.hits.size() * 256);
    out += "{\"hits\":[";
    for (size_t i = 0; i < r.hits.size(); ++i) {
        const Hit& h = r.hits[i];
        // The comma is written before every element but the first, so an empty list still closes
        // as a valid [].
        out += i ? ",{\"path\":" : "{\"path\":";
        put_string(out, h.path);
        out += ",\"name\":";
        put_string(out, h.name);
        out += ",\"dir\":";
        put_string(out, h.dir);
        out += ",\"size\":" + std::to_string(h.size);
        out += ",\"mtime\":" + std::to_string(h.mtime);
        out += ",\"kind\":" + std::to_string(h.kind);
        out += ",\"root\":";
        put_string(out, h.root);
        out += h.online ? ",\"online\":true}" : ",\"online\":false}";
    }
    out += "],\"total\":" + std::to_string(r.total) + ",\"kinds\":[";
    for (size_t k = 0; k < r.kinds.size(); ++k) out += (k ? "," : "") + std::to_string(r.kinds[k]);
    out += "],\"years\":[";
    // Pairs become two-element arrays, so {2023, 4} and {2024, 7} are written as
    // [2023,4],[2024,7], in the order the response holds them.
    for (size_t k = 0; k < r.years.size(); ++k)
        out += (k ? ",[" : "[") + std::to_string(r.years[k].first) + "," + std::to_string(r.years[k].second) + "]";
    out += "],\"roots\":[";
    for (size_t k = 0; k < r.roots.size(); ++k) {
        out += k ? ",[" : "[";
        // The first half of this pair is text, so it needs escaping, unlike the numeric pairs in
        // years.
        put_string(out, r.roots[k].first);
        out += "," + std::to_string(r.roots[k].second) + "]";
    }
    out += "],\"tookMs\":" + util::dump_json(nlohmann::json(r.took_ms));
    out += r.scope_scanning ? ",\"scopeScanning\":true}" : ",\"scopeScanning\":false}";
    return out;
}

}  // namespace zelvo::search
