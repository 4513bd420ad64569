// The entry of zelvo-desktop.so: the window's functions as one table.
#include "platform/desktop.h"
#include "platform/hotkeys.h"
#include "platform/modules.h"

extern "C" __attribute__((visibility("default"))) const void* zelvo_desktop_module() {
    using namespace zelvo::platform;
    static const DesktopModule table{kModuleAbi, display_available, run_desktop, pick_folder, bind_hotkey,
                                     unbind_hotkey, write_clipboard};
    return &table;
}
