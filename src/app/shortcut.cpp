/*
 * Turns shortcut text such as "Ctrl + Alt + Space" into modifier bits plus an X keysym name, and
 * writes shortcuts back out in two other forms. parse_shortcut splits and normalises the text,
 * then asks modifier and key_sym what each piece means. to_keybinder writes its result as
 * "<Control><Alt>space", and accelerator_text turns a string of that form into "Ctrl+Alt+Space"
 * for reading. Input that cannot be understood gives nullopt rather than a partial shortcut. No
 * state is kept between calls.
 */
#include "app/shortcut.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "util/text.h"

namespace zelvo::app {
namespace {

// The result is a view into the caller's text, so it must not outlive it. A piece of nothing but
// whitespace becomes empty, which parse_shortcut rejects.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Compares exactly, so n must already be trimmed and lower-case. The "cmdorctrl" family gives CMD,
// not CTRL.
std::optional<uint8_t> modifier(const std::string& n) {
    if (n == "alt" || n == "option") return ALT;
    if (n == "shift") return SHIFT;
    if (n == "ctrl" || n == "control") return CTRL;
    if (n == "cmd" || n == "command" || n == "super" || n == "cmdorctrl" || n == "cmdorcontrol" ||
        n == "commandorctrl" || n == "commandorcontrol")
        return CMD;
    return std::nullopt;
}

// Named keys (lower-case name → X keysym name); letters, digits and F-keys are handled apart.
constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
    {"space", "space"}, {"enter", "Return"}, {"tab", "Tab"}, {"escape", "Escape"}, {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"},
    {"end", "End"}, {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
    {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"},
    {"arrowup", "Up"}, {"arrowdown", "Down"}, {"arrowleft", "Left"}, {"arrowright", "Right"},
    {"comma", "comma"}, {"period", "period"}, {"slash", "slash"}, {"semicolon", "semicolon"},
    {"quote", "apostrophe"}, {"backquote", "grave"}, {"backslash", "backslash"}, {"minus", "minus"},
    {"equal", "equal"}, {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"},
    {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"}, {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"}, {"pausebreak", "Pause"}, {"printscreen", "Print"},
    {"numadd", "KP_Add"}, {"numplus", "KP_Add"}, {"numpadadd", "KP_Add"}, {"numpadplus", "KP_Add"},
    {"numdecimal", "KP_Decimal"}, {"numpaddecimal", "KP_Decimal"},
    {"numdivide", "KP_Divide"}, {"numpaddivide", "KP_Divide"},
    {"nummultiply", "KP_Multiply"}, {"numpadmultiply", "KP_Multiply"},
    {"numsubtract", "KP_Subtract"}, {"numpadsubtract", "KP_Subtract"},
    {"numenter", "KP_Enter"}, {"numpadenter", "KP_Enter"},
    {"numequal", "KP_Equal"}, {"numpadequal", "KP_Equal"},
    {"volumeup", "XF86AudioRaiseVolume"}, {"audiovolumeup", "XF86AudioRaiseVolume"},
    {"volumedown", "XF86AudioLowerVolume"},
    {"volumemute", "XF86AudioMute"}, {"audiovolumemute", "XF86AudioMute"},
    {"mediaplay", "XF86AudioPlay"}, {"mediapause", "XF86AudioPause"},
    {"mediaplaypause", "XF86AudioPlay"}, {"mediastop", "XF86AudioStop"},
    {"mediatracknext", "XF86AudioNext"}, {"mediatrackprev", "XF86AudioPrev"},
};

// Single punctuation characters and their keysyms.
constexpr std::pair<char, std::string_view> kPunct[] = {
    {'\'', "apostrophe"}, {',', "comma"}, {'-', "minus"}, {'.', "period"}, {'/', "slash"},
    {';', "semicolon"}, {'=', "equal"}, {'[', "bracketleft"}, {'\\', "backslash"},
    {']', "bracketright"}, {'`', "grave"},
};

// Empty input counts as not a number, so a caller may convert the text after a true result.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects one lower-case, trimmed piece. The forms with a pattern are tried first, then the kNamed
// table by exact name.
std::optional<std::string> key_sym(const std::string& n) {
    if (n.size() == 1) {
        char c = n[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return n;
        // '+' can never arrive here, because parse_shortcut splits on it.
        for (auto& [ch, sym] : kPunct)
            if (ch == c) return std::string(sym);
        return std::nullopt;
    }
    // "keyk" gives "k" and, on the next line, "digit7" gives "7", the same result as the bare
    // character.
    if (n.size() == 4 && n.starts_with("key") && n[3] >= 'a' && n[3] <= 'z') return n.substr(3);
    if (n.size() == 6 && n.starts_with("digit") && n[5] >= '0' && n[5] <= '9') return n.substr(5);
    // At most two digits reach stoi, so it can neither throw nor overflow. A leading zero is
    // refused ("f05"), and "f25" fails the range check below.
    if (n[0] == 'f' && n.size() <= 3 && all_digits(n.substr(1)) && n[1] != '0') {
        int k = std::stoi(n.substr(1));
        if (k >= 1 && k <= 24) return "F" + n.substr(1);
        return std::nullopt;
    }
    // The size check makes exactly one digit follow the prefix: "numpad5" and "num5" both give
    // "KP_5", while "num12" matches neither.
    for (std::string_view prefix : {"numpad", "num"}) {
        if (n.size() == prefix.size() + 1 && n.starts_with(prefix) && n.back() >= '0' && n.back() <= '9')
            return std::string("KP_") + n.back();
    }
    for (auto& [name, sym] : kNamed)
        if (name == n) return std::string(sym);
    return std::nullopt;
}

}  // namespace

// Accepts any number of modifiers followed by exactly one key. A repeated modifier changes
// nothing, since the bits are or-ed together.
std::optional<Shortcut> parse_shortcut(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        std::string_view piece = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        pieces.push_back(util::ascii_lower(trim(piece)));
        if (plus == std::string_view::npos) break;
        // After a trailing '+' start equals text.size(), which find and substr both allow; the
        // last piece is then empty.
        start = plus + 1;
    }
    Shortcut s;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        // Rejects empty text, "ctrl+" and "ctrl++k" alike.
        if (p.empty()) return std::nullopt;
        // A single piece is always a key; otherwise modifiers come until the first non-modifier.
        if (pieces.size() > 1) {
            if (auto m = modifier(p)) {
                s.mods |= *m;
                continue;
            }
        }
        // The key must come last: "k+ctrl" stops here at its first piece.
        if (i + 1 != pieces.size()) return std::nullopt;  // something follows the key
        auto sym = key_sym(p);
        if (!sym) return std::nullopt;
        s.key = *sym;
        return s;
    }
    return std::nullopt;  // modifiers only
}

// The modifier order is fixed, so equal shortcuts give equal strings however they were typed.
std::string to_keybinder(const Shortcut& s) {
    std::string out;
    if (s.mods & CTRL) out += "<Control>";
    if (s.mods & ALT) out += "<Alt>";
    if (s.mods & SHIFT) out += "<Shift>";
    if (s.mods & CMD) out += "<Super>";
    return out + s.key;
}

// Bracketed modifiers are consumed from the front and the remainder is the key, which is not
// checked against the key tables.
std::optional<std::string> accelerator_text(std::string_view accel) {
    uint8_t mods = 0;
    while (accel.starts_with('<')) {
        size_t end = accel.find('>');
        if (end == std::string_view::npos) return std::nullopt;
        // For "<Alt>x" end is 4, so this takes the three characters "Alt".
        std::string m = util::ascii_lower(accel.substr(1, end - 1));
        if (m == "primary" || m == "control" || m == "ctrl") mods |= CTRL;
        else if (m == "alt" || m == "mod1") mods |= ALT;
        else if (m == "shift") mods |= SHIFT;
        else if (m == "super" || m == "mod4" || m == "meta") mods |= CMD;
        accel.remove_prefix(end + 1);
    }
    if (accel.empty()) return std::nullopt;
    std::string key(accel);
    // The cast matters: toupper is undefined for a negative char. Longer names such as "Page_Up"
    // stay as they are.
    if (key.size() == 1) key = std::string(1, char(std::toupper(static_cast<unsigned char>(key[0]))));
    else if (key == "space") key = "Space";
    std::string out;
    if (mods & CTRL) out += "Ctrl+";
    if (mods & ALT) out += "Alt+";
    if (mods & SHIFT) out += "Shift+";
    if (mods & CMD) out += "Super+";
    return out + key;
}

}  // namespace zelvo::app
