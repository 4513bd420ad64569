/*
 * Sorts a folded entry name into a Kind by the text after its last dot. kind_of takes the name
 * apart and asks one of two constant tables: folders are checked against the package extensions,
 * files against the extension-to-kind pairs. Nothing here folds case or keeps state, so names must
 * arrive already folded, as RootIndex::push_entry passes them.
 */
#include "index/kinds.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zelvo::index {
namespace {

using namespace std::string_view_literals;

// Searched from front to back, so the order by length carries no meaning.
constexpr std::array kPackageExts = {
    "app"sv, "key"sv, "pkg"sv, "pvm"sv, "utm"sv, "kext"sv, "band"sv, "rtfd"sv, "mpkg"sv,
    "abbu"sv, "pages"sv, "scptd"sv, "bundle"sv, "plugin"sv, "logicx"sv, "lrdata"sv,
    "numbers"sv, "xcassets"sv, "workflow"sv, "vmwarevm"sv, "framework"sv, "fcpbundle"sv,
    "xcodeproj"sv, "lrlibrary"sv, "tvlibrary"sv, "aplibrary"sv, "playground"sv,
    "xcworkspace"sv, "musiclibrary"sv, "photolibrary"sv, "sparsebundle"sv,
    "photoslibrary"sv, "imovielibrary"sv, "migratedphotolibrary"sv,
};

struct ExtKind {
    std::string_view ext;
    uint8_t kind;
};

// The numbers are Kind values from kinds.h and must change with that enum.
constexpr ExtKind kExtKinds[] = {
    {"jpg", 2}, {"jpeg", 2}, {"png", 2}, {"gif", 2}, {"tif", 2}, {"tiff", 2}, {"bmp", 2},
    {"heic", 2}, {"heif", 2}, {"webp", 2}, {"avif", 2}, {"icns", 2}, {"ico", 2}, {"svg", 2},
    {"raw", 2}, {"cr2", 2}, {"cr3", 2}, {"nef", 2}, {"arw", 2}, {"dng", 2}, {"orf", 2}, {"raf", 2},
    {"psd", 3}, {"psb", 3}, {"ai", 3}, {"eps", 3}, {"indd", 3}, {"indt", 3}, {"idml", 3},
    {"qxp", 3}, {"cdr", 3}, {"fig", 3}, {"sketch", 3}, {"xd", 3}, {"afdesign", 3},
    {"afphoto", 3}, {"afpub", 3},
    {"pdf", 4},
    {"doc", 5}, {"docx", 5}, {"xls", 5}, {"xlsx", 5}, {"ppt", 5}, {"pptx", 5}, {"odt", 5},
    {"ods", 5}, {"odp", 5}, {"rtf", 5}, {"txt", 5}, {"md", 5}, {"csv", 5}, {"json", 5},
    {"xml", 5}, {"htm", 5}, {"html", 5}, {"eml", 5}, {"msg", 5}, {"pages", 5}, {"numbers", 5},
    {"key", 5},
    {"mp4", 6}, {"mov", 6}, {"m4v", 6}, {"avi", 6}, {"mkv", 6}, {"mpg", 6}, {"mpeg", 6},
    {"wmv", 6}, {"webm", 6}, {"mts", 6}, {"aep", 6}, {"prproj", 6},
    {"mp3", 7}, {"wav", 7}, {"aif", 7}, {"aiff", 7}, {"m4a", 7}, {"aac", 7}, {"ogg", 7},
    {"flac", 7}, {"wma", 7},
    {"zip", 8}, {"rar", 8}, {"7z", 8}, {"tar", 8}, {"gz", 8}, {"tgz", 8}, {"bz2", 8}, {"xz", 8},
    {"dmg", 8}, {"iso", 8}, {"sit", 8}, {"sitx", 8},
    {"otf", 9}, {"ttf", 9}, {"ttc", 9}, {"woff", 9}, {"woff2", 9}, {"dfont", 9}, {"pfb", 9},
    {"pfm", 9},
};

}  // namespace

bool is_package_ext(std::string_view ext) {
    return std::find(kPackageExts.begin(), kPackageExts.end(), ext) != kPackageExts.end();
}

uint8_t kind_of_ext(std::string_view ext) {
    // Eight is the length of the longest extension listed ("afdesign"); a longer one added to
    // kExtKinds would never be found unless this limit grows too.
    if (ext.empty() || ext.size() > 8) return kOther;
    for (const auto& ek : kExtKinds)
        if (ek.ext == ext) return ek.kind;
    return kOther;
}

uint8_t kind_of(std::string_view folded, bool is_dir) {
    // The last dot decides: "a.tar.gz" gives "gz", and ".pdf" gives "pdf", hence kPdf. "name."
    // gives an empty extension, which ends as kOther for a file and kFolder for a folder.
    size_t dot = folded.rfind('.');
    if (dot == std::string_view::npos) return is_dir ? kFolder : kOther;
    std::string_view ext = folded.substr(dot + 1);
    // A package folder is not looked up in kExtKinds: "x.pages" is kOther as a folder but
    // kDocument as a file.
    if (is_dir) return is_package_ext(ext) ? kOther : kFolder;
    return kind_of_ext(ext);
}

}  // namespace zelvo::index
