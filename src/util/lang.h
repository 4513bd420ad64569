// The core's message language: German by default, English after `set_language` with "en".
#pragma once
#include <atomic>
#include <string_view>

namespace zelvo::lang {

// Written only by set_language; read without locking by the few texts that exist in two languages.
extern std::atomic<bool> EN;

// EN becomes true exactly when code is "en" (case-sensitive); anything else means German.
void set_language(std::string_view code);

}  // namespace zelvo::lang
