/*
 * Folds the root and scopes alike, cuts scopes inside the root down to root-relative paths, then
 * flags each folder equal to or below one.
 */
#include "search/scope_mask.h"

#include "index/fold.h"
#include "util/text.h"

namespace zelvo::search {

namespace {
// s begins with p followed by "/".
bool below(std::string_view s, std::string_view p) {
    // The slash test keeps "/a/bc" from counting as below "/a/b"; the size test keeps the index in
    // range.
    return s.size() > p.size() && s.compare(0, p.size(), p) == 0 && s[p.size()] == '/';
}
}  // namespace

std::string fold_scope(std::string_view scope) {
    return index::fold(util::trim_trailing_slashes(scope));
}

ScopeMask scope_mask(const index::RootIndex& idx, const std::vector<std::string>& scopes) {
    const std::string r = index::fold(idx.root);
    std::vector<std::string> rels;
    for (const auto& raw : scopes) {
        std::string s = fold_scope(raw);
        if (s.empty()) s = "/";
        if (s == r || s == "/" || below(r, s)) return ScopeMask{ScopeMask::whole_root, {}};
        // below(s, "/") would want a second slash and miss "/home", so this root has its own case.
        if (r == "/") {
            if (s[0] == '/') rels.push_back(s.substr(1));
        } else if (below(s, r)) {
            rels.push_back(s.substr(r.size() + 1));
        }
    }
    if (rels.empty()) return ScopeMask{};
    // A scope matching no indexed folder still gives masked, with every flag 0.
    ScopeMask m{ScopeMask::masked, std::vector<uint8_t>(idx.dir_lower.size(), 0)};
    for (size_t j = 0; j < idx.dir_lower.size(); ++j) {
        std::string_view d = idx.dir_lower[j];
        for (const auto& rel : rels)
            if (d == rel || below(d, rel)) {
                m.mask[j] = 1;
                break;
            }
    }
    return m;
}

}  // namespace zelvo::search
