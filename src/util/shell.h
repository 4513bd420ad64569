// The window-shell handle the core talks through: push an event to the page and show, hide or
// focus the window. The desktop window and the browser face each fill one in; tests pass a
// recorder. Every member may be empty: an empty action does nothing, an empty query says false.
// It sits at the bottom so that the store (which sends events) and the faces (which fill it in)
// share it without either depending on the other; it lives in namespace zelvo for that reason.
#pragma once
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelvo {

struct Shell {
    // Sends the named event ("status", "index-changed", ...) with its JSON payload to the page.
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
    std::function<void()> show;
    std::function<void()> hide;
    std::function<void()> focus;
    std::function<bool()> visible;
    std::function<bool()> focused;

    void do_emit(const std::string& event, const nlohmann::ordered_json& payload) const {
        if (emit) emit(event, payload);
    }
    void do_show() const { if (show) show(); }
    void do_hide() const { if (hide) hide(); }
    void do_focus() const { if (focus) focus(); }
    bool is_visible() const { return visible ? visible() : false; }
    bool is_focused() const { return focused ? focused() : false; }
};

}  // namespace zelvo
