/*
 * Turns a subcommand's words into options and plain words, by building getopt_long's tables from
 * the caller's option list and running it over a copy of the words. Options are stored under their
 * long names whichever form was typed, so lookups need one name only. Help and errors end the
 * parse early with a status and no result. The state of getopt is global to the process, so two
 * parses must not run at the same time.
 */
#include "app/args.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zelvo::app {

bool Parsed::has(const std::string& name) const {
    for (const auto& [k, v] : opts)
        if (k == name) return true;
    return false;
}

// Later values win: after "--x 1 --x 2" the answer is "2". A flag that was given yields an empty
// string, not nullopt.
std::optional<std::string> Parsed::last(const std::string& name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : opts)
        if (k == name) out = v;
    return out;
}

bool parse_whole(const std::string& s, int64_t min, int64_t max, int64_t* out) {
    if (s.empty() || s[0] == '+' || (s[0] == '-' && min >= 0)) return false;
    // strtoll would skip leading spaces, so other characters are refused beforehand. A misplaced
    // minus passes here and is caught below: for "1-2" the conversion stops at the minus and *end
    // is not zero.
    if (s.find_first_not_of("-0123456789") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || end == s.c_str() || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

std::optional<Parsed> parse_args(const std::string& what, const std::vector<OptSpec>& table, const char* usage,
                                 const Args& args, int* status) {
    // getopt_long's tables: a long option returns 256 + its index in table, a short one its letter.
    std::vector<struct option> longs;
    std::string shorts = ":h";  // ':' first: a missing value is told apart from an unknown option
    // Codes from 256 up cannot collide with an option letter: the third table entry returns 258,
    // and 258 - 256 gives index 2 back.
    for (size_t i = 0; i < table.size(); ++i) {
        longs.push_back({table[i].name, table[i].value ? required_argument : no_argument, nullptr, int(256 + i)});
        if (table[i].short_name) {
            shorts.push_back(table[i].short_name);
            if (table[i].value) shorts.push_back(':');
        }
    }
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({nullptr, 0, nullptr, 0});

    std::string argv0 = "zelvo " + what;
    // getopt_long wants mutable pointers and may reorder them; the copy leaves args untouched.
    std::vector<std::string> copy(args.begin(), args.end());
    std::vector<char*> argv{argv0.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(argv.size()) - 1;

    auto fail = [&](const std::string& why) {
        *status = usage_error(what.empty() ? why : what + ": " + why);
        return std::nullopt;
    };
    auto name_of_short = [&](int c) -> std::string {
        for (const auto& o : table)
            if (o.short_name == c) return std::string("--") + o.name;
        return std::string("-") + char(c);
    };

    Parsed out;
    optind = 0;  // glibc: a full re-initialisation
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        if (c == 'h') {
            std::fputs(usage, stdout);
            *status = 0;
            return std::nullopt;
        }
        // optopt: the short letter, or a long option's index + 256, or 0 for an unknown long one.
        auto word_of = [&](int o) {
            if (o >= 256 && size_t(o - 256) < table.size()) return std::string("--") + table[size_t(o - 256)].name;
            if (o > 0 && o < 256) return name_of_short(o);
            // The word just consumed, cut at "=": "--foo=3" is reported as "--foo".
            std::string w = argv[optind - 1];
            return w.substr(0, w.find('='));
        };
        if (c == '?') {
            if (optopt >= 256) return fail(word_of(optopt) + " takes no value");
            if (optopt) return fail("unknown option '-" + std::string(1, char(optopt)) + "'");
            return fail("unknown option '" + word_of(0) + "'");
        }
        if (c == ':') return fail(word_of(optopt) + " needs a value");
        size_t i = c >= 256 ? size_t(c - 256) : table.size();
        for (size_t k = 0; c < 256 && k < table.size(); ++k)
            if (table[k].short_name == c) i = k;
        if (i >= table.size()) return fail("unknown option");
        out.opts.emplace_back(table[i].name, optarg ? std::string(optarg) : std::string());
    }
    // GNU getopt moves plain words behind the options while it scans, so they start at optind now.
    for (int i = optind; i < argc; ++i) out.words.emplace_back(argv[i]);
    return out;
}

}  // namespace zelvo::app
