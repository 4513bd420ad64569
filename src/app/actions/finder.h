// File-manager integration: folder scopes from the file manager's windows, from items opened with
// Zelvo, and the "Search with Zelvo" action installed into the file manager.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zelvo {
struct Shell;
namespace store {
struct Store;
}
}  // namespace zelvo

namespace zelvo::app {

// Ordered, duplicate-free folders for the given items: folders stay (trailing "/" removed), files,
// packages and missing paths give their parent folder, a bare "/" and blank items give nothing.
std::vector<std::string> to_dirs(const std::vector<std::string>& items);

// A folder list, or the error text when the file manager could not be asked.
using FolderList = util::Result<std::vector<std::string>>;

// The folders shown in the running file manager's windows (FileManager1's
// OpenWindowsWithLocations), through to_dirs. No file manager, or one without that property:
// an empty list. Blocks for at most a few seconds; the hotkey calls it on its own thread.
[[nodiscard]] FolderList finder_selection();

// Makes the folders the page's scope: stores them as the pending scope, emits "set-scope" and
// brings the window forward. An empty list does nothing at all. Any thread.
void open_with_scope(store::Store& store, const Shell& shell, std::vector<std::string> dirs);
// The pending scope, leaving it empty (the page takes it once).
std::vector<std::string> take_pending_scope(store::Store& store);

// Opened URLs (a second `zelvo FOLDER`, "Open with Zelvo"): local file URLs only (no host or
// "localhost"), percent-decoded, invalid UTF-8 replaced; then to_dirs and open_with_scope.
std::optional<std::string> local_path_of_url(const std::string& url);
void open_urls(store::Store& store, const Shell& shell, const std::vector<std::string>& urls);

// The Finder hotkey's work, blocking (run it on a thread of its own: start_finder_search): finder_selection;
// failure → show the window and emit "notice" with the text; folders → open_with_scope;
// none → show the window only.
void finder_search(store::Store& store, const Shell& shell);

// The action's name in the current language ("Mit Zelvo suchen" / "Search with Zelvo").
std::string finder_action_name(bool en);
// Installs the file-manager actions for the current language, for the file managers present (all
// of them when none is): each runs this program with the selected items (the Nautilus script
// named after the action; the other language's script removed), plus the menu entry, which claims
// no file type. Or the file-system error's text.
[[nodiscard]] util::Result<> install_finder_action();
// The same for a given program and language (install_finder_action passes this executable and EN).
[[nodiscard]] util::Result<> install_finder_action_for(const std::string& program, bool en);
// True when an action of either language is installed for any file manager.
bool finder_action_installed();

// Where the action script goes: $XDG_DATA_HOME/nautilus/scripts (default ~/.local/share/...).
std::string scripts_dir();

// The file managers that get a "Mit Zelvo suchen" / "Search with Zelvo" action on files and
// folders: a Nautilus script, a Dolphin service menu ($XDG_DATA_HOME/kio/servicemenus), a Nemo
// action ($XDG_DATA_HOME/nemo/actions) and a Thunar custom action (merged into
// $XDG_CONFIG_HOME/Thunar/uca.xml, the user's own actions kept).
enum class FileManager { nautilus, dolphin, nemo, thunar };
inline constexpr FileManager kFileManagers[] = {FileManager::nautilus, FileManager::dolphin, FileManager::nemo,
                                                FileManager::thunar};
// The file (Nautilus: the scripts folder) that holds the action; its program name ("nautilus").
std::string action_file(FileManager fm);
const char* file_manager_program(FileManager fm);
// The file managers whose program is on PATH.
std::vector<FileManager> file_managers_present();
// Writes the actions for these file managers and the menu entry, or says the first error.
[[nodiscard]] util::Result<> install_file_manager_actions(const std::string& program, bool en,
                                                          const std::vector<FileManager>& fms);
bool file_manager_action_installed(FileManager fm);
// Takes every action of ours out again (Thunar: only ours, from the user's list).
[[nodiscard]] util::Result<> remove_finder_action();

// What a macOS layer would install (kept as pure, tested text builders): the Quick Action
// bundle "<name>.workflow/Contents/{Info.plist,document.wflow}".
std::string quick_action_info_plist(const std::string& name);
std::string quick_action_document_wflow();

// The script runner's refusal: the error output mentions -1743, "not allowed" or "nicht erlaubt".
bool is_permission_error(const std::string& stderr_text);
// "Zelvo darf den Finder noch nicht fragen. ..." / "Zelvo isn’t allowed to ask Finder yet. ..."
std::string permission_message(bool en);
// The selection script's answer turned into a folder list: a non-zero exit gives the permission
// message or the trimmed error output; else the output's lines through to_dirs.
[[nodiscard]] FolderList selection_from_script(int exit_status, const std::string& out, const std::string& err,
                                               bool en);

}  // namespace zelvo::app
