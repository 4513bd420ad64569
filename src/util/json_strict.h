// Strict JSON reading on top of nlohmann-json: a member named twice is an error, not "last wins",
// and nesting is bounded.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::util {

// Arrays and objects nest at most this deep; deeper text is refused before its tree is built.
inline constexpr int kMaxJsonDepth = 64;

// Parses text; on failure returns nothing and sets *err to a readable reason.
std::optional<nlohmann::json> parse_json_strict(std::string_view text, std::string* err);

// Serialises with invalid UTF-8 replaced instead of throwing.
std::string dump_json(const nlohmann::json& j, int indent = -1);
std::string dump_json(const nlohmann::ordered_json& j, int indent = -1);

}  // namespace zelvo::util
