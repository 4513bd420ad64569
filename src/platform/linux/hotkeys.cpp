/*
 * Binds global hotkeys on X11 through the keybinder library and hands each press to a callback.
 * bind_hotkey sets the library up the first time it gets past the display checks, and
 * unbind_hotkey does nothing before that.
 */
#include "platform/hotkeys.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

#include <memory>

namespace zelvo::platform {

namespace {
bool g_keybinder_ready = false;  // keybinder_init ran (main thread only)
}  // namespace

util::Result<> bind_hotkey(const std::string& accel, std::function<void()> on_press) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return util::fail("kein Bildschirm geöffnet");
#ifdef GDK_WINDOWING_X11
    // Without GDK's X11 support this test is compiled out and the return below is unconditional.
    if (!GDK_IS_X11_DISPLAY(display))
#endif
        return util::fail("globale Tastenkürzel brauchen X11; unter Wayland ohne X11 gibt es sie nicht");
    if (!g_keybinder_ready) {
        keybinder_init();
        g_keybinder_ready = true;
    }
    // The callback goes on the heap because it must outlive this call. After a successful bind
    // keybinder holds it and frees it through the second lambda.
    auto* fn = new std::function<void()>(std::move(on_press));
    gboolean ok = keybinder_bind_full(
        accel.c_str(), [](const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); }, fn,
        [](void* data) { delete static_cast<std::function<void()>*>(data); });
    if (!ok) {
        // fn is left alone: whether keybinder already called its destroy notify is not ours to know.
        return util::fail("die Taste fehlt auf der Tastatur oder ist von einem anderen Programm belegt");
    }
    return {};
}

void unbind_hotkey(const std::string& accel) {
    if (g_keybinder_ready) keybinder_unbind_all(accel.c_str());
}

}  // namespace zelvo::platform
