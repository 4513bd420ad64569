/*
 * Parses JSON through the library's callback, which checks size, depth and member names while the
 * tree is being built. A broken rule throws one of the private types to leave the parser at once,
 * and parse_json_strict turns it, like the library's own exceptions, into an error Result.
 */
#include "util/json_strict.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo::util {

namespace {
struct DuplicateKey {
    std::string key;
};
struct TooDeep {};
struct TooMany {};
}  // namespace

Result<nlohmann::json> parse_json_strict(std::string_view text) {
    // One key set per open object; a key seen twice at the same level aborts the parse.
    std::vector<std::set<std::string>> keys;
    size_t items = 0;
    // depth is the number of containers already open: the outermost starts at 0, the 64th at 63,
    // and one starting at 64 is refused.
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        // End events are left out because the container was counted at its start: {"a":[1,2]}
        // makes 5 items, two containers, one key and two numbers.
        if (ev != E::object_end && ev != E::array_end && ++items > kMaxJsonItems) throw TooMany{};
        // Checked as each container opens, so no deeper tree is ever built.
        if ((ev == E::object_start || ev == E::array_start) && depth >= kMaxJsonDepth) throw TooDeep{};
        if (ev == E::object_start) keys.emplace_back();
        else if (ev == E::object_end) keys.pop_back();
        else if (ev == E::key && !keys.empty()) {
            // The key arrives with its escapes decoded, so two spellings of one name still
            // collide. {"a":{"a":1}} passes, since each object has its own set.
            auto k = parsed.get<std::string>();
            if (!keys.back().insert(k).second) throw DuplicateKey{k};
        }
        // Returning false would make the parser discard the value.
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), cb);
    } catch (const TooMany&) {
        return fail("more than " + std::to_string(kMaxJsonItems) + " values and keys");
    } catch (const TooDeep&) {
        return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (const DuplicateKey& d) {
        return fail("duplicate field `" + d.key + "`");
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

std::string dump_json(const nlohmann::json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelvo::util
