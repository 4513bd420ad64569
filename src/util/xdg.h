// Where Zelvo keeps its files on Linux: the user's home and the XDG base folders. The one source
// of these folders in the program (GLib's g_get_user_*_dir reads the environment once and keeps
// it; these read it at each call, so tests can point them elsewhere, and the lower layers need
// no GLib).
#pragma once
#include <string>

namespace zelvo::util {

// $HOME when set and valid UTF-8, else "/".
std::string home();
// The XDG base folders: the variable when it holds an absolute UTF-8 path, else the default
// under home(): ~/.config, ~/.cache, ~/.local/share.
std::string config_home();
std::string cache_home();
std::string data_home();
// $XDG_CONFIG_HOME/zelvo (default ~/.config/zelvo): config.json lives here. Not created.
std::string config_dir();
// $XDG_CACHE_HOME/zelvo (default ~/.cache/zelvo): index/ and thumbs/ live here. Not created.
std::string cache_dir();
// Creates the folder and its parents (mode 0777 before umask); errors are ignored.
void make_dirs(const std::string& path);

}  // namespace zelvo::util
