// The app: the desktop window (or, where no display can be opened, the browser face), and the
// browser face on its own. Both return the process's exit status.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/face.h"

namespace zelvo::store {
struct Store;
}

namespace zelvo::app {

struct RemoteThumbs;  // app/remote_places.h

// How the first instance starts: the window shown (a plain launch, `--toggle`), hidden until
// toggled (`--hidden`, the login start), or shown with the file manager's folders as the scope
// (`--search-file-manager`).
enum class Start { shown, hidden, file_manager_search };

// `zelvo [FOLDER...]`: the window; a second launch hands FOLDERs (or a re-open) to the running one.
int run_app(const std::vector<std::string>& folders, Start start = Start::shown);

// `zelvo --toggle`, `--search-file-manager`, `--hidden`: acts on the running instance and returns
// at once, or starts the app (`--hidden` with an instance running does nothing).
int run_remote(Start start);

// `zelvo --serve [--port N]`: prints the URL as the first line on standard output and serves until
// SIGINT/SIGTERM/SIGHUP. port 0 picks a free one. no_display: started in place of the window,
// which standard error then says, with the URL.
int run_serve(int port, bool no_display = false);

// The "thumb" handler of both faces; files on the store's network places are made apart and
// bounded (404 for everything until thumbnails are built in).
// Thumbnails of hits in remote places come from their servers through remote (when given).
platform::ThumbFn thumb_handler(const std::shared_ptr<store::Store>& store,
                                std::shared_ptr<RemoteThumbs> remote = nullptr);

}  // namespace zelvo::app
