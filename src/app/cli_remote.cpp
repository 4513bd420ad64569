// `zelvo remote add|list|remove|map`: the servers this desktop is paired with (app/remote_places.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/args.h"
#include "app/cli.h"
#include "app/remote_places.h"
#include "store/store.h"
#include "store/volumes.h"
#include "util/lang.h"

namespace zelvo::app {

namespace {

constexpr const char* kRemoteUsage =
    "Usage: zelvo remote add LINE\n"
    "       zelvo remote list\n"
    "       zelvo remote remove SERVER\n"
    "       zelvo remote map SERVER PATH-ON-SERVER LOCAL-FOLDER\n"
    "Pair this machine with a file server ('zelvo share --pair NAME' prints LINE there): each of\n"
    "its places becomes a place here, copied whole now and kept current by a running window or\n"
    "browser face. map tells where a server's folder is mounted here (for opening hits).\n"
    "\n"
    "Exit status: 0 done, 1 the server could not be used, 2 a bad option.\n";

// Checks the line before creating the store, so a malformed one ends as a usage error with status
// 2, while a failed pairing gives 1. A place that cannot be copied sets the status to 1 but does
// not stop the remaining places.
int remote_add(const std::string& text) {
    if (auto line = parse_line(text); !line) return usage_error(line.error().message);
    auto st = store::Store::create();
    auto paired = pair_server(*st, text);
    if (!paired) {
        std::fprintf(stderr, "zelvo: %s\n", paired.error().message.c_str());
        return 1;
    }
    const RemoteServer& server = *paired;
    const RemoteLine* line = &server.line;
    const bool en = lang::EN.load();
    int status = 0;
    for (const auto& p : server.places) {
        auto t0 = std::chrono::steady_clock::now();
        WholeCopy w;
        // Asks again after a second for as long as the server reports not ready. The clock
        // restarts on each pass: if the fourth call succeeds, only that call is timed and the
        // three waits before it do not count.
        do {
            t0 = std::chrono::steady_clock::now();  // the transfer, not the server's first scan
            w = copy_whole(*st, *line, p);
            if (w.not_ready) std::this_thread::sleep_for(std::chrono::seconds(1));
        } while (w.not_ready);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (w.fault != 0) {
            std::fprintf(stderr, "zelvo: %s: %s\n", local_place(line->server, p).c_str(), fault_text(w.fault, en).c_str());
            status = 1;
            continue;
        }
        std::printf("%s\t%llu entries\t%llu bytes\t%.2f s\n", local_place(line->server, p).c_str(),
                    (unsigned long long)w.entries, (unsigned long long)w.wire_bytes, secs);
    }
    return status;
}

}  // namespace

// Each subcommand is matched together with its exact word count, so a known one with too few or
// too many words, such as "add" without LINE, falls through to the usage error at the end. The
// option table is empty, which leaves --help and -h as the only options.
int cli_remote(const Args& args) {
    int status = 0;
    auto p = parse_args("remote", {}, kRemoteUsage, args, &status);
    if (!p) return status;
    const auto& w = p->words;
    if (w.empty()) return usage_error("remote needs add, list, remove or map");
    if (w[0] == "add" && w.size() == 2) return remote_add(w[1]);
    if (w[0] == "list" && w.size() == 1) {
        // Mounts of a server's host are offered for its places without a folder here: the mount
        // table and gvfs's share folders only, so a silent share holds nothing up.
        auto mounts = store::read_mounts();
        util::HangGuard io;
        auto gvfs = store::gvfs_entries(mounts, io, std::chrono::seconds(2));
        for (const auto& s : load_remotes()) {
            std::printf("%s\t%s:%d\n", s.line.server.c_str(), s.line.host.c_str(), s.line.port);
            // Worked out once per server and shown under each of its places that has no folder
            // mapped, as a command ready to be typed.
            auto offers = mapping_offers(s.line, mounts, gvfs);
            for (const auto& pl : s.places) {
                std::printf("\t%s", local_place(s.line.server, pl).c_str());
                if (auto m = s.maps.find(pl); m != s.maps.end()) std::printf("\t→ %s", m->second.c_str());
                else
                    for (const auto& at : offers)
                        std::printf("\n\t\tmounted here: zelvo remote map %s %s %s", s.line.server.c_str(), pl.c_str(),
                                    at.c_str());
                std::printf("\n");
            }
        }
        return 0;
    }
    if (w[0] == "remove" && w.size() == 2) {
        auto servers = load_remotes();
        auto it = std::find_if(servers.begin(), servers.end(), [&](const RemoteServer& s) { return s.line.server == w[1]; });
        if (it == servers.end()) return usage_error("no server named '" + w[1] + "'");
        // The local names are gathered before the erase, which invalidates the iterator they are
        // read through. They are needed afterwards to find the matching places in the
        // configuration.
        std::vector<std::string> locals;
        for (const auto& pl : it->places) locals.push_back(local_place(it->line.server, pl));
        servers.erase(it);
        // The server list is saved first; if that fails, the configuration keeps its places and
        // the command ends with 1.
        if (!save_remotes(servers)) return 1;
        auto st = store::Store::create();
        st->edit_config([&](store::Config& c) {
            // Yields true only if at least one place was taken out.
            return std::erase_if(c.roots, [&](const store::RootCfg& r) {
                       return std::find(locals.begin(), locals.end(), r.path) != locals.end();
                   }) > 0;
        });
        return 0;
    }
    if (w[0] == "map" && w.size() == 4) {
        auto servers = load_remotes();
        for (auto& s : servers)
            if (s.line.server == w[1]) {
                // The path must equal one of the server's places exactly, because list looks the
                // folder up under that same string; any other spelling would be stored but not
                // found.
                if (std::find(s.places.begin(), s.places.end(), w[2]) == s.places.end())
                    return usage_error("'" + w[2] + "' is not a place of " + w[1]);
                // Replaces an earlier folder for the same place. The change is made in the loaded
                // list, and the whole list is then written back.
                s.maps[w[2]] = w[3];
                return save_remotes(servers) ? 0 : 1;
            }
        return usage_error("no server named '" + w[1] + "'");
    }
    return usage_error("remote: add LINE, list, remove SERVER or map SERVER PATH FOLDER");
}

}  // namespace zelvo::app
