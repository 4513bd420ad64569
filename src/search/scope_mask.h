// Which part of one root's index a list of folder scopes selects.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/root_index.h"

namespace zelvo::search {

struct ScopeMask {
    enum Outcome { not_covered, whole_root, masked };
    Outcome outcome = not_covered;
    std::vector<uint8_t> mask;  // with `masked`: one flag per folder (dir_lower order)
};

// A scope as compared: trailing "/" removed, then folded.
std::string fold_scope(std::string_view scope);

// not_covered: no scope touches the root; whole_root: the root lies in a scope (or a scope is
// "/"); masked: only the folders at or below the scopes inside the root.
ScopeMask scope_mask(const index::RootIndex& idx, const std::vector<std::string>& scopes);

}  // namespace zelvo::search
