/*
 * Prints diagnostics to standard error if the variable exists at the first check, even when empty;
 * trace_exception rethrows the current exception to read its text.
 */
#include "util/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zelvo::util {

bool tracing() {
    static const bool on = std::getenv("ZELVO_TRACE") != nullptr;
    return on;
}

void trace(const char* fmt, ...) {
    if (!tracing()) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text past 1023 bytes is cut off.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // One write per line, so lines of different threads do not interleave.
    std::fprintf(stderr, "[zelvo] trace %s\n", line);
}

void trace_exception(const char* what) {
    if (!tracing()) return;
    try {
        // With no exception being handled, this would call std::terminate.
        throw;
    } catch (const std::exception& e) {
        trace("%s: %s", what, e.what());
    } catch (...) {
        trace("%s: an exception of unknown type", what);
    }
}

}  // namespace zelvo::util
