/*
 * Serves files from the GResource bundle built into the program: a requested name is normalised,
 * prefixed to form the resource key and looked up, and its bytes come back with a content type
 * chosen from the extension. A name absent from the bundle gives nullopt, while an unknown
 * extension gets a generic type.
 */
#include "platform/assets.h"

#include <gio/gio.h>

// Generated from page/ at build time (glib-compile-resources --c-name zelvo_page).
extern "C" GResource* zelvo_page_get_resource(void);

namespace zelvo::platform {

namespace {
constexpr std::string_view kPrefix = "/net/kavrel/zelvo/page/";
}

std::string content_type_for(std::string_view name) {
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},   {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},     {"json", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},               {"png", "image/png"},
        {"jpg", "image/jpeg"},                  {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                   {"webp", "image/webp"},
        {"ico", "image/x-icon"},                {"woff2", "font/woff2"},
        {"woff", "font/woff"},                  {"ttf", "font/ttf"},
        {"txt", "text/plain; charset=utf-8"},   {"map", "application/json; charset=utf-8"},
    };
    // Case-sensitive match on what follows the last dot: "app.min.js" gives "js", while "A.PNG"
    // falls through to the default.
    for (auto& [e, t] : kTypes)
        if (e == ext) return std::string(t);
    return "application/octet-stream";
}

std::optional<Asset> page_asset(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // Both "" and "/" arrive here empty and get the start page.
    if (name.empty()) name = "index.html";
    std::string key = std::string(kPrefix) + std::string(name);
    GBytes* data = g_resource_lookup_data(zelvo_page_get_resource(), key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data) return std::nullopt;
    gsize size = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(data, &size));
    // Copies by explicit size, so embedded zero bytes survive; GLib may return null for empty
    // data, hence the fallback.
    Asset a{std::string(p ? p : "", size), content_type_for(name)};
    g_bytes_unref(data);
    return a;
}

}  // namespace zelvo::platform
