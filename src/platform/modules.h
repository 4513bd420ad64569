// The heavy parts of the program live in modules loaded when first needed, so that the command
// line starts without WebKit, GTK, the image libraries and the HTTP server (with its TLS library):
//   zelvo-desktop.so   the window (GTK, WebKit, keybinder, X11)
//   zelvo-serve.so     the browser face (libmicrohttpd)
//   zelvo-previews.so  thumbnails and text previews (libvips, libraw, the PostScript renderer)
//   zelvo-share.so     remote places over HTTPS, both sides (GnuTLS, libmicrohttpd, libcurl, zstd)
// They are looked for in $ZELVO_MODULE_DIR when set, next to the program, then in ../lib/zelvo.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/face.h"
#include "platform/serve.h"
#include "platform/share.h"
#include "thumbs/thumbs.h"
#include "util/error.h"

namespace zelvo::platform {

// Bumped whenever a table below changes, so that a stale module is refused instead of misread.
inline constexpr int kModuleAbi = 7;

struct DesktopModule {
    int abi = kModuleAbi;
    bool (*display_available)();
    int (*run_desktop)(const std::vector<std::string>& files, DesktopHooks hooks);
    std::optional<std::string> (*pick_folder)(const std::string& title);
    util::Result<> (*bind_hotkey)(const std::string& accel, std::function<void()> on_press);
    void (*unbind_hotkey)(const std::string& accel);
    bool (*write_clipboard)(const std::string& utf8);
};

struct ServeModule {
    int abi = kModuleAbi;
    // The running browser face (it lives until destroy), or why it could not start.
    util::Result<WebFace*> (*start)(WebOptions opts);
    std::string (*url)(const WebFace& face);
    void (*emit)(WebFace& face, const std::string& event, const nlohmann::ordered_json& payload);
    void (*stop)(WebFace& face);
    // Stops the face when running and frees it.
    void (*destroy)(WebFace* face);
};

struct PreviewsModule {
    int abi = kModuleAbi;
    // remote_of tells which files lie on network places (their thumbnails are made apart, bounded).
    void (*thumb)(const std::string& path_and_query, std::function<void(Response)> done, const thumbs::RemoteOf& remote_of);
    // The text preview of a file, or nothing when it has none.
    std::optional<std::string> (*read_text)(const std::string& path);
    // Stops and joins the module's threads at shutdown (thumbs::stop).
    void (*stop)();
};

struct ShareModule {
    int abi = kModuleAbi;
    util::Result<ShareIdentity> (*identity)(const std::string& folder);
    util::Result<std::string> (*pair)(const std::string& folder, const std::string& name);
    util::Result<> (*revoke)(const std::string& folder, const std::string& name);
    std::vector<std::string> (*clients)(const std::string& folder);
    // The running server (it lives until destroy), or why it could not start.
    util::Result<ShareServer*> (*start)(ShareOptions opts);
    int (*port)(const ShareServer& server);
    void (*stop)(ShareServer& server);
    void (*destroy)(ShareServer* server);
    Fetched (*fetch)(const RemoteTarget& target, const std::string& path_and_query, const FetchOptions& opts);
    std::string (*pack)(std::string_view bytes);
};

// Loaded once (thread-safe); the loader's reason when it cannot be.
[[nodiscard]] util::Result<const DesktopModule*> desktop_module();
[[nodiscard]] util::Result<const ServeModule*> serve_module();
[[nodiscard]] util::Result<const PreviewsModule*> previews_module();
[[nodiscard]] util::Result<const ShareModule*> share_module();
// The previews module when an earlier call loaded it, else nullptr; never loads it (shutdown).
const PreviewsModule* previews_module_if_loaded();

}  // namespace zelvo::platform
