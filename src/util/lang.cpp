/*
 * Keeps the process-wide language flag.
 */
#include "util/lang.h"

namespace zelvo::lang {

std::atomic<bool> EN{false};

// Relaxed order suffices: the flag publishes no other data.
void set_language(std::string_view code) { EN.store(code == "en", std::memory_order_relaxed); }

}  // namespace zelvo::lang
