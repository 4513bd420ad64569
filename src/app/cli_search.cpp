// `zelvo search [OPTIONS] QUERY...`: the window's search over the saved cache files of the
// enabled places (loaded as at start-up, no rescan). Plain output is one path a line, best
// first, with a summary line on standard error; --json prints the search command's answer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/cli.h"
#include "search/search.h"
#include "store/store.h"
#include "util/json_strict.h"

namespace zelvo::app {

namespace {

constexpr const char* kKindNames[] = {"other", "folder", "image", "design", "pdf",
                                      "document", "video", "audio", "archive", "font"};

// A whole-string unsigned or signed decimal number.
bool parse_u64(const std::string& s, uint64_t& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}
bool parse_i64(const std::string& s, int64_t& out) {
    if (s.empty() || s[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}

std::string absolute_dir(const std::string& d) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(d, ec);
    if (ec) return d;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

int cli_search(const Args& args) {
    search::SearchRequest req;
    bool json = false, sort_given = false;
    std::string query;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            if (!query.empty()) query.push_back(' ');
            query += a;
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        auto take = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        if (a == "--json") {
            if (has_value) return usage_error("--json takes no value");
            json = true;
        } else if (a == "-a" || a == "--ignore-accents") {
            if (has_value) return usage_error("--ignore-accents takes no value");
            req.ignore_accents = true;
        } else if (a == "--sort") {
            if (!take()) return usage_error("--sort needs a value");
            const search::Sort all[] = {search::Sort::relevance, search::Sort::newest, search::Sort::oldest,
                                        search::Sort::name, search::Sort::largest};
            bool ok = false;
            for (auto s : all)
                if (value == search::sort_name(s)) req.sort = s, ok = true;
            if (!ok) return usage_error("unknown sort '" + value + "' (relevance, newest, oldest, name, largest)");
            sort_given = true;
        } else if (a == "--limit") {
            uint64_t n = 0;
            if (!take() || !parse_u64(value, n)) return usage_error("--limit needs a whole number");
            req.limit = n;
        } else if (a == "--kind") {
            if (!take()) return usage_error("--kind needs a kind id or name");
            uint64_t k = 0;
            bool ok = parse_u64(value, k) && k <= 255;
            for (int n = 0; n < 10 && !ok; ++n)
                if (value == kKindNames[n]) k = uint64_t(n), ok = true;
            if (!ok) return usage_error("unknown kind '" + value + "' (0-255 or other, folder, image, design, pdf, document, video, audio, archive, font)");
            req.kinds.push_back(uint8_t(k));
        } else if (a == "--from" || a == "--to") {
            int64_t t = 0;
            if (!take() || !parse_i64(value, t)) return usage_error(a + " needs seconds since 1970");
            (a == "--from" ? req.from : req.to) = t;
        } else if (a == "--scope") {
            if (!take() || value.empty()) return usage_error("--scope needs a folder");
            req.scopes.push_back(absolute_dir(value));
        } else if (a == "--hide") {
            if (!take() || value.empty()) return usage_error("--hide needs a place");
            req.hidden_roots.push_back(value);
        } else {
            return usage_error("unknown option '" + a + "'");
        }
    }
    req.query = query;
    // The blank browse lists the newest files first, as the window does.
    if (!sort_given && query.find_first_not_of(" \t") == std::string::npos) req.sort = search::Sort::newest;

    search::SearchResponse resp;
    std::shared_ptr<store::Store> store;  // only for scopes; kept alive until the process ends
    if (req.scopes.empty()) {
        resp = search::search_cache_files(store::load_or_create(), req);
    } else {
        store = store::Store::create();
        store->load_caches();
        resp = search::search(*store, req);
    }
    // Folders outside every place are indexed on demand; wait for them, then answer.
    while (resp.scope_scanning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool busy = false;
        {
            std::lock_guard lk(store->scope_mu);
            for (const auto& s : store->scope_slots) busy |= s->get_state().scanning;
        }
        if (!busy) resp = search::search(*store, req);
    }

    if (json) {
        std::string out = util::dump_json(search::to_json(resp));
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
        std::string out;
        for (const auto& h : resp.hits) {
            out += h.path;
            out.push_back('\n');
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        if (resp.total > resp.hits.size())
            std::fprintf(stderr, "%llu Treffer, die besten %zu angezeigt · Suchdauer %.1f ms\n",
                         (unsigned long long)resp.total, resp.hits.size(), resp.took_ms);
        else
            std::fprintf(stderr, "%llu Treffer · Suchdauer %.1f ms\n", (unsigned long long)resp.total, resp.took_ms);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace zelvo::app
