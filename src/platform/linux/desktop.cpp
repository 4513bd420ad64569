#include "platform/desktop.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "util/json_strict.h"
#include "util/lane.h"
#include "util/trace.h"
#include "util/xdg.h"

namespace zelvo::platform {
namespace {

constexpr const char* kAppId = "net.kavrel.zelvo";
constexpr const char* kPageUri = "zelvo://app/index.html";
constexpr const char* kPagePrefix = "zelvo://app/";

// Everything the window needs, shared with the Shell's functions (which other threads may call
// even after the loop has ended: `alive` then turns them into no-ops).
struct Desktop {
    DesktopHooks hooks;
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool iconified = false;
    bool activated = false;
    bool page_frame = false;  // the page's header row is the window's top (Wayland: no title strip)
    // Web process restarts: how many in a row (a quiet minute forgives them), when the last one
    // was, and whether the reloaded page still has to be told.
    int restarts = 0;
    gint64 last_restart_us = 0;
    bool tell_restart = false;
    util::Result<> started;  // or the start-up failure
    std::atomic<bool> alive{true};
    util::Lane files;  // commands that touch files (runs_beside), answered on the main thread
};

// The window the folder picker belongs to (only touched on the main thread).
GtkWidget* g_main_window = nullptr;
// The thread that runs the GTK loop.
std::thread::id g_main_thread = std::this_thread::get_id();

// The window's steps on the monotonic clock, to line up with a test's key presses.
void trace(const char* what) {
    if (util::tracing()) util::trace("mono %.1f %s", g_get_monotonic_time() / 1000.0, what);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Runs fn on the main thread: now when already there, else queued to the main loop. (Not
// g_main_context_invoke: from a thread without a context of its own it may acquire the default
// context and run fn right there, on the wrong thread.)
void on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    auto* p = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Asks a question on the main thread and waits for the answer (false when the loop is gone).
bool ask_main(const std::shared_ptr<Desktop>& d, const std::function<bool()>& q) {
    if (!d->alive) return false;
    if (on_main_thread()) return q();
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    on_main([p, q] { p->set_value(q()); });
    if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    return f.get();
}

guint32 server_time(Desktop& d) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* w = gtk_widget_get_window(d.window);
    if (w && GDK_IS_X11_WINDOW(w)) return gdk_x11_get_server_time(w);
#endif
    return GDK_CURRENT_TIME;
}

bool is_x11(Desktop& d) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* w = d.window ? gtk_widget_get_window(d.window) : nullptr;
    return w && GDK_IS_X11_WINDOW(w);
#else
    (void)d;
    return false;
#endif
}

void do_show(Desktop& d) {
    if (!d.window) return;
    if (!is_x11(d)) {
        // Wayland compositors raise a window only for a valid activation token, and a command
        // started by a shortcut has none. A window mapped afresh gets the focus, though: so a
        // visible window without the focus (behind others, or minimised) is hidden and shown
        // again. No activation is asked for: GTK would wait for the compositor's token twice
        // (present, then focus), each time before the window's first frame, to no effect.
        if (gtk_widget_get_visible(d.window)) {
            if (gtk_window_is_active(GTK_WINDOW(d.window))) return;
            gtk_widget_hide(d.window);
        }
        gtk_widget_show(d.window);
        trace("shown");
        return;
    }
    gtk_window_deiconify(GTK_WINDOW(d.window));
    gtk_widget_show(d.window);
    gtk_window_present_with_time(GTK_WINDOW(d.window), server_time(d));
    trace("shown");
}

void do_focus(Desktop& d) {
    if (!d.window) return;
    GdkWindow* w = gtk_widget_get_window(d.window);
    if (w && is_x11(d)) gdk_window_focus(w, server_time(d));  // Wayland: see do_show
    if (d.view) gtk_widget_grab_focus(GTK_WIDGET(d.view));
}

bool is_visible(Desktop& d) { return d.window && gtk_widget_get_visible(d.window) && !d.iconified; }

// While a global shortcut's key grab is active GTK calls the window inactive, so ask the X server
// which window has the input focus and whether it is ours or inside ours.
bool is_focused(Desktop& d) {
    if (!d.window) return false;
    GdkWindow* w = gtk_widget_get_window(d.window);
    if (!w) return false;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(w)) {
        Display* dpy = GDK_WINDOW_XDISPLAY(w);
        Window ours = GDK_WINDOW_XID(w);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy, &focus, &revert);
        for (int depth = 0; focus != None && focus != PointerRoot && depth < 64; ++depth) {
            if (focus == ours) return true;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            if (parent == root) break;
            focus = parent;
        }
        return false;
    }
#endif
    return gtk_window_is_active(GTK_WINDOW(d.window));
}

void emit_to_page(Desktop& d, const std::string& event, const nlohmann::ordered_json& payload) {
    if (!d.view) return;
    std::string js = "window.__zelvoEvent && window.__zelvoEvent(" + util::dump_json(nlohmann::json(event)) +
                     "," + util::dump_json(payload) + ")";
    webkit_web_view_evaluate_javascript(d.view, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

Shell make_shell(const std::shared_ptr<Desktop>& d) {
    Shell s;
    s.emit = [d](const std::string& event, const nlohmann::ordered_json& payload) {
        if (!d->alive) return;
        on_main([d, event, payload] {
            if (d->alive) emit_to_page(*d, event, payload);
        });
    };
    s.show = [d] {
        if (d->alive) on_main([d] { do_show(*d); });
    };
    s.hide = [d] {
        if (d->alive) on_main([d] {
            if (d->window) gtk_widget_hide(d->window);
        });
    };
    s.focus = [d] {
        if (d->alive) on_main([d] { do_focus(*d); });
    };
    s.visible = [d] { return ask_main(d, [d] { return is_visible(*d); }); };
    s.focused = [d] { return ask_main(d, [d] { return is_focused(*d); }); };
    return s;
}

// ---- the page's own scheme and "thumb" ----

void finish(WebKitURISchemeRequest* req, Response r, bool cors) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) {
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
            std::string mime = v.substr(0, v.find(';'));
            webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
        }
        soup_message_headers_append(h, k.c_str(), v.c_str());
    }
    if (cors) soup_message_headers_replace(h, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto& d = *static_cast<Desktop*>(data);
    const char* host = nullptr;
    std::string uri = webkit_uri_scheme_request_get_uri(req);
    if (uri.starts_with(kPagePrefix)) host = "app";
    const char* raw = webkit_uri_scheme_request_get_path(req);  // still percent-encoded
    std::string path = raw ? raw : "";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
    std::optional<Asset> a;
    if (host && decoded && d.hooks.asset) a = d.hooks.asset(decoded);
    g_free(decoded);
    if (!a) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    Response r{200, {{"Content-Type", a->content_type}, {"Cache-Control", "no-store"}}, std::move(a->bytes)};
    finish(req, std::move(r), false);
}

void on_thumb_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto& d = *static_cast<Desktop*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(req);  // thumb://localhost/ENC?s=..&m=..
    size_t slash = uri.find('/', std::string_view("thumb://").size());
    std::string pq = slash == std::string::npos ? "/" : uri.substr(slash);
    if (auto hash = pq.find('#'); hash != std::string::npos) pq.erase(hash);
    if (!d.hooks.thumb) {
        finish(req, Response{404, {}, {}}, true);
        return;
    }
    g_object_ref(req);
    d.hooks.thumb(pq, [req](Response r) {
        // Pool threads hand the answer back to the main loop, where WebKit wants it.
        on_main([req, r = std::move(r)]() mutable {
            finish(req, std::move(r), true);
            g_object_unref(req);
        });
    });
}

// ---- the bridge ----

// The buttons GNOME's layout asks for ("appmenu:minimize,close"), on the left and on the right.
nlohmann::ordered_json frame_buttons(GtkWidget* window) {
    gchar* layout = nullptr;
    g_object_get(gtk_widget_get_settings(window), "gtk-decoration-layout", &layout, nullptr);
    std::string text = layout ? layout : ":close";
    g_free(layout);
    nlohmann::ordered_json sides = {{"left", nlohmann::ordered_json::array()}, {"right", nlohmann::ordered_json::array()}};
    size_t colon = text.find(':');
    const std::pair<const char*, std::string> parts[] = {{"left", text.substr(0, colon)},
                                                         {"right", colon == std::string::npos ? "" : text.substr(colon + 1)}};
    for (const auto& [side, list] : parts) {
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string b = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (b == "minimize" || b == "maximize" || b == "close") sides[side].push_back(b);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return sides;
}

// The window's own commands, which only this face has: where the page draws the window's top,
// it asks for the buttons to show, moves the window from its header row and runs the buttons.
// Anything else: nullopt (the shared command table answers).
std::optional<Reply> window_command(Desktop& d, const std::string& cmd, const nlohmann::json& args) {
    if (!cmd.starts_with("window_")) return std::nullopt;
    trace(cmd.c_str());
    if (!d.window) return Reply::fail("no window");
    GtkWindow* w = GTK_WINDOW(d.window);
    if (cmd == "window_frame") {
        if (!d.page_frame) return Reply::result(nullptr);
        return Reply::result({{"buttons", frame_buttons(d.window)}, {"maximized", bool(gtk_window_is_maximized(w))}});
    }
    if (cmd == "window_move") {
        // Called while the pointer's button is still down: the compositor takes the move over
        // from that press (Wayland identifies it by the press, not by the position given here).
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(d.window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        gint x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return Reply::result(nullptr);
    }
    if (cmd == "window_button") {
        const std::string b = args.is_object() && args.contains("button") && args["button"].is_string()
                                  ? args["button"].get<std::string>() : "";
        if (b == "close") gtk_window_close(w);  // hides, as every close does
        else if (b == "minimize") gtk_window_iconify(w);
        else if (b == "maximize") gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
        else return Reply::fail("command `window_button`: key `button`: expected close, minimize or maximize");
        return Reply::result(nullptr);
    }
    return Reply::fail("unknown command `" + cmd + "`");
}

void answer(WebKitScriptMessageReply* reply, JSCContext* js, const Reply& r) {
    if (r.ok) {
        // The answer goes back as its JSON text, which the page parses: a string crosses to the
        // web process as one copy, while a value built here is converted object by object on
        // both sides (a 600-hit search's round trip went from ~66 ms to ~15 ms).
        std::string json = r.json_text();
        JSCValue* v = jsc_value_new_string(js, json.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply, r.error.c_str());
    }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& d = *static_cast<Desktop*>(data);
    const char* uri = d.view ? webkit_web_view_get_uri(d.view) : nullptr;
    if (!uri || !g_str_has_prefix(uri, kPagePrefix)) {
        webkit_script_message_reply_return_error_message(reply, "refused: not Zelvo's page");
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    auto msg = util::parse_json_strict(text ? text : "null");
    g_free(text);
    if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "invalid message: expected {cmd, args}");
        return TRUE;
    }
    nlohmann::json args = msg->value("args", nlohmann::json::object());
    if (args.is_null()) args = nlohmann::json::object();
    std::string name = (*msg)["cmd"].get<std::string>();
    if (!d.hooks.dispatch) {
        webkit_script_message_reply_return_error_message(reply, "no dispatcher");
        return TRUE;
    }
    JSCContext* js = jsc_value_get_context(value);
    if (std::optional<Reply> own = window_command(d, name, args)) {
        answer(reply, js, *own);
        return TRUE;
    }
    if (runs_beside(name)) {
        // Off the window's thread: a slow disk or a silent share must not freeze the window.
        webkit_script_message_reply_ref(reply);
        g_object_ref(js);
        d.files.post([&d, name = std::move(name), args = std::move(args), reply, js]() mutable {
            Reply r = d.hooks.dispatch(name, args, nullptr);
            on_main([r = std::move(r), reply, js] {
                answer(reply, js, r);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
        return TRUE;
    }
    answer(reply, js, d.hooks.dispatch(name, args, nullptr));
    return TRUE;
}

// The view stays on the page: no navigation elsewhere, no new windows.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* dec, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(dec));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, kPagePrefix))
        webkit_policy_decision_use(dec);
    else
        webkit_policy_decision_ignore(dec);
    return TRUE;
}

// ---- the web process ----

// The web process died (killed for memory, crashed): without it the window is dead for good. Load
// the page again in a new one, at once the first time and with a growing pause when it keeps dying.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& d = *static_cast<Desktop*>(data);
    gint64 now = g_get_monotonic_time();
    if (now - d.last_restart_us > 60 * G_USEC_PER_SEC) d.restarts = 0;
    d.last_restart_us = now;
    ++d.restarts;
    guint delay_ms = d.restarts <= 1 ? 0 : std::min(60000u, 500u << std::min(d.restarts - 2, 7));
    std::fprintf(stderr, "[zelvo] Webprozess des Fensters beendet (%s), Seite wird %s neu geladen (%d. Mal)\n",
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "Speichergrenze"
                 : reason == WEBKIT_WEB_PROCESS_CRASHED          ? "abgestürzt"
                                                                 : "beendet",
                 delay_ms ? ("in " + std::to_string(delay_ms) + " ms").c_str() : "sofort", d.restarts);
    d.tell_restart = true;
    g_timeout_add(delay_ms, +[](gpointer p) -> gboolean {
        auto& dd = *static_cast<Desktop*>(p);
        if (dd.view) webkit_web_view_load_uri(dd.view, kPageUri);
        return G_SOURCE_REMOVE;
    }, &d);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& d = *static_cast<Desktop*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !d.tell_restart) return;
    d.tell_restart = false;
    // The page subscribes to events as its scripts start: give it a moment before the notice.
    g_timeout_add(300, +[](gpointer p) -> gboolean {
        auto& dd = *static_cast<Desktop*>(p);
        if (dd.hooks.page_restarted) dd.hooks.page_restarted(dd.restarts);
        return G_SOURCE_REMOVE;
    }, &d);
}

// ---- the window ----

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);  // close hides; the page keeps its state
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    static_cast<Desktop*>(data)->iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void build_window(Desktop& d) {
    std::string data_dir = util::data_home() + "/zelvo/webkit";
    std::string cache_dir = util::cache_home() + "/zelvo/webkit";
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(ctx, "zelvo", on_app_scheme, &d, nullptr);
    webkit_web_context_register_uri_scheme(ctx, "thumb", on_thumb_scheme, &d, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "zelvo");
    webkit_security_manager_register_uri_scheme_as_secure(sm, "thumb");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "thumb");

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zelvo", nullptr);
    // ZELVO_TEST_SCRIPT names a script file run in the page once it has loaded (smoke tests and
    // the bridge benchmark drive the real page this way).
    if (const char* test_script = g_getenv("ZELVO_TEST_SCRIPT")) {
        gchar* src = nullptr;
        if (g_file_get_contents(test_script, &src, nullptr, nullptr)) {
            WebKitUserScript* us = webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, us);
            webkit_user_script_unref(us);
            g_free(src);
        }
    }
    g_signal_connect(ucm, "script-message-with-reply-received::zelvo", G_CALLBACK(on_message), &d);

    d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(d.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is a list and a preview pane: painting it on the processor is quick, and the web
    // process then starts without bringing up GL (0.4-0.6 s of its start-up where the GL is
    // software, as on virtual machines and remote desktops; no blank windows on drivers that
    // cannot share buffers).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("ZELVO_DEVTOOLS") != nullptr);
    // With ZELVO_TRACE or a test script the page's console goes to standard output.
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, g_getenv("ZELVO_TRACE") != nullptr || g_getenv("ZELVO_TEST_SCRIPT") != nullptr);
    g_signal_connect(d.view, "decide-policy", G_CALLBACK(on_policy), &d);
    g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &d);
    g_signal_connect(d.view, "load-changed", G_CALLBACK(on_load_changed), &d);

    d.window = gtk_application_window_new(d.app);
    g_main_window = d.window;
    gtk_window_set_title(GTK_WINDOW(d.window), "Zelvo");
    gtk_window_set_default_size(GTK_WINDOW(d.window), 1180, 760);
    GdkGeometry geo{};
    geo.min_width = 760;
    geo.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(d.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
#ifdef GDK_WINDOWING_WAYLAND
    // Under Wayland the window draws its own frame. A title strip would only repeat the page's
    // header, so the window gets an empty title bar that is never shown: the frame keeps its
    // shadow and resize edges, and the page's header row is the top, moving the window and
    // holding the buttons of GNOME's layout (window_command). X11 window managers frame the
    // window themselves.
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
        GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_no_show_all(none, TRUE);
        gtk_window_set_titlebar(GTK_WINDOW(d.window), none);
        d.page_frame = true;
    }
#endif
    g_signal_connect(d.window, "delete-event", G_CALLBACK(on_delete), &d);
    if (g_getenv("ZELVO_TRACE")) {
        g_signal_connect(d.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             trace("mapped");
                             return FALSE;
                         }), nullptr);
        g_signal_connect(d.window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             trace("focus in");
                             return FALSE;
                         }), nullptr);
        g_signal_connect_after(d.window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                             trace("drawn");
                             return FALSE;
                         }), nullptr);
    }
    g_signal_connect(d.window, "window-state-event", G_CALLBACK(on_window_state), &d);
    gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
    webkit_web_view_load_uri(d.view, kPageUri);
    if (d.hooks.hidden) {
        // Started at login: the page loads and the store reads its caches; the window waits.
        gtk_widget_show(GTK_WIDGET(d.view));
        gtk_widget_realize(d.window);
        return;
    }
    gtk_widget_show_all(d.window);
    gtk_window_present(GTK_WINDOW(d.window));
}

void quit(Desktop& d) {
    if (d.hooks.exit_requested) d.hooks.exit_requested();
    g_application_quit(G_APPLICATION(d.app));
}

gboolean on_signal(gpointer data) {
    quit(*static_cast<Desktop*>(data));
    return G_SOURCE_CONTINUE;
}

// Quitting: Ctrl+Q in the window, or SIGINT/SIGTERM/SIGHUP (a log-out).
void install_quit(Desktop& d) {
    GSimpleAction* q = g_simple_action_new("quit", nullptr);
    g_signal_connect(q, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                         quit(*static_cast<Desktop*>(p));
                     }), &d);
    g_action_map_add_action(G_ACTION_MAP(d.app), G_ACTION(q));
    g_object_unref(q);
    // The actions `zelvo --toggle` and `zelvo --search-file-manager` activate over the bus.
    for (const char* name : {"toggle", "search-file-manager"}) {
        GSimpleAction* a = g_simple_action_new(name, nullptr);
        g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer p) {
                             auto& dd = *static_cast<Desktop*>(p);
                             dd.activated = true;
                             trace("action received");
                             if (dd.hooks.action) dd.hooks.action(g_action_get_name(G_ACTION(self)));
                         }), &d);
        g_action_map_add_action(G_ACTION_MAP(d.app), G_ACTION(a));
        g_object_unref(a);
    }
    const char* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(d.app, "app.quit", accels);
    g_unix_signal_add(SIGINT, on_signal, &d);
    g_unix_signal_add(SIGTERM, on_signal, &d);
    g_unix_signal_add(SIGHUP, on_signal, &d);
}

void on_activate(GApplication*, gpointer data) {
    auto& d = *static_cast<Desktop*>(data);
    if (!d.activated) {  // the first launch: the window is already up
        d.activated = true;
        return;
    }
    if (d.hooks.reopen) d.hooks.reopen();
}

void on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer data) {
    auto& d = *static_cast<Desktop*>(data);
    d.activated = true;
    std::vector<std::string> uris;
    for (gint i = 0; i < n; ++i) {
        char* u = g_file_get_uri(files[i]);
        if (u) uris.emplace_back(u);
        g_free(u);
    }
    if (d.hooks.open) d.hooks.open(uris);
}

}  // namespace

bool display_available() { return gtk_init_check(nullptr, nullptr); }

bool write_clipboard(const std::string& utf8) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, utf8.data(), static_cast<gint>(utf8.size()));
    return true;
}

std::optional<std::string> pick_folder(const std::string& title) {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), g_main_window ? GTK_WINDOW(g_main_window) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), FALSE);
    std::optional<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        if (f) out = f;
        g_free(f);
    }
    g_object_unref(dlg);
    return out;
}

int run_desktop(const std::vector<std::string>& files, DesktopHooks hooks) {
    auto d = std::make_shared<Desktop>();
    d->hooks = std::move(hooks);
    d->app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_OPEN);
    GApplication* app = G_APPLICATION(d->app);

    std::vector<std::string> argv_s{"zelvo"};
    argv_s.insert(argv_s.end(), files.begin(), files.end());
    std::vector<char*> argv;
    argv.reserve(argv_s.size() + 1);
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Exported before the name is taken: a search in GNOME's overview that starts Zelvo calls as
    // soon as the name appears.
    ProvidersHandle providers = export_search_providers(
        d->hooks.search_providers,
        [d](const std::string& text) {
            on_main([d, text] {
                if (!d->alive) return;
                GNotification* n = g_notification_new("Zelvo");
                g_notification_set_body(n, text.c_str());
                g_application_send_notification(G_APPLICATION(d->app), "desktop-search", n);
                g_object_unref(n);
            });
        },
        [dp = d.get()](std::function<void()> job) { dp->files.post(std::move(job)); });
    GError* err = nullptr;
    if (!g_application_register(app, nullptr, &err)) {
        std::fprintf(stderr, "Zelvo konnte nicht gestartet werden: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
        g_object_unref(d->app);
        return 101;
    }
    if (g_application_get_is_remote(app)) {  // hand over to the running instance
        providers.reset();
        int status = g_application_run(app, int(argv_s.size()), argv.data());
        g_object_unref(d->app);
        return status;
    }
    g_main_thread = std::this_thread::get_id();
    if (d->hooks.primary) d->hooks.primary();
    // GTK's start-up ran inside register: build the window, then the setup hook, then the loop.
    build_window(*d);
    install_quit(*d);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), d.get());
    g_signal_connect(app, "open", G_CALLBACK(on_open), d.get());
    if (d->hooks.setup) d->started = d->hooks.setup(make_shell(d));
    int status = 0;
    d->files.start(4);
    if (d->started) status = g_application_run(app, int(argv_s.size()), argv.data());
    d->files.stop();  // a call in hand finishes (calls on network places are bounded)
    d->alive = false;
    providers.reset();
    if (d->hooks.exit) d->hooks.exit();
    if (!d->started) {
        std::fprintf(stderr, "Zelvo konnte nicht gestartet werden: %s\n", d->started.error().message.c_str());
        status = 101;
    }
    g_main_window = nullptr;
    if (d->window) gtk_widget_destroy(d->window);
    g_object_unref(d->app);
    return status;
}

}  // namespace zelvo::platform
