// ZELVO_SANITIZED: defined in builds with AddressSanitizer or ThreadSanitizer, which count reads
// past a buffer's end that the plain build makes on purpose (within one page). GCC says so by
// macros, clang by __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELVO_SANITIZED 1
#endif
#endif
