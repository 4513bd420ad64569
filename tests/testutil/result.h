// Checks on util::Result in tests: success with the error's text shown when it failed, and the
// error's text ("" on success) for comparing with an expected message.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "util/error.h"

namespace zelvo::test {

template <class T>
::testing::AssertionResult ok(const util::Result<T>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << r.error().message;
}

template <class T>
std::string error_of(const util::Result<T>& r) {
    return r ? std::string() : r.error().message;
}

}  // namespace zelvo::test
