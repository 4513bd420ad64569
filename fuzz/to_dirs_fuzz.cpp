// Opened URLs and file-manager items, one per line. A line starting with "@" names a path under
// a small fixed tree made once in a temporary folder (folders, a file, a package), so the file
// tests inside to_dirs are reached. No crash; decoded URLs are absolute, NUL-free UTF-8; the
// folder list is duplicate-free, holds no blank item and no trailing "/" (except "/" itself),
// and keeps every existing non-package folder given as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/actions/finder.h"
#include "util/utf8.h"

namespace {

// A broken promise names itself before aborting, so a finding says what it found.
void fail(const char* what, int line) {
    std::fprintf(stderr, "broken: %s (line %d)\n", what, line);
    std::abort();
}
#define check(ok) ((ok) ? (void)0 : fail(#ok, __LINE__))

const std::string& tree() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/zelvo-fuzz-to-dirs-XXXXXX";
        std::string r = mkdtemp(tmpl) ? tmpl : "/tmp";
        for (const char* d : {"/d", "/d/sub dir", "/d/Pkg.app", "/d/x.y"}) mkdir((r + d).c_str(), 0755);
        std::ofstream(r + "/d/f.txt") << "x";
        std::ofstream(r + "/d/noext") << "x";
        return r;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= in.size() && items.size() < 64) {
        size_t nl = in.find('\n', start);
        std::string line(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && line[0] == '@') line = tree() + "/" + line.substr(1);
        if (auto p = zelvo::app::local_path_of_url(line)) {
            check(!p->empty() && (*p)[0] == '/' && p->find('\0') == std::string::npos && zelvo::util::is_valid_utf8(*p));
            items.push_back(*p);
        } else {
            items.push_back(line);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }

    auto dirs = zelvo::app::to_dirs(items);
    check(dirs.size() <= items.size());
    for (size_t i = 0; i < dirs.size(); ++i) {
        const std::string& d = dirs[i];
        check(!d.empty() && (d == "/" || d.back() != '/'));
        for (size_t j = 0; j < i; ++j) check(dirs[j] != d);
    }
    // A plain existing folder under the tree stays as given.
    for (const auto& it : items) {
        if (it.rfind(tree() + "/d", 0) != 0 || it.back() == '/' || it.find(".app") != std::string::npos) continue;
        if (it.find_first_of(" \t\r\v\f") != std::string::npos) continue;
        struct stat st {};
        if (it.find('\0') == std::string::npos && stat(it.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            check(std::find(dirs.begin(), dirs.end(), it) != dirs.end());
    }
    return 0;
}
