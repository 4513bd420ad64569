// Test helpers: a temporary folder removed with everything in it, and small file makers.
#pragma once
#include <string>
#include <string_view>

namespace zelvo::test {

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Absolute path of name inside the folder ("" gives the folder itself).
    std::string operator/(std::string_view name) const;
    std::string path;
};

// Writes content to path, creating missing parent folders.
void write_file(const std::string& path, std::string_view content = {});
void make_dir(const std::string& path);
std::string read_all(const std::string& path);

// Sets an environment variable for the life of the object, restoring the old value after.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    std::string name;
    std::string old;
    bool had = false;
};

}  // namespace zelvo::test
