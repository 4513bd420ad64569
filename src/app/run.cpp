#include "app/run.h"

#include <csignal>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <glib.h>

#include "app/actions/finder.h"
#include "app/desktop_search.h"
#include "app/dispatch.h"
#include "app/hotkeys.h"
#include "app/integration.h"
#include "util/lang.h"
#include "app/remote.h"
#include "app/remote_places.h"
#include "app/window.h"
#include "platform/modules.h"
#include "store/store.h"
#include "util/json_strict.h"
#include "util/text.h"
#include "util/trace.h"

namespace zelvo::app {

platform::ThumbFn thumb_handler(const std::shared_ptr<store::Store>& store, std::shared_ptr<RemoteThumbs> remote) {
    thumbs::RemoteOf remote_of;
    if (store)
        remote_of = [store](const std::string& path) -> std::optional<thumbs::Remote> {
            auto place = store->network_place_of(path);
            if (!place) return std::nullopt;
            thumbs::Remote r;
            r.reachable = store->reachable(path);
            // Keyed apart from the place's other calls: a big file read slowly is not a silent share.
            r.bounded = [store, key = *place + "\n thumbnails"](std::function<void()> call) {
                return store->io.run(key, std::move(call), store::kNetworkThumbDeadline);
            };
            return r;
        };
    return [remote_of, remote](const std::string& path_and_query, std::function<void(platform::Response)> done) {
        if (remote) {
            // A hit in a remote place: its server makes the thumbnail.
            auto q = path_and_query.find('?');
            std::string path = util::url_decode(std::string_view(path_and_query).substr(1, q == std::string::npos ? std::string::npos : q - 1));
            if (store::is_remote_place(path)) {
                remote->get(path, q == std::string::npos ? "" : path_and_query.substr(q + 1),
                            [done](int status, const std::string& type, std::string body) {
                                platform::Response r{status, {}, std::move(body)};
                                if (!type.empty()) r.headers.emplace_back("Content-Type", type);
                                r.headers.emplace_back("Cache-Control", "max-age=600");
                                done(std::move(r));
                            });
                return;
            }
        }
        auto previews = platform::previews_module();
        if (previews) return (*previews)->thumb(path_and_query, std::move(done), remote_of);
        util::trace("no thumbnails: %s", previews.error().message.c_str());
        done(platform::Response{404, {}, {}});
    };
}

namespace {

// ZELVO_TRACE=1 writes one standard-error line per command (name, outcome, time in the core) and
// per event, for debugging the bridge and for the desktop smoke test.
using util::tracing;

// Milliseconds since the process started (trace lines carry it).
const auto g_process_start = std::chrono::steady_clock::now();
double since_start_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_process_start).count();
}

platform::Dispatch traced_dispatch(const std::shared_ptr<Ctx>& ctx) {
    return [ctx](const std::string& name, const nlohmann::json& args, const std::atomic<bool>* cancel) {
        if (!tracing()) return dispatch(*ctx, name, args, cancel);
        auto t0 = std::chrono::steady_clock::now();
        platform::Reply r = dispatch(*ctx, name, args, cancel);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::string what = r.ok ? "ok " + std::to_string(r.json_text().size()) + " bytes" : "error " + r.error;
        std::fprintf(stderr, "[zelvo] trace +%.0f ms command %s %s (%.2f ms)\n", since_start_ms(), name.c_str(),
                     what.c_str(), ms);
        return r;
    };
}

Shell traced(Shell shell) {
    if (!tracing()) return shell;
    auto emit = shell.emit;
    shell.emit = [emit](const std::string& event, const nlohmann::ordered_json& payload) {
        std::string p = util::dump_json(payload);
        if (p.size() > 300) p = p.substr(0, 300) + "...";
        std::fprintf(stderr, "[zelvo] trace +%.0f ms event %s %s\n", since_start_ms(), event.c_str(), p.c_str());
        if (emit) emit(event, payload);
    };
    return shell;
}

// Shutdown after the face has stopped: the thumbnail workers stop and are joined, then the store's
// jobs and loops, and the store saves what changed.
void stop_workers(store::Store* store) {
    if (const platform::PreviewsModule* previews = platform::previews_module_if_loaded()) previews->stop();
    if (!store) return;
    store->stop();
    store->save_dirty();
}

}  // namespace

int run_remote(Start start) {
    if (start == Start::hidden) {
        if (instance_running()) return 0;
    } else if (activate_remote(start == Start::file_manager_search ? "search-file-manager" : "toggle") ==
               Remote::done) {
        if (tracing())
            std::fprintf(stderr, "[zelvo] trace mono %.1f remote answered (program)\n", g_get_monotonic_time() / 1000.0);
        return 0;
    }
    return run_app({}, start);
}

int run_app(const std::vector<std::string>& folders, Start start) {
    // GTK 3 reads only DESKTOP_STARTUP_ID; a Wayland launcher may have given the token by its
    // newer name alone.
    if (!std::getenv("DESKTOP_STARTUP_ID"))
        if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
            setenv("DESKTOP_STARTUP_ID", token, 1);
    auto loaded = platform::desktop_module();
    if (!loaded) {
        std::fprintf(stderr, "[zelvo] Fenster nicht verfügbar (%s)\n", loaded.error().message.c_str());
        return run_serve(0, true);
    }
    const platform::DesktopModule* desktop = *loaded;
    if (!desktop->display_available()) return run_serve(0, true);
    // Shared by the hooks; the shutdown below breaks its cycle with the window (ctx → shell →
    // window → hooks → ctx) so that it is freed.
    auto ctx = std::make_shared<Ctx>();
    // GNOME's overview and KRunner search the same store with the page's preferences.
    auto ds = std::make_shared<DesktopSearch>();
    ds->prefs = ctx->page_prefs;
    platform::DesktopHooks h;
    h.search_providers.gnome_hits = [ds](const std::vector<std::string>& terms) {
        return desktop_hits(*ds, ds->gnome, terms);
    };
    h.search_providers.metas = [ds](const std::vector<std::string>& ids) { return result_metas(*ds, ids); };
    h.search_providers.launch = [ds](const std::vector<std::string>& terms) { launch_search(*ds, terms); };
    h.search_providers.runner_matches = [ds](const std::string& query) {
        std::vector<platform::ResultMeta> metas = result_metas(*ds, desktop_hits(*ds, ds->krunner, {query}));
        for (size_t i = 0; i < metas.size(); ++i) metas[i].relevance = hit_relevance(i);
        return metas;
    };
    h.search_providers.runner_actions = [] { return runner_actions(); };
    h.search_providers.run = [ds](const std::string& id, const std::string& action) { return run_hit(*ds, id, action); };
    h.primary = [ctx] {
        if (tracing()) std::fprintf(stderr, "[zelvo] trace +%.0f ms first instance\n", since_start_ms());
        ctx->store = store::Store::create();
    };
    h.dispatch = traced_dispatch(ctx);
    auto remote_thumbs = std::make_shared<RemoteThumbs>();
    h.thumb = thumb_handler(ctx->store, remote_thumbs);
    h.asset = platform::page_asset;
    // The previews module (libvips and its codecs) loads while the page starts: the first
    // thumbnail request would otherwise load it on the window's thread, holding up the first
    // frame for as long.
    std::thread previews_warmup;
    std::unique_ptr<RemoteSync> remotes;
    h.setup = [ctx, ds, desktop, start, &previews_warmup, &remotes](const Shell& face_shell) -> util::Result<> {
        Shell shell = traced(face_shell);
        ctx->shell = shell;
        ctx->clipboard = desktop->write_clipboard;
        ds->store = ctx->store;
        ds->shell = shell;
        ds->clipboard = desktop->write_clipboard;
        ctx->pick_folder = desktop->pick_folder;
        if (tracing()) std::fprintf(stderr, "[zelvo] trace +%.0f ms window built\n", since_start_ms());
        start_shortcuts(ctx->store, shell, desktop->bind_hotkey, desktop->unbind_hotkey);
        ctx->store->start(shell);  // returns at once; the store's threads load, watch and scan
        remotes = RemoteSync::start(ctx->store);  // remote places: threads of their own
        if (start == Start::file_manager_search) start_finder_search(ctx->store, shell);
        previews_warmup = std::thread([] {
            if (auto m = platform::previews_module(); !m) util::trace("no previews: %s", m.error().message.c_str());
        });
        return {};
    };
    h.open = [ctx](const std::vector<std::string>& uris) {
        if (ctx->store) open_urls(*ctx->store, ctx->shell, uris);
    };
    h.reopen = [ctx] { show_window(ctx->shell); };
    h.action = [ctx](const std::string& name) {
        if (!ctx->store) return;
        if (name == "toggle") toggle_window(ctx->shell);
        else if (name == "search-file-manager") start_finder_search(ctx->store, ctx->shell);
    };
    h.page_restarted = [ctx](int) {
        ctx->shell.do_emit("notice", lang::EN.load(std::memory_order_relaxed)
                                         ? "The window’s display had stopped and was reloaded."
                                         : "Die Anzeige des Fensters war abgestürzt und wurde neu geladen.");
    };
    h.hidden = start == Start::hidden;
    h.exit_requested = [ctx] {
        if (ctx->store) ctx->store->save_dirty();
    };
    h.exit = [ctx] {
        if (ctx->store) ctx->store->save_dirty();
    };
    int status = desktop->run_desktop(folders, std::move(h));
    // The window is gone; its main loop no longer runs, so events sent from here on are dropped.
    if (previews_warmup.joinable()) previews_warmup.join();
    remotes.reset();
    remote_thumbs->stop();
    stop_workers(ctx->store.get());
    ds->store.reset();
    ds->shell = {};
    ctx->store.reset();
    ctx->shell = {};
    return status;
}

int run_serve(int port, bool no_display) {
    // Block the quit signals before any thread starts, so that only sigwait below sees them.
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGINT);
    sigaddset(&quit_signals, SIGTERM);
    sigaddset(&quit_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

    auto loaded = platform::serve_module();
    if (!loaded) {
        std::fprintf(stderr, "Zelvo konnte nicht gestartet werden: %s\n", loaded.error().message.c_str());
        return 101;
    }
    const platform::ServeModule* serve = *loaded;
    auto ctx = std::make_shared<Ctx>();
    auto face_ptr = std::make_shared<std::atomic<platform::WebFace*>>(nullptr);
    ctx->store = store::Store::create();
    Shell shell;
    shell.emit = [face_ptr, serve](const std::string& event, const nlohmann::ordered_json& payload) {
        if (auto* f = face_ptr->load()) serve->emit(*f, event, payload);
    };
    // A browser tab cannot be raised or hidden from here; "focus-search" still reaches the page.
    shell.visible = [] { return true; };
    shell.focused = [] { return false; };
    shell = traced(shell);
    ctx->shell = shell;

    platform::WebOptions opts;
    opts.port = port;
    opts.dispatch = traced_dispatch(ctx);
    auto remote_thumbs = std::make_shared<RemoteThumbs>();
    opts.thumb = thumb_handler(ctx->store, remote_thumbs);
    opts.asset = platform::page_asset;
    // Freed last, after every thread that could send an event through it has been joined.
    auto started = serve->start(std::move(opts));
    if (!started) {
        std::fprintf(stderr, "Zelvo konnte nicht gestartet werden: %s\n", started.error().message.c_str());
        return 101;
    }
    platform::WebFace* face = *started;
    face_ptr->store(face);
    const std::string url = serve->url(*face);
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    if (no_display)
        std::fprintf(stderr, "[zelvo] Kein Bildschirm verfügbar: die Oberfläche läuft im Browser unter %s\n",
                     url.c_str());
    ctx->store->start(shell);
    auto remotes = RemoteSync::start(ctx->store);  // remote places: threads of their own

    int sig = 0;
    sigwait(&quit_signals, &sig);
    remotes.reset();
    ctx->store->save_dirty();  // quit requested: saved before anything that could hang
    face_ptr->store(nullptr);
    serve->stop(*face);  // no more requests, commands or event streams
    remote_thumbs->stop();
    stop_workers(ctx->store.get());
    serve->destroy(face);
    return 0;
}

}  // namespace zelvo::app
