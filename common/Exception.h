#pragma once
// Base of the library's own exception types.

#include <system_error>

namespace qz {

// The std::system_error part is virtual and built by the most-derived type, so
// every type derived from this one shares a single code, category and text, and a
// handler for std::system_error catches them all.
struct Exception : virtual std::system_error {
    virtual ~Exception() = default;

protected:
    // Never thrown by itself. A virtual base is initialised by the most-derived
    // class only; this initialiser exists because std::system_error has no default.
    Exception() : std::system_error(std::error_code()) {}
};

}  // namespace qz
