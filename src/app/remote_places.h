// The desktop's side of remote places: the servers paired with this machine (remotes.json in the
// config folder, mode 0600: it holds their keys), their places as "//SERVER/PATH ON THE SERVER"
// in config.json, and the clients that keep each place's copy equal to its server's index.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace zelvo::store {
struct Store;
struct Mount;
}

namespace zelvo::app {

// "zelvo-remote:SERVER@ADDR:PORT:FINGERPRINT:KEY", what `zelvo share --pair` prints.
struct RemoteLine {
    std::string server;  // its name, in the places' labels
    std::string host;    // an address; IPv6 in brackets in the line
    int port = 0;
    std::string fingerprint;  // SHA-256 of the server's public key, 64 hex digits
    std::string key;          // 64 hex digits
};
[[nodiscard]] util::Result<RemoteLine> parse_line(std::string_view line);
std::string format_line(const RemoteLine& r);

struct RemoteServer {
    RemoteLine line;
    std::vector<std::string> places;          // paths on the server
    std::map<std::string, std::string> maps;  // path on the server → local mount of it
};

std::string remotes_path();  // $XDG_CONFIG_HOME/zelvo/remotes.json
std::vector<RemoteServer> load_remotes();
bool save_remotes(const std::vector<RemoteServer>& servers);
// "//SERVER" + path: the place's path on this machine.
std::string local_place(const std::string& server, const std::string& path);
// The local file of a hit in a remote place, through the place's mapping; nothing without one.
std::optional<std::string> mapped_path(const std::vector<RemoteServer>& servers, const std::string& path);

// The host a network mount comes from, by its source ("//nas/fotos", "nas:/srv", "anna@nas:/srv")
// or, for a gvfs share folder, by its name ("smb-share:server=nas,share=fotos", "sftp:host=nas");
// empty when it names none.
std::string mount_host(std::string_view source_or_gvfs_name);
// Folders here that a network mount of the server's host (its address or its name) puts on this
// machine: the candidates for a mapping of its places. The mount table and gvfs's share folders
// (their names, gvfs_dir() + "/" + name) only; nothing below them is read.
std::vector<std::string> mapping_offers(const RemoteLine& server, const std::vector<store::Mount>& mounts,
                                        const std::vector<std::string>& gvfs_entries);

// A place's whole index copied from its server into the store and saved as its cache.
struct WholeCopy {
    int fault = 0;  // platform::Fault; 0: copied
    std::string detail;
    bool not_ready = false;  // the server has not indexed the place yet
    std::string gen;
    uint64_t seq = 0;
    uint64_t entries = 0;
    uint64_t wire_bytes = 0;
};
WholeCopy copy_whole(store::Store& st, const RemoteLine& line, const std::string& place);
// Asks the server of a pairing line for its places and keeps it (remotes.json, config.json).
[[nodiscard]] util::Result<RemoteServer> pair_server(store::Store& st, const std::string& line);

// Pairs with the server of a `zelvo share --pair` line: asks it for its places (10 s at most),
// keeps it in remotes.json and adds its places to config.json; a running face's clients then
// copy them. {"server": NAME, "places": [LOCAL PATH…]}, or what went wrong in the user's words.
[[nodiscard]] util::Result<nlohmann::ordered_json> add_server(store::Store& st, const std::string& line);

// Thumbnails of hits in remote places, made by their servers and fetched on a few threads of
// its own (a silent server holds none of the faces' threads). stop() (or the destructor) drops
// waiting jobs without answering them (the face has stopped) and joins the threads.
struct RemoteThumbs {
    RemoteThumbs();
    ~RemoteThumbs();
    // path: a decoded path in a remote place; query: "s=…&m=…". done(status, content type, bytes).
    void get(const std::string& path, const std::string& query,
             std::function<void(int, std::string, std::string)> done);
    void stop();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// What the user reads when a server cannot be used.
std::string fault_text(int fault, bool english);

// The clients of every paired server's places, one thread each, for a running window or browser
// face. remotes.json is read again when it changes (a `zelvo remote add` meanwhile).
struct RemoteSync {
    static std::unique_ptr<RemoteSync> start(std::shared_ptr<store::Store> store);
    ~RemoteSync();  // stops and joins every client (a running request is cut off)
    struct Impl;
    std::unique_ptr<Impl> impl;
};


}  // namespace zelvo::app
