// A stand-in document thumbnailer: a shell script registered through a .thumbnailer file in a
// temporary data folder that comes first in XDG_DATA_DIRS.
#pragma once
#include <sys/stat.h>

#include <string>

#include "testutil/temp_dir.h"

namespace zelvo::test {

struct StandInThumbnailer {
    explicit StandInThumbnailer(const TempDir& tmp)
        : root(tmp / "xdg"),
          dirs("XDG_DATA_DIRS", root + "/share:/usr/local/share:/usr/share"),
          home("XDG_DATA_HOME", root + "/home") {}

    // Registers script_body (sh; $1 input path, $2 output path, $3 size) for one MIME type.
    void add(const std::string& mime, const std::string& script_body) {
        std::string script = root + "/bin/standin-" + std::to_string(++count) + ".sh";
        write_file(script, "#!/bin/sh\n" + script_body + "\n");
        chmod(script.c_str(), 0755);
        write_file(root + "/share/thumbnailers/standin-" + std::to_string(count) + ".thumbnailer",
                   "[Thumbnailer Entry]\nTryExec=" + script + "\nExec=" + script + " %i %o %s\nMimeType=" + mime +
                       ";\n");
    }

    std::string root;
    ScopedEnv dirs, home;
    int count = 0;
};

}  // namespace zelvo::test
