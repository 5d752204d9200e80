#pragma once
// Check macros: every platform call and every precondition stands in one. A check
// evaluates its expression once, writes one record saying where it stands, what was
// checked and what came out, and returns the value; the throwing forms turn a failure
// into an exception.
//
//   [file:line] qz::Dll::GetPath: LE_CHECK_THROW( expression ) = tail
//
// The expression text is taken after macro expansion, so constants show their values.
// It keeps the blanks of the source, which clang-format would rewrite (and wrap): that is why
// the checks stand between "clang-format off" and "clang-format on" comments.
// Success records (debug severity) are built only when the logger keeps them.

#include <windows.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/Convert.h"
#include "common/Log.h"

namespace qz {

// Where a check stands and what it checks; made by QZ_CHECK_SITE.
struct CheckSite {
    const char* file;
    int line;
    const char* function;  // __PRETTY_FUNCTION__
    const char* expression;
};

// The qualified function name out of __PRETTY_FUNCTION__, without return type,
// parameter list and template bindings: "qz::Dll::GetPath", "qz::Box<T>::Put",
// "qz::X::operator<", "qz::Dll::Load::<lambda>".
std::string QualifiedFunctionName(const char* prettyFunction);

// "[" file ":" line "] " qualified function name ": "
std::string PositionPrefix(const char* file, int line, const char* prettyFunction);

// Streams the start of a check record: position prefix, macro name, "( ", expression.
struct CheckHead {
    const CheckSite& site;
    const char* macro;
};
std::ostream& operator<<(std::ostream& out, const CheckHead& head);

namespace detail {

// How a checked value is tested and written, by kind. Any other type tests as bool
// and writes itself.
template <class T, class = void>
struct CheckedValue {
    static bool Passes(const T& value) { return static_cast<bool>(value); }
    static void Write(std::ostream& out, const T& value) { out << value; }
    static constexpr const char* kFailureTail = " ) = 0";
};

template <>
struct CheckedValue<bool> {
    static bool Passes(bool value) { return value; }
    static void Write(std::ostream& out, bool value) { out << (value ? '1' : '0'); }
    static constexpr const char* kFailureTail = " ) = 0";
};

template <class T>
struct CheckedValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool Passes(T value) { return value != 0; }
    static void Write(std::ostream& out, T value) {
        if constexpr (std::is_signed_v<T>) {
            out << static_cast<long long>(value);
        } else {
            out << static_cast<unsigned long long>(value);
        }
    }
    static constexpr const char* kFailureTail = " ) = 0";
};

template <class T>
struct CheckedValue<T, std::enable_if_t<std::is_enum_v<T>>> {
    using Integer = CheckedValue<std::underlying_type_t<T>>;
    static bool Passes(T value) {
        return Integer::Passes(static_cast<std::underlying_type_t<T>>(value));
    }
    static void Write(std::ostream& out, T value) {
        Integer::Write(out, static_cast<std::underlying_type_t<T>>(value));
    }
    static constexpr const char* kFailureTail = " ) = 0";
};

template <class T>
struct CheckedValue<T*> {
    static bool Passes(T* value) { return value != nullptr; }
    static void Write(std::ostream& out, T* value) {
        if constexpr (std::is_function_v<T>) {
            out << ToHexCode(reinterpret_cast<const void*>(value));
        } else {
            out << ToHexCode(static_cast<const volatile void*>(value));
        }
    }
    static constexpr const char* kFailureTail = " ) = nullptr";
};

// Narrow text is quoted; its encoding is open, so it is made UTF-8 for the record.
void WriteText(std::ostream& out, const char* text);

template <>
struct CheckedValue<const char*> {
    static bool Passes(const char* value) { return value != nullptr; }
    static void Write(std::ostream& out, const char* value) { WriteText(out, value); }
    static constexpr const char* kFailureTail = " ) = nullptr";
};

template <>
struct CheckedValue<char*> : CheckedValue<const char*> {};

template <>
struct CheckedValue<std::string> {
    static bool Passes(const std::string& value) { return !value.empty(); }
    static void Write(std::ostream& out, const std::string& value) {
        WriteText(out, value.c_str());
    }
    static constexpr const char* kFailureTail = " ) is empty string";
};

template <class T>
struct Shown {
    const T& value;
};
template <class T>
std::ostream& operator<<(std::ostream& out, const Shown<T>& shown) {
    CheckedValue<T>::Write(out, shown.value);
    return out;
}

template <class T>
void LogSuccess(const CheckSite& site, const char* macro, const T& value) {
    QZ_LOG(LogLevel::debug) << CheckHead{site, macro} << " ) = " << Shown<T>{value} << '\n';
}

// Error record: head and tail.
void LogFailure(const CheckSite& site, const char* macro, const char* tail);

// Error record with the code's tail " ) = [0x...] "message"", then
// boost::system::system_error(code, Win32 category), what-argument message or empty.
[[noreturn]] void ThrowWin32(const CheckSite& site, const char* macro, uint32_t code,
                             bool messageAsWhat);

// Error record with the value's tail, then the exception.
[[noreturn]] void ThrowCode(const CheckSite& site, const char* tail, int code);
[[noreturn]] void ThrowMessage(const CheckSite& site, const char* tail, const std::string& message);
[[noreturn]] void ThrowCopy(const CheckSite& site, const char* tail,
                            const std::system_error& exception);

struct TraceHead {
    const CheckSite& site;
};
std::ostream& operator<<(std::ostream& out, const TraceHead& head);

}  // namespace detail

// CHECK: logs, never throws.
template <class T>
T Check(const CheckSite& site, T value) {
    using Value = detail::CheckedValue<T>;
    if (Value::Passes(value)) {
        detail::LogSuccess(site, "CHECK", value);
    } else {
        detail::LogFailure(site, "CHECK", Value::kFailureTail);
    }
    return value;
}

// CHECK_THROW, error-code form: boost::system::system_error(code, Win32 category).
template <class T, class Code,
          std::enable_if_t<std::is_integral_v<Code> && !std::is_same_v<Code, bool>, int> = 0>
T CheckThrow(const CheckSite& site, T value, Code code) {
    using Value = detail::CheckedValue<T>;
    if (!Value::Passes(value)) detail::ThrowCode(site, Value::kFailureTail, static_cast<int>(code));
    detail::LogSuccess(site, "CHECK_THROW", value);
    return value;
}

// CHECK_THROW, message form: std::runtime_error whose what() is the message.
template <class T>
T CheckThrow(const CheckSite& site, T value, const std::string& message) {
    using Value = detail::CheckedValue<T>;
    if (!Value::Passes(value)) detail::ThrowMessage(site, Value::kFailureTail, message);
    detail::LogSuccess(site, "CHECK_THROW", value);
    return value;
}

// CHECK_THROW, exception form: throws a plain std::system_error copied from the object,
// with its code, category and text.
template <class T>
T CheckThrow(const CheckSite& site, T value, const std::system_error& exception) {
    using Value = detail::CheckedValue<T>;
    if (!Value::Passes(value)) detail::ThrowCopy(site, Value::kFailureTail, exception);
    detail::LogSuccess(site, "CHECK_THROW", value);
    return value;
}

// LE_CHECK_THROW: a zero result fails with GetLastError().
template <class T>
T LeCheckThrow(const CheckSite& site, T value) {
    if (!detail::CheckedValue<T>::Passes(value)) {
        detail::ThrowWin32(site, "LE_CHECK_THROW", GetLastError(), false);
    }
    detail::LogSuccess(site, "LE_CHECK_THROW", value);
    return value;
}

// LE_SET_CHECK_THROW: the value is a Win32 error code; it becomes the last error.
template <class Code, std::enable_if_t<std::is_integral_v<Code>, int> = 0>
Code LeSetCheckThrow(const CheckSite& site, Code code) {
    SetLastError(static_cast<DWORD>(code));
    if (code != 0)
        detail::ThrowWin32(site, "LE_SET_CHECK_THROW", static_cast<uint32_t>(code), false);
    QZ_LOG(LogLevel::debug) << CheckHead{site, "LE_SET_CHECK_THROW"} << " ) = 0\n";
    return code;
}

// HR_CHECK_THROW: passes with the sign bit clear (S_FALSE passes).
HRESULT HrCheckThrow(const CheckSite& site, HRESULT hr);

// CALL_ALLOC_LE: size query with a null buffer, then the call that fills the buffer.
// For functions shaped (handle, parameter, buffer, pointer to size, flags).
template <class Function, class Handle, class Parameter, class Flags>
std::vector<BYTE> CallAllocLe(const CheckSite& site, Function&& function, Handle handle,
                              Parameter parameter, Flags flags) {
    DWORD size = 0;
    if (!function(handle, parameter, nullptr, &size, flags)) {
        detail::ThrowWin32(site, "CALL_ALLOC_LE", GetLastError(), false);
    }
    std::vector<BYTE> result(size);
    if (!function(handle, parameter, result.data(), &size, flags)) {
        detail::ThrowWin32(site, "CALL_ALLOC_LE", GetLastError(), false);
    }
    if (size < result.size()) result.resize(size);
    QZ_LOG(LogLevel::debug) << CheckHead{site, "CALL_ALLOC_LE"}
                            << " ) = 0, result.size() = " << result.size() << '\n';
    return result;
}

// TRACE: an integer at trace severity; the record starts with the function name.
template <class T>
T Trace(const CheckSite& site, T value) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "TRACE takes an integer");
    QZ_LOG(LogLevel::trace) << detail::TraceHead{site} << " ) = " << detail::Shown<T>{value}
                            << '\n';
    return value;
}

}  // namespace qz

// Stringizing one level down records the expression after macro expansion.
#define QZ_EXPRESSION_TEXT(...) #__VA_ARGS__
#define QZ_CHECK_SITE(...) \
    (::qz::CheckSite{__FILE__, __LINE__, __PRETTY_FUNCTION__, QZ_EXPRESSION_TEXT(__VA_ARGS__)})
#define QZ_POSITION_PREFIX() ::qz::PositionPrefix(__FILE__, __LINE__, __PRETTY_FUNCTION__)

#define CHECK(...) ::qz::Check(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))
// The second argument chooses the form: an error code, a message, or an exception
// derived from std::system_error.
#define CHECK_THROW(expression, codeMessageOrException) \
    ::qz::CheckThrow(QZ_CHECK_SITE(expression), (expression), (codeMessageOrException))
#define LE_CHECK_THROW(...) ::qz::LeCheckThrow(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))
#define LE_SET_CHECK_THROW(...) ::qz::LeSetCheckThrow(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))
#define HR_CHECK_THROW(...) ::qz::HrCheckThrow(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))
// The record names the function only: CALL_ALLOC_LE( CryptGetProvParam ) = ...
#define CALL_ALLOC_LE(function, ...) \
    ::qz::CallAllocLe(QZ_CHECK_SITE(function), function, __VA_ARGS__)
#define TRACE(...) ::qz::Trace(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))
