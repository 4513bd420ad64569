#include "testutil/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zelvo::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelvo-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders unreadable; give the permissions back so removal can reach everything.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    chmod(path.c_str(), 0755);
    for (int i = 0; i < 2; ++i) {
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
        ec.clear();
    }
    fs::remove_all(path, ec);
}

std::string TempDir::operator/(std::string_view name) const {
    if (name.empty()) return path;
    return path + "/" + std::string(name);
}

void write_file(const std::string& path, std::string_view content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), std::streamsize(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

void make_dir(const std::string& path) { fs::create_directories(path); }

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ScopedEnv::ScopedEnv(const char* n, const std::string& value) : name(n) {
    if (const char* v = std::getenv(n)) {
        had = true;
        old = v;
    }
    setenv(n, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
}

}  // namespace zelvo::test
