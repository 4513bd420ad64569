// The macOS Quick Action bundle's two property lists, written as plain text.
#include <string>
#include <string_view>

#include "app/actions/finder.h"

namespace zelvo::app {

namespace {

// An XML property-list writer: one tab per nesting level, keys in the order written.
struct Plist {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // Nesting level, and so the tab count for the next line. The opening calls raise it after
    // writing their tag and the end calls lower it before writing theirs, so both tags of a pair
    // line up. Each end call needs an earlier opening call: line() casts this to size_t, so it
    // must not drop below zero.
    int depth = 0;

    // Writes s as it stands, because it also carries the tags; text from a caller has to go
    // through esc() first, as key() and str() do.
    void line(std::string_view s) {
        out.append(static_cast<size_t>(depth), '\t');
        out += s;
        out += '\n';
    }
    // Builds a new string one character at a time, so the ampersands it inserts are not escaped
    // again: "a<b&c" becomes "a&lt;b&amp;c". Quotes may stay, since the text lands between tags
    // and not in an attribute, and UTF-8 bytes pass through unchanged.
    static std::string esc(std::string_view s) {
        std::string r;
        for (char c : s) {
            if (c == '&') r += "&amp;";
            else if (c == '<') r += "&lt;";
            else if (c == '>') r += "&gt;";
            else r += c;
        }
        return r;
    }
    // Inside a dict each key must be followed by exactly one value, a scalar or a container.
    // Nothing here checks that; returning the writer lets the pair be chained.
    Plist& key(std::string_view k) { line("<key>" + esc(k) + "</key>"); return *this; }
    Plist& str(std::string_view v) { line("<string>" + esc(v) + "</string>"); return *this; }
    Plist& integer(long v) { line("<integer>" + std::to_string(v) + "</integer>"); return *this; }
    Plist& boolean(bool v) { line(v ? "<true/>" : "<false/>"); return *this; }
    Plist& dict() { line("<dict>"); ++depth; return *this; }
    Plist& end_dict() { --depth; line("</dict>"); return *this; }
    Plist& empty_dict() { line("<dict/>"); return *this; }
    Plist& array() { line("<array>"); ++depth; return *this; }
    Plist& end_array() { --depth; line("</array>"); return *this; }
    Plist& ks(std::string_view k, std::string_view v) { return key(k).str(v); }
    Plist& string_array(std::string_view k, std::initializer_list<std::string_view> items) {
        key(k).array();
        for (auto i : items) str(i);
        return end_array();
    }
    // Appends the closing tag to out itself, so call it once, after all containers are closed.
    std::string finish() {
        out += "</plist>\n";
        return out;
    }
};

// Serves both as the title written into the template and as the text searched for when the chosen
// name is put in.
constexpr std::string_view kGermanName = "Mit Zelvo suchen";

}  // namespace

// Builds the list with the German title, then swaps in name over the finished text. The search
// resumes behind each inserted name, so a name that contains the German title itself cannot make
// the loop run forever.
std::string quick_action_info_plist(const std::string& name) {
    Plist p;
    p.dict().key("NSServices").array().dict();
    p.ks("NSBackgroundColorName", "background");
    p.ks("NSIconName", "NSTouchBarSearchTemplate");
    p.key("NSMenuItem").dict().ks("default", kGermanName).end_dict();
    p.ks("NSMessage", "runWorkflowAsService");
    p.key("NSRequiredContext").dict().ks("NSApplicationIdentifier", "com.apple.finder").end_dict();
    p.string_array("NSSendFileTypes", {"public.item"});
    // Closes, from the inside out, the service's dict, the NSServices array and the root dict.
    p.end_dict().end_array().end_dict();
    std::string text = p.finish();
    // The template carries the German title; every occurrence becomes the chosen name.
    for (size_t at = text.find(kGermanName); at != std::string::npos; at = text.find(kGermanName, at + name.size()))
        text.replace(at, kGermanName.size(), name);
    return text;
}

// Takes no arguments and gives the same text on each call: a root dict with one entry under
// "actions", an empty "connectors" and the workflow's metadata. The inner braces only group lines;
// the nesting comes from the dict and array calls alone.
std::string quick_action_document_wflow() {
    const std::string finder_app = "/System/Library/CoreServices/Finder.app";
    Plist p;
    p.dict();
    p.ks("AMApplicationBuild", "521.1");
    p.ks("AMApplicationVersion", "2.10");
    p.ks("AMDocumentVersion", "2");
    // Two dicts open here: the array's element and, under its "action" key, the action itself.
    // They are closed separately further down, because the element has one more key after the
    // action.
    p.key("actions").array().dict();
    p.key("action").dict();
    {
        p.key("AMAccepts").dict();
        p.ks("Container", "List");
        p.key("Optional").boolean(true);
        p.string_array("Types", {"com.apple.cocoa.string"});
        p.end_dict();
        p.ks("AMActionVersion", "2.0.3");
        p.string_array("AMApplication", {"Automator"});
        p.key("AMParameterProperties").dict();
        for (auto k : {"COMMAND_STRING", "CheckedForUserDefaultShell", "inputMethod", "shell", "source"})
            p.key(k).empty_dict();
        p.end_dict();
        p.key("AMProvides").dict();
        p.ks("Container", "List");
        p.string_array("Types", {"com.apple.cocoa.string"});
        p.end_dict();
        p.ks("ActionBundlePath", "/System/Library/Automator/Run Shell Script.action");
        p.ks("ActionName", "Shell-Skript ausführen");
        p.key("ActionParameters").dict();
        // The quoted "$@" hands each selected item to open as one argument, so a path with spaces
        // stays whole. The command therefore needs its items as arguments and not on standard
        // input.
        p.ks("COMMAND_STRING", "open -b net.kavrel.zelvo \"$@\"");
        p.key("CheckedForUserDefaultShell").boolean(true);
        p.key("inputMethod").integer(1);
        p.ks("shell", "/bin/bash");
        p.ks("source", "");
        p.end_dict();
        p.ks("BundleIdentifier", "com.apple.RunShellScript");
        p.ks("CFBundleVersion", "2.0.3");
        p.key("CanShowSelectedItemsWhenRun").boolean(false);
        p.key("CanShowWhenRun").boolean(true);
        p.string_array("Category", {"AMCategoryUtilities"});
        p.ks("Class Name", "RunShellScriptAction");
        p.ks("InputUUID", "6E2D1C6B-6C1D-4E8B-9A3B-1F7C2D9E4A01");
        p.string_array("Keywords", {"Shell", "Skript"});
        p.ks("OutputUUID", "6E2D1C6B-6C1D-4E8B-9A3B-1F7C2D9E4A02");
        p.ks("UUID", "6E2D1C6B-6C1D-4E8B-9A3B-1F7C2D9E4A03");
        p.string_array("UnlocalizedApplications", {"Automator"});
        p.key("arguments").dict();
        struct Arg { const char* name; int kind; };  // kind: 0 integer 0, 1 false, 2 empty string
        // The position in this array becomes both the key and the uuid: "inputMethod" gets "0" and
        // "shell" gets "4". The kind 3 of "shell" has no case of its own and reaches the default
        // branch, which writes "/bin/sh".
        const Arg args[] = {{"inputMethod", 0}, {"CheckedForUserDefaultShell", 1}, {"source", 2},
                            {"COMMAND_STRING", 2}, {"shell", 3}};
        // The bound must equal the number of entries in args; change both together.
        for (int i = 0; i < 5; ++i) {
            p.key(std::to_string(i)).dict();
            p.key("default value");
            switch (args[i].kind) {
                case 0: p.integer(0); break;
                case 1: p.boolean(false); break;
                case 2: p.str(""); break;
                default: p.str("/bin/sh"); break;
            }
            p.ks("name", args[i].name);
            p.ks("required", "0");
            p.ks("type", "0");
            p.ks("uuid", std::to_string(i));
            p.end_dict();
        }
        p.end_dict();
        p.key("isViewVisible").integer(1);
        p.ks("location", "309.500000:253.000000");
        p.ks("nibPath", "/System/Library/Automator/Run Shell Script.action/Contents/Resources/Base.lproj/main.nib");
    }
    // Ends the inner action dict, so the isViewVisible that follows belongs to the array's
    // element, not to the action.
    p.end_dict();
    p.key("isViewVisible").integer(1);
    p.end_dict().end_array();
    p.key("connectors").empty_dict();
    p.key("workflowMetaData").dict();
    p.ks("applicationBundleID", "com.apple.finder");
    p.key("applicationBundleIDsByPath").dict().ks(finder_app, "com.apple.finder").end_dict();
    p.ks("applicationPath", finder_app);
    p.string_array("applicationPaths", {finder_app});
    p.ks("inputTypeIdentifier", "com.apple.Automator.fileSystemObject");
    p.ks("outputTypeIdentifier", "com.apple.Automator.nothing");
    p.key("presentationMode").integer(15);
    p.key("processesInput").boolean(false);
    p.ks("serviceApplicationBundleID", "com.apple.finder");
    p.ks("serviceApplicationPath", finder_app);
    p.ks("serviceInputTypeIdentifier", "com.apple.Automator.fileSystemObject");
    p.ks("serviceOutputTypeIdentifier", "com.apple.Automator.nothing");
    p.key("serviceProcessesInput").boolean(false);
    p.ks("systemImageName", "NSTouchBarSearchTemplate");
    p.key("useAutomaticInputType").boolean(false);
    p.ks("workflowTypeIdentifier", "com.apple.Automator.servicesMenu");
    p.end_dict();
    // Closes the root dict after the metadata; depth is back at 0, level with the closing plist
    // tag.
    p.end_dict();
    return p.finish();
}

}  // namespace zelvo::app
