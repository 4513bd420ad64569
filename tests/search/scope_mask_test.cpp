/*
 * Checks how scope_mask relates a request's folder scopes to one indexed root. The answer is that
 * the root is outside the scopes, wholly inside them, or partly covered; in the last case a mask
 * holds one flag per folder. Three roots with the same folders show how the root's own path
 * changes the outcome.
 */
#include <gtest/gtest.h>

#include "search/scope_mask.h"

namespace zelvo::search {
namespace {

// The root itself is folder 0, so five added folders give six mask entries, numbered in the order
// added.
index::RootIndex tree(const std::string& root) {
    index::RootIndex idx = index::RootIndex::make(root);
    for (const char* d : {"Projects", "Projects/Logo", "projects-old", "Other", "Other/Projects"}) idx.add_dir(d);
    return idx;
}

std::vector<uint8_t> flags(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(ScopeMask, Outcomes) {
    auto ann = tree("/Users/ann");  // folders: "", Projects, Projects/Logo, projects-old, Other, Other/Projects
    auto nas = tree("/Volumes/NAS");
    auto root = tree("/");
    struct Case {
        const index::RootIndex* idx;
        std::vector<std::string> scopes;
        ScopeMask::Outcome outcome;
        std::vector<uint8_t> mask;
    };
    // Paths match by whole names, ignoring case: "/Users/an" does not cover "/Users/ann", and
    // "Projects" leaves out "projects-old". A missing folder below the root gives an all-zero
    // mask, not not_covered. One scope covering the root outweighs narrower ones beside it.
    const Case cases[] = {
        {&ann, {"/Users/Ann/Projects/"}, ScopeMask::masked, flags({0, 1, 1, 0, 0, 0})},
        {&nas, {"/Users/Ann/Projects/"}, ScopeMask::not_covered, {}},
        {&ann, {"/Users/ann"}, ScopeMask::whole_root, {}},
        {&ann, {"/users/ANN///"}, ScopeMask::whole_root, {}},
        {&ann, {"/Users"}, ScopeMask::whole_root, {}},
        {&ann, {"/Users/an"}, ScopeMask::not_covered, {}},
        {&ann, {""}, ScopeMask::whole_root, {}},
        {&nas, {"///"}, ScopeMask::whole_root, {}},
        {&ann, {"/Users/ann/Other", "/Users/ann/projects/logo"}, ScopeMask::masked, flags({0, 0, 1, 0, 1, 1})},
        {&ann, {"/Users/ann/Missing"}, ScopeMask::masked, flags({0, 0, 0, 0, 0, 0})},
        {&ann, {"/Users/ann/Projects", "/Users"}, ScopeMask::whole_root, {}},
        {&root, {"/Projects"}, ScopeMask::masked, flags({0, 1, 1, 0, 0, 0})},
        {&root, {"relative"}, ScopeMask::not_covered, {}},
        {&root, {"/"}, ScopeMask::whole_root, {}},
    };
    for (const auto& c : cases) {
        ScopeMask m = scope_mask(*c.idx, c.scopes);
        EXPECT_EQ(m.outcome, c.outcome) << c.idx->root << " " << c.scopes[0];
        if (c.outcome == ScopeMask::masked) {
            EXPECT_EQ(m.mask, c.mask) << c.idx->root << " " << c.scopes[0];
        }
    }
}

}  // namespace
}  // namespace zelvo::search
