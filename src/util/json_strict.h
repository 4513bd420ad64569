// Strict JSON reading on top of nlohmann-json: a member named twice is an error, not "last wins",
// and nesting and size are bounded.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace zelvo::util {

// Arrays and objects nest at most this deep; deeper text is refused before its tree is built.
inline constexpr int kMaxJsonDepth = 64;
// Values and keys at most: the tree of any accepted text stays within a few tens of MiB, whatever
// its length (a tree node takes 16 to 100 bytes, its text as little as 2).
inline constexpr size_t kMaxJsonItems = 1 << 18;

// Parses text; on failure the error says why in a readable line.
[[nodiscard]] Result<nlohmann::json> parse_json_strict(std::string_view text);

// Serialises with invalid UTF-8 replaced instead of throwing.
std::string dump_json(const nlohmann::json& j, int indent = -1);
std::string dump_json(const nlohmann::ordered_json& j, int indent = -1);

}  // namespace zelvo::util
