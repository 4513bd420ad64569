/*
 * Gives tests a scratch folder, whole-file reads and writes, and temporary environment settings.
 * TempDir and ScopedEnv act when constructed and undo it when destroyed. The environment belongs
 * to the whole process, so nested settings must end in reverse order.
 */
#include "testutil/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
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
    // mkdtemp replaces the X's in place, so tmpl then holds the created folder's name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // rm copes with trees deeper than PATH_MAX; chmod first because tests make folders unreadable.
    pid_t pid = fork();
    if (pid == 0) {
        const char* chmod_argv[] = {"chmod", "-R", "u+rwx", path.c_str(), nullptr};
        // exec replaces its process, so chmod gets a second child and this one stays to run rm.
        pid_t c = fork();
        if (c == 0) {
            execvp("chmod", const_cast<char**>(chmod_argv));
            _exit(127);
        }
        int st;
        waitpid(c, &st, 0);
        const char* rm_argv[] = {"rm", "-rf", "--", path.c_str(), nullptr};
        execvp("rm", const_cast<char**>(rm_argv));
        _exit(127);
    }
    if (pid > 0) {
        int st;
        // Waiting reaps the child and holds the destructor until rm has ended.
        waitpid(pid, &st, 0);
    }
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
    // A file that cannot be opened gives "", not an error.
    ss << f.rdbuf();
    return ss.str();
}

ScopedEnv::ScopedEnv(const char* n, const std::string& value) : name(n) {
    if (const char* v = std::getenv(n)) {
        // Tells a variable set to "" from an unset one, which the destructor must remove.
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
