// The support library's glue to the plug-in framework: parameter lookup and progress.
#pragma once

#include <functional>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "JSObject.h"
#include "common/Check.h"
#include "variant.h"

namespace qz {

// The operation goes on while it returns true.
using ProgressCallback = std::function<bool(int)>;

namespace detail {
// Narrow text written into a wide message one character at a time.
std::wstring Widen(const std::string& text);
[[noreturn]] void ThrowParameterNotFound(const char* name);
[[noreturn]] void ThrowParameterNotConvertible(const char* name, const FB::bad_variant_cast& e);
}  // namespace detail

// Whether a key of the page's parameters names the parameter: letter case aside.
inline bool IsParameterName(const std::string& key, const char* name) {
    return boost::algorithm::iequals(key, name, std::locale());
}

// Finds Name in the map without regard to letter case (the first match in key order) and
// converts its value to T. A missing key gives the default when optional, else throws the
// not-found text; a value that does not convert throws the not-convertible text. Both are
// thrown as std::wstring.
template <class T>
T GetParameter(const FB::VariantMap& params, const char* Name, bool optional = false,
               const T& defaultValue = T()) {
    if (!CHECK(Name)) detail::ThrowParameterNotFound("");
    for (const auto& entry : params) {
        if (!IsParameterName(entry.first, Name)) continue;
        try {
            return entry.second.convert_cast<T>();
        } catch (const FB::bad_variant_cast& e) {
            detail::ThrowParameterNotConvertible(Name, e);
        }
    }
    if (optional) return defaultValue;
    detail::ThrowParameterNotFound(Name);
}

// Sends the percentage to the page's "progress" member, when the callback object has one,
// and waits until it has run. Failures are logged only; always true.
bool InvokeProgress(const FB::JSObjectPtr& callback, int percentage);

// The progress function of a long operation: it refers to the member's own copy of the
// callback object, which outlives the operation.
inline ProgressCallback MakeProgressCallback(const FB::JSObjectPtr& callback) {
    return [&callback](int percentage) { return InvokeProgress(callback, percentage); };
}

}  // namespace qz
