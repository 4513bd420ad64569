#!/usr/bin/python3
"""A plain GTK window with Zelvo's application id, title, size and toggle rule, and nothing
inside: what any GTK 3 application reaches in the same session. toggle_table.py --bare measures it
beside Zelvo, so that the compositor's share of the press-to-focus time is known.
    bare_window.py
"""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk  # noqa: E402

app = Gtk.Application(application_id="net.kavrel.zelvo", flags=Gio.ApplicationFlags.FLAGS_NONE)
win = None


def toggle(*_):
    # Zelvo's rule on Wayland: focused hides; visible without the focus is hidden and shown again
    # (a window mapped afresh gets the focus); hidden is shown.
    if win.get_visible():
        if win.is_active():
            win.hide()
            return
        win.hide()
    win.show()


def activate(a):
    global win
    if win is None:
        win = Gtk.ApplicationWindow(application=a, title="Zelvo")
        win.set_default_size(1180, 760)
        win.connect("delete-event", lambda w, e: w.hide() or True)
        win.add(Gtk.Label(label="bare window"))
    win.show_all()


action = Gio.SimpleAction.new("toggle", None)
action.connect("activate", toggle)
app.add_action(action)
app.connect("activate", activate)
app.hold()
app.run(None)
