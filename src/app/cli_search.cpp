// `zelvo search [OPTIONS] QUERY...`: the window's search over the saved cache files of the
// enabled places (loaded as at start-up, no rescan). Plain output is one path a line (or NUL
// ended), best first; --json prints the search command's answer, --count only the total. Exit 0
// with hits, 1 without, 2 on a bad option. Nothing is written but standard output and error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/cli.h"
#include "util/lang.h"
#include "search/search.h"
#include "store/store.h"
#include "util/json_strict.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zelvo::app {

namespace {

constexpr const char* kUsage =
    "Usage: zelvo search [OPTIONS] QUERY...\n"
    "Search the saved indexes of the enabled places; best first, one path a line.\n"
    "\n"
    "  -0, --null           end each path with a NUL instead of a newline\n"
    "  -c, --count          print only the number of matches\n"
    "  -l, --limit N        list at most N paths (default 400)\n"
    "  -a, --ignore-accents cafe finds café, muller finds Müller (and the other way round)\n"
    "      --json           print the search answer as JSON\n"
    "      --sort ORDER     relevance, newest, oldest, name or largest\n"
    "      --kind K         only this kind (0-9 or other, folder, image, design, pdf, document,\n"
    "                       video, audio, archive, font); may be repeated\n"
    "      --from SECONDS   modified at or after (seconds since 1970)\n"
    "      --to SECONDS     modified before\n"
    "      --scope DIR      only below DIR; may be repeated\n"
    "      --hide PLACE     count the matches under PLACE but do not list them; may be repeated\n"
    "  -v, --verbose        print the summary line even when standard error is not a terminal\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 something matched, 1 nothing matched, 2 a bad option.\n";

const std::vector<OptSpec> kOptions = {
    {"null", '0', false}, {"count", 'c', false}, {"limit", 'l', true}, {"json", 0, false},
    {"sort", 0, true},    {"kind", 0, true},     {"from", 0, true},    {"to", 0, true},
    {"scope", 0, true},   {"hide", 0, true},     {"verbose", 'v', false}, {"ignore-accents", 'a', false},
};

constexpr const char* kKindNames[] = {"other", "folder", "image", "design", "pdf",
                                      "document", "video", "audio", "archive", "font"};

std::string absolute_dir(const std::string& d) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(d, ec);
    if (ec) return d;
    return std::string(util::trim_trailing_slashes(p.lexically_normal().string()));
}

// Control characters (C0, DEL, C1) and the bidirectional controls that reorder what follows
// (U+202A–U+202E, U+2066–U+2069): a terminal would act on them or show a false name.
bool is_unsafe(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Decodes one UTF-8 sequence at s[i]; 0xFFFFFFFF and length 1 for a byte that starts none.
char32_t next_char(std::string_view s, size_t i, size_t* len) {
    unsigned char b = (unsigned char)s[i];
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + size_t(n) > s.size() || !util::is_valid_utf8(s.substr(i, size_t(n)))) {
        *len = 1;
        return 0xFFFFFFFF;
    }
    *len = size_t(n);
    if (n == 1) return b;
    char32_t c = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | ((unsigned char)s[i + size_t(k)] & 0x3F);
    return c;
}

// For a terminal: a path holding control or bidi characters or bytes that are no UTF-8, written
// as the shell would read it back ('…' with $'\n', $'\u202e', $'\xff' for the odd ones), as ls
// does; any other path unchanged.
std::string quote_for_terminal(std::string_view path) {
    bool needed = false;
    for (size_t i = 0, n = 0; i < path.size() && !needed; i += n) {
        char32_t c = next_char(path, i, &n);
        needed = c == 0xFFFFFFFF || is_unsafe(c);
    }
    if (!needed) return std::string(path);
    std::string out;
    bool in_quotes = false;
    auto open = [&](bool q) {
        if (q != in_quotes) out.push_back('\'');
        in_quotes = q;
    };
    for (size_t i = 0, n = 0; i < path.size(); i += n) {
        char32_t c = next_char(path, i, &n);
        char buf[16];
        if (c == 0xFFFFFFFF || is_unsafe(c)) {
            open(false);
            if (c == '\n') std::snprintf(buf, sizeof buf, "$'\\n'");
            else if (c == '\t') std::snprintf(buf, sizeof buf, "$'\\t'");
            else if (c == 0xFFFFFFFF || c < 0x80) std::snprintf(buf, sizeof buf, "$'\\x%02x'", (unsigned char)path[i]);
            else std::snprintf(buf, sizeof buf, "$'\\u%04x'", unsigned(c));
            out += buf;
        } else if (c == '\'') {
            open(false);
            out += "\\'";
        } else {
            open(true);
            out.append(path.substr(i, n));
        }
    }
    open(false);
    return out;
}

}  // namespace

int cli_search(const Args& args) {
    int status = 0;
    auto p = parse_args("search", kOptions, kUsage, args, &status);
    if (!p) return status;

    search::SearchRequest req;
    bool json = false, count = false, null = false, verbose = false, sort_given = false;
    for (const auto& [name, value] : p->opts) {
        if (name == "json") json = true;
        else if (name == "count") count = true;
        else if (name == "null") null = true;
        else if (name == "verbose") verbose = true;
        else if (name == "ignore-accents") req.ignore_accents = true;
        else if (name == "sort") {
            const search::Sort all[] = {search::Sort::relevance, search::Sort::newest, search::Sort::oldest,
                                        search::Sort::name, search::Sort::largest};
            bool ok = false;
            for (auto s : all)
                if (value == search::sort_name(s)) req.sort = s, ok = true;
            if (!ok) return usage_error("search: unknown sort '" + value + "' (relevance, newest, oldest, name, largest)");
            sort_given = true;
        } else if (name == "limit") {
            int64_t n = 0;
            if (!parse_whole(value, 0, INT64_MAX, &n)) return usage_error("search: --limit needs a whole number, not '" + value + "'");
            req.limit = uint64_t(n);
        } else if (name == "kind") {
            int64_t k = -1;
            bool ok = parse_whole(value, 0, 255, &k);
            for (int n = 0; n < 10 && !ok; ++n)
                if (value == kKindNames[n]) k = n, ok = true;
            if (!ok)
                return usage_error("search: unknown kind '" + value +
                                   "' (0-255 or other, folder, image, design, pdf, document, video, audio, archive, font)");
            req.kinds.push_back(uint8_t(k));
        } else if (name == "from" || name == "to") {
            int64_t t = 0;
            if (!parse_whole(value, INT64_MIN, INT64_MAX, &t))
                return usage_error(std::string("search: --").append(name).append(" needs seconds since 1970, not '")
                                       .append(value)
                                       .append("'"));
            (name == "from" ? req.from : req.to) = t;
        } else if (name == "scope") {
            if (value.empty()) return usage_error("search: --scope needs a folder");
            req.scopes.push_back(absolute_dir(value));
        } else if (name == "hide") {
            if (value.empty()) return usage_error("search: --hide needs a place");
            req.hidden_roots.push_back(value);
        }
    }
    if (json && (count || null)) return usage_error("search: --json goes with neither --count nor --null");
    std::string query;
    for (const auto& w : p->words) {
        if (!query.empty()) query.push_back(' ');
        query += w;
    }
    req.query = query;
    // The blank browse lists the newest files first, as the window does.
    if (!sort_given && query.find_first_not_of(" \t") == std::string::npos) req.sort = search::Sort::newest;
    if (count && !json) req.limit = 0;  // the total is counted either way

    std::string note;
    store::Config cfg = store::load_readonly(&note);
    bool err_tty = isatty(STDERR_FILENO);
    if (!note.empty()) std::fprintf(stderr, "zelvo: %s\n", note.c_str());

    search::SearchResponse resp;
    std::shared_ptr<store::Store> store;  // only for scopes; kept alive until the process ends
    if (req.scopes.empty()) {
        resp = search::search_cache_files(cfg, req);
    } else {
        store = store::Store::create_with(cfg);
        store->load_caches();
        resp = search::search(*store, req);
    }
    // Folders outside every place are indexed on demand; wait for them, then answer.
    while (resp.scope_scanning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!store->scope_slots.any_scanning()) resp = search::search(*store, req);
    }

    std::string out;
    if (json) {
        out = search::to_json_text(resp);
        out.push_back('\n');
    } else if (count) {
        out = std::to_string(resp.total) + "\n";
    } else {
        bool quote = !null && isatty(STDOUT_FILENO);
        for (const auto& h : resp.hits) {
            out += quote ? quote_for_terminal(h.path) : h.path;
            out.push_back(null ? '\0' : '\n');
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!json && !count && (err_tty || verbose)) {
        bool en = lang::EN.load();
        if (resp.total > resp.hits.size())
            std::fprintf(stderr, en ? "%llu matches, the best %zu shown · %.1f ms\n" : "%llu Treffer, die besten %zu angezeigt · Suchdauer %.1f ms\n",
                         (unsigned long long)resp.total, resp.hits.size(), resp.took_ms);
        else
            std::fprintf(stderr, en ? "%llu matches · %.1f ms\n" : "%llu Treffer · Suchdauer %.1f ms\n",
                         (unsigned long long)resp.total, resp.took_ms);
    }
    if (std::fflush(stdout) != 0 && errno != EPIPE) {
        std::perror("zelvo: standard output");
        return 2;
    }
    return resp.total > 0 ? 0 : 1;
}

}  // namespace zelvo::app
