// One way to fail: an operation that can fail returns Result<T> (the value, or an Error with the
// text a user or the log reads). Result<> is for operations that only succeed or fail.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace zelvo::util {

struct Error {
    std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return util::fail("why");` from a function returning any Result.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

}  // namespace zelvo::util
