// The command-line face: `zelvo scan|index|status|search ...`. Each returns the exit status.
#pragma once
#include <string>
#include <vector>

namespace zelvo::app {

using Args = std::vector<std::string>;  // the words after the subcommand

int cli_scan(const Args& args);
int cli_index(const Args& args);
int cli_status(const Args& args);
int cli_search(const Args& args);
int cli_share(const Args& args);   // app/share.cpp
int cli_remote(const Args& args);  // app/remote_places.cpp

// Prints "zelvo: MESSAGE" and the usage hint on standard error; returns 2.
int usage_error(const std::string& message);

}  // namespace zelvo::app
