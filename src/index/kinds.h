// Kind ids assigned at scan time from the folded extension, and the package-folder extensions.
#pragma once
#include <cstdint>
#include <string_view>

namespace zelvo::index {

enum Kind : uint8_t {
    kOther = 0, kFolder = 1, kImage = 2, kDesign = 3, kPdf = 4,
    kDocument = 5, kVideo = 6, kAudio = 7, kArchive = 8, kFont = 9,
};
constexpr int kKindCount = 10;

// Exact, case-sensitive match against the 34 package extensions (callers pass lower case).
bool is_package_ext(std::string_view ext);
// Kind of a file with this folded extension (0 when unlisted).
uint8_t kind_of_ext(std::string_view ext);
// Kind of an entry from its folded name: no "." → folder/other; folders → package or folder.
uint8_t kind_of(std::string_view folded_name, bool is_dir);

}  // namespace zelvo::index
