// What both faces (the desktop window and the browser face) need from the core: one dispatcher
// for commands, the "thumb" handler, and the shape of their answers.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_strict.h"

namespace zelvo::platform {

// A command's answer: a JSON result, or an error text for the page.
struct Reply {
    bool ok = true;
    nlohmann::ordered_json value;  // the result when ok (records keep their key order)
    std::string error;     // the text when !ok
    std::string text;      // or the result already written as JSON text (large results)

    static Reply result(nlohmann::ordered_json v) { return {true, std::move(v), {}, {}}; }
    static Reply result_text(std::string json) { return {true, nullptr, {}, std::move(json)}; }
    static Reply fail(std::string text) { return {false, nullptr, std::move(text), {}}; }
    // The result as compact JSON text.
    std::string json_text() const { return text.empty() ? util::dump_json(value) : text; }
};

// Runs one command on the calling thread and answers it. cancel, when given, is set once the face
// no longer wants the answer (a search then stops early and answers an error).
using Dispatch =
    std::function<Reply(const std::string& name, const nlohmann::json& args, const std::atomic<bool>* cancel)>;

// Commands that touch files (a file's facts, opening it, its text, a new place, the file
// manager's folders): a face runs each beside the other commands, so that a slow disk or a silent
// share never holds the rest of the page.
inline bool runs_beside(std::string_view command) {
    for (std::string_view c : {"file_info", "open_path", "reveal_path", "quicklook", "read_text", "add_root",
                               "finder_selection", "add_server"})
        if (command == c) return true;
    return false;
}

// An HTTP-like answer for the "thumb" scheme and the browser face's thumbnail route.
struct Response {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// path_and_query is the part of a thumb URL after the host ("/%2Fhome%2Fa.jpg?s=360&m=0").
// done() is called exactly once, from any thread.
using ThumbFn = std::function<void(std::string path_and_query, std::function<void(Response)> done)>;

}  // namespace zelvo::platform
