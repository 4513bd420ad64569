// The search request as the page sends it: strict JSON, then read_request. No crash, errors
// are texts, and an accepted request gives sane filters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "search/query.h"
#include "index/root_index.h"
#include "search/search.h"
#include "util/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto j = zelvo::util::parse_json_strict(in);
    if (!j) {
        if (j.error().message.empty()) std::abort();
        return 0;
    }
    auto r = zelvo::search::read_request(*j);
    if (!r) {
        if (r.error().message.empty()) std::abort();
        return 0;
    }
    const auto& req = *r;
    auto p = zelvo::search::parse_query(req.query);
    auto f = zelvo::search::make_filters(req, p, zelvo::index::now_seconds());
    if (f.n < 1 || f.n > 5000) std::abort();
    if (req.kinds.empty())
        for (bool a : f.allowed)
            if (!a) std::abort();

    // The request written back in object form reads as the same request.
    nlohmann::json o = {{"query", req.query}, {"kinds", req.kinds}, {"hiddenRoots", req.hidden_roots},
                        {"scopes", req.scopes}, {"sort", zelvo::search::sort_name(req.sort)},
                        {"limit", req.limit}};
    o["from"] = req.from ? nlohmann::json(*req.from) : nlohmann::json(nullptr);
    o["to"] = req.to ? nlohmann::json(*req.to) : nlohmann::json(nullptr);
    auto back = zelvo::search::read_request(o);
    const auto* b = back ? &*back : nullptr;
    if (!b || b->query != req.query || b->kinds != req.kinds || b->from != req.from || b->to != req.to ||
        b->hidden_roots != req.hidden_roots || b->scopes != req.scopes || b->sort != req.sort ||
        b->limit != req.limit)
        std::abort();
    return 0;
}
