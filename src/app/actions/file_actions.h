// File actions behind the page's buttons: open, reveal, preview, copy path, file facts.
// On Linux: GIO opens with the default application, the file manager reveals over D-Bus
// (org.freedesktop.FileManager1), GNOME Sushi previews over D-Bus, GTK owns the clipboard.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace zelvo::app {

// Only absolute paths are accepted by open, reveal and quicklook: anything else is refused with
// this text and nothing is started (a path such as "-x" must never reach a program as an option).
// "Kein absoluter Pfad: " + path.
std::string not_absolute_text(const std::string& path);

// The answer of open, reveal and quicklook for a path that does not exist (page's language).
std::string missing_text();
// copy_text's answer in a face without a clipboard (the browser face copies in the page).
std::string no_clipboard_text();

// Open, reveal and quicklook first check that the path exists (missing_text() if not): on Linux
// nothing else would tell the user. A type without an application gets a short text too.
// Every action's error is the text shown to the user.
// Opens the path with its default application (GIO). Success as soon as the launch started.
[[nodiscard]] util::Result<> open_path(const std::string& path);
// Shows the item selected in the file manager (FileManager1.ShowItems); without a file manager
// on the session bus, opens the containing folder instead.
[[nodiscard]] util::Result<> reveal_path(const std::string& path);
// Shows a preview (GNOME Sushi, org.gnome.NautilusPreviewer.ShowFile); without it, opens the path.
[[nodiscard]] util::Result<> quicklook(const std::string& path);

// The desktop face's clipboard (takes valid UTF-8; false when no display is open). Empty in the
// browser face: copy_text then answers no_clipboard_text() and the page uses the browser's.
using ClipboardWriter = std::function<bool(const std::string& utf8)>;
// Places the text (UTF-8, as given) on the clipboard. Called on the GTK main thread.
[[nodiscard]] util::Result<> copy_text(const std::string& text, const ClipboardWriter& write);

struct FileInfo {
    bool exists = false;
    int64_t created = 0;   // birth time, whole seconds since 1970; 0 when unknown or earlier
    int64_t modified = 0;  // same rules
    uint64_t size = 0;
    bool is_dir = false;
};

// stat (links followed) with the birth time from statx where the file system keeps one.
// Never fails: an unreadable or missing path gives the all-zero record.
FileInfo file_info(const std::string& path);
// {"exists","created","modified","size","isDir"} in this order.
nlohmann::ordered_json to_json(const FileInfo& info);

}  // namespace zelvo::app
