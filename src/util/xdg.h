// Where Zelvo keeps its files on Linux: the user's home and the XDG config and cache folders.
#pragma once
#include <string>

namespace zelvo::util {

// $HOME when set and valid UTF-8, else "/".
std::string home();
// $XDG_CONFIG_HOME/zelvo (default ~/.config/zelvo): config.json lives here. Not created.
std::string config_dir();
// $XDG_CACHE_HOME/zelvo (default ~/.cache/zelvo): index/ and thumbs/ live here. Not created.
std::string cache_dir();
// Creates the folder and its parents (mode 0777 before umask); errors are ignored.
void make_dirs(const std::string& path);

}  // namespace zelvo::util
