// ZELVO_TRACE: one standard-error line per traced step, "[zelvo] trace ...". Background work
// whose failures the user never sees (a thumbnail that could not be made, an event a closed face
// could not take) leaves its reason here.
#pragma once

namespace zelvo::util {

// Whether ZELVO_TRACE is set (read once).
bool tracing();
// printf-style; writes "[zelvo] trace " + the text + "\n" when tracing.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Inside a catch block: traces "what: " + the caught exception's text.
void trace_exception(const char* what);

}  // namespace zelvo::util
