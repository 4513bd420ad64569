// The command line's one option parser (getopt_long underneath): `--opt value`, `--opt=value`,
// `-o value`, `-ovalue`, bundled short flags, `--` ending the options, and `--help`/`-h` for
// every table. Errors and help are printed here; callers only read the parsed result.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"

namespace zelvo::app {

struct OptSpec {
    const char* name;       // long name without the dashes
    char short_name = 0;    // 0: long form only
    bool value = false;     // takes a value
};

struct Parsed {
    std::vector<std::pair<std::string, std::string>> opts;  // long name → value ("" for flags), in order
    Args words;                                              // the other words, in order

    bool has(const std::string& name) const;
    // The last value given for name, if any.
    std::optional<std::string> last(const std::string& name) const;
};

// Parses args against table. On --help prints usage to standard output and sets *status to 0;
// on a bad word prints "zelvo: REASON" and the hint on standard error and sets *status to 2.
// Either way nothing is returned. `what` names the subcommand in messages ("search").
std::optional<Parsed> parse_args(const std::string& what, const std::vector<OptSpec>& table, const char* usage,
                                 const Args& args, int* status);

// A whole decimal number from min to max (no sign for min >= 0, no spaces, no trailing letters).
bool parse_whole(const std::string& s, int64_t min, int64_t max, int64_t* out);

}  // namespace zelvo::app
