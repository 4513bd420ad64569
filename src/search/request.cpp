// Reading a SearchRequest strictly and writing the response with its fixed key order.
#include <string>

#include <nlohmann/json.hpp>

#include "search/search.h"

namespace zelvo::search {

namespace {

using json = nlohmann::json;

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

struct Reader {
    std::string err;

    bool fail(const std::string& e) {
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
        if (v.is_null()) { out.reset(); return true; }
        if (v.is_number_unsigned()) {
            uint64_t x = v.get<uint64_t>();
            if (x > uint64_t(INT64_MAX)) return fail("invalid value: integer `" + v.dump() + "`, expected i64");
            out = int64_t(x);
            return true;
        }
        if (v.is_number_integer()) { out = v.get<int64_t>(); return true; }
        return bad_type(v, "i64");
    }
    bool limit(const json& v, uint64_t& out) {
        if (v.is_number_unsigned()) { out = v.get<uint64_t>(); return true; }
        if (v.is_number_integer()) {
            if (v.get<int64_t>() >= 0) { out = v.get<uint64_t>(); return true; }
            return fail("invalid value: integer `" + v.dump() + "`, expected u64");
        }
        return bad_type(v, "u64");
    }
    bool sort_name(const std::string& name, Sort& out) {
        for (int i = 0; i < 5; ++i)
            if (name == kSortNames[i]) { out = Sort(i); return true; }
        return fail("unknown variant `" + name +
                    "`, expected one of `relevance`, `newest`, `oldest`, `name`, `largest`");
    }
    bool sort(const json& v, Sort& out) {
        if (v.is_string()) return sort_name(v.get<std::string>(), out);
        // The one-key object form {"newest": null}.
        if (v.is_object()) {
            if (v.size() != 1) return fail("invalid type: map, expected a sort name");
            auto it = v.begin();
            if (!it.value().is_null()) return bad_type(it.value(), "unit variant");
            return sort_name(it.key(), out);
        }
        return bad_type(v, "a sort name");
    }

    // Field k of the table (0 query ... 7 limit).
    bool field(int k, const json& v, SearchRequest& r) {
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

constexpr const char* kKeys[] = {"query", "kinds", "from", "to", "hiddenRoots", "scopes", "sort", "limit"};

}  // namespace

std::string_view sort_name(Sort s) { return kSortNames[int(s)]; }

std::variant<SearchRequest, std::string> read_request(const json& req) {
    SearchRequest r;
    Reader rd;
    if (req.is_object()) {
        bool have_query = false;
        for (int k = 0; k < 8; ++k) {
            auto it = req.find(kKeys[k]);
            if (it == req.end()) continue;
            if (!rd.field(k, *it, r)) return rd.err;
            if (k == 0) have_query = true;
        }
        if (!have_query) return std::string("missing field `query`");
        // An option beyond the eight fields: the array form keeps its eight.
        if (auto it = req.find("ignoreAccents"); it != req.end()) {
            if (!it->is_boolean()) return "invalid type: " + describe(*it) + ", expected a boolean";
            r.ignore_accents = it->get<bool>();
        }
        return r;
    }
    if (req.is_array()) {
        if (req.empty())
            return std::string("invalid length 0, expected struct SearchRequest with 8 elements");
        if (req.size() > 8)
            return "invalid length " + std::to_string(req.size()) + ", expected struct SearchRequest with 8 elements";
        for (size_t k = 0; k < req.size(); ++k)
            if (!rd.field(int(k), req[k], r)) return rd.err;
        return r;
    }
    return "invalid type: " + describe(req) + ", expected struct SearchRequest";
}

nlohmann::ordered_json to_json(const Hit& h) {
    nlohmann::ordered_json j;
    j["path"] = h.path;
    j["name"] = h.name;
    j["dir"] = h.dir;
    j["size"] = h.size;
    j["mtime"] = h.mtime;
    j["kind"] = h.kind;
    j["root"] = h.root;
    j["online"] = h.online;
    return j;
}

nlohmann::ordered_json to_json(const SearchResponse& r) {
    nlohmann::ordered_json j;
    auto hits = nlohmann::ordered_json::array();
    for (const auto& h : r.hits) hits.push_back(to_json(h));
    j["hits"] = std::move(hits);
    j["total"] = r.total;
    auto kinds = nlohmann::ordered_json::array();
    for (uint32_t k : r.kinds) kinds.push_back(k);
    j["kinds"] = std::move(kinds);
    auto years = nlohmann::ordered_json::array();
    for (const auto& [y, c] : r.years) years.push_back({y, c});
    j["years"] = std::move(years);
    auto roots = nlohmann::ordered_json::array();
    for (const auto& [p, c] : r.roots) roots.push_back({p, c});
    j["roots"] = std::move(roots);
    j["tookMs"] = r.took_ms;
    j["scopeScanning"] = r.scope_scanning;
    return j;
}

}  // namespace zelvo::search
