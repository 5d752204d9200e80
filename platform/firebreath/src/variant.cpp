/*
 * Converts the value held by a variant to the type a caller asks for. Numbers pass through
 * visitNumber and castNumber, texts through textOf, and both toNumber and toText are built on
 * these. A held type with no conversion ends in bad_variant_cast, while a number outside the
 * target's range ends in the exception of boost::numeric_cast. Script objects are turned into maps
 * by reading their members.
 */
#include "variant.h"

#include <cxxabi.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <boost/numeric/conversion/cast.hpp>

#include "JSObject.h"

namespace FB {

std::string TypeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as the deleter. If demangling fails,
    // the raw name is used.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

bad_variant_cast::bad_variant_cast(const std::type_info& src, const std::type_info& dest)
    : from(TypeName(src)), to(TypeName(dest)), message("bad_variant_cast: " + from + " to " + to) {}

// The platform's own conversions; ill-formed input becomes U+FFFD either way.
std::string wstring_to_utf8(const std::wstring& text) {
    // The Windows call treats a length of 0 as an error, so empty text must not reach it.
    if (text.empty()) return {};
    // The first call only measures, the second one fills. Passing the explicit length keeps
    // embedded zeros and leaves a terminator out of the count.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring utf8_to_wstring(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

namespace detail {
namespace {

// Shortest decimal text that reads back as the same number; integers without a point.
std::string numberText(double d) {
    // The shortest form of a double takes at most 24 characters, so the buffer suffices and r.ec
    // needs no test. 3.0 gives "3"; 100000.0 gives "1e+05", as to_chars picks the shorter
    // notation.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// Calls f with the number in its held type, so f must accept each type listed below. Returns false
// without calling f for anything else, bool and text included.
template <class F>
bool visitNumber(const variant& v, F&& f) {
#define FB_VISIT(type)          \
    if (v.is_of_type<type>()) { \
        f(v.cast<type>());      \
        return true;            \
    }
    FB_VISIT(char)
    FB_VISIT(signed char)
    FB_VISIT(unsigned char)
    FB_VISIT(short)
    FB_VISIT(unsigned short)
    FB_VISIT(int)
    FB_VISIT(unsigned int)
    FB_VISIT(long)
    FB_VISIT(unsigned long)
    FB_VISIT(long long)
    FB_VISIT(unsigned long long)
    FB_VISIT(float)
    FB_VISIT(double)
#undef FB_VISIT
    return false;
}

// The text of a string value, wide text as UTF-8; false for any other value.
bool textOf(const variant& v, std::string& text) {
    if (v.is_of_type<std::string>()) {
        text = v.cast<std::string>();
        return true;
    }
    if (v.is_of_type<std::wstring>()) {
        text = wstring_to_utf8(v.cast<std::wstring>());
        return true;
    }
    return false;
}

// A number read from the beginning of a text, as the script's parseInt/parseFloat would.
template <class T>
bool parseLeadingNumber(const std::string& text, T& out) {
    // Text after the number is ignored: "12px" gives 12, and "3.9" read as an integer gives 3.
    // Without a number at the start the result is false and out is untouched.
    const char* p = text.c_str();
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // from_chars accepts a minus sign but no plus sign, so the plus is stepped over here.
    if (*p == '+') ++p;
    const char* end = text.c_str() + text.size();
    if constexpr (std::is_floating_point_v<T>) {
        char* stop = nullptr;
        double d = std::strtod(p, &stop);
        if (stop == p) return false;
        // Matters for float: "1e300" is a valid double but throws here, being beyond float's
        // range.
        out = boost::numeric_cast<T>(d);
    } else {
        long long value = 0;
        auto r = std::from_chars(p, end, value);
        if (r.ec == std::errc::invalid_argument) return false;
        if (r.ec == std::errc::result_out_of_range) {
            // Too long for any integer: let the range check of the target say which way.
            double d = std::strtod(p, nullptr);
            out = boost::numeric_cast<T>(d);
            return true;
        }
        // Parsed at full width first and narrowed here, so that "300" for a signed char throws
        // instead of wrapping.
        out = boost::numeric_cast<T>(value);
    }
    return true;
}

// NaN passes every range test of numeric_cast, and converting it to an integer is undefined:
// NaN and the infinities fit no integer.
template <class T, class N>
T castNumber(N n, const variant& v) {
    if constexpr (std::is_floating_point_v<N> && !std::is_floating_point_v<T>)
        if (!std::isfinite(n)) throw bad_variant_cast(v.get_type(), typeid(T));
    // Cuts fractions off and checks the range: 3.7 becomes the int 3, while 300 for a signed char
    // throws.
    return boost::numeric_cast<T>(n);
}

template <class T>
T toNumber(const variant& v) {
    T result{};
    // An exception from castNumber passes through, so a number out of range is not tried again as
    // bool or text.
    if (visitNumber(v, [&](auto n) { result = castNumber<T>(n, v); })) return result;
    if (v.is_of_type<bool>()) return static_cast<T>(v.cast<bool>() ? 1 : 0);
    std::string text;
    if (textOf(v, text) && parseLeadingNumber(text, result)) return result;
    throw bad_variant_cast(v.get_type(), typeid(T));
}

template <class S>
S toText(const variant& v) {
    std::string text;
    // Text already of the wanted kind is returned as it is, which spares wide text the round trip
    // through UTF-8.
    if (v.is_of_type<S>()) return v.cast<S>();
    // Straight from the held text: page data can be large.
    if constexpr (std::is_same_v<S, std::wstring>)
        if (v.is_of_type<std::string>()) return utf8_to_wstring(v.cast<std::string>());
    // Nothing is left to do in this branch: textOf has filled text.
    if (textOf(v, text)) {
    } else if (v.is_of_type<bool>()) {
        text = v.cast<bool>() ? "true" : "false";
    } else if (!visitNumber(v, [&](auto n) {
                   // Numbers of char type print as codes, so 'A' gives "65". A float is widened to
                   // double first, so 0.1f gives "0.10000000149011612".
                   if constexpr (std::is_floating_point_v<decltype(n)>)
                       text = numberText(n);
                   else
                       text = std::to_string(n);
               })) {
        throw bad_variant_cast(v.get_type(), typeid(S));
    }
    if constexpr (std::is_same_v<S, std::wstring>)
        return utf8_to_wstring(text);
    else
        return text;
}

}  // namespace

// Defines the converters that are plain toNumber calls; unsigned char and bool treat text
// differently and follow separately.
#define FB_NUMBER_CONVERTER(type) \
    type converter<type>::convert(const variant& v) { return toNumber<type>(v); }
FB_NUMBER_CONVERTER(char)
FB_NUMBER_CONVERTER(signed char)
FB_NUMBER_CONVERTER(short)
FB_NUMBER_CONVERTER(unsigned short)
FB_NUMBER_CONVERTER(int)
FB_NUMBER_CONVERTER(unsigned int)
FB_NUMBER_CONVERTER(long)
FB_NUMBER_CONVERTER(unsigned long)
FB_NUMBER_CONVERTER(long long)
FB_NUMBER_CONVERTER(unsigned long long)
FB_NUMBER_CONVERTER(float)
FB_NUMBER_CONVERTER(double)
#undef FB_NUMBER_CONVERTER

// A text gives the code of its first character after blanks, like a char read from a stream.
unsigned char converter<unsigned char>::convert(const variant& v) {
    // Text "65" gives 54, the code of '6', whereas the same text converted to char is read as the
    // number 65. A held number 65 stays 65.
    std::string text;
    if (textOf(v, text)) {
        auto it = std::find_if(text.begin(), text.end(),
                               [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
        if (it == text.end()) throw bad_variant_cast(v.get_type(), typeid(unsigned char));
        return static_cast<unsigned char>(*it);
    }
    return toNumber<unsigned char>(v);
}

bool converter<bool>::convert(const variant& v) {
    if (v.is_of_type<bool>()) return v.cast<bool>();
    std::string text;
    if (textOf(v, text)) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Text outside this list, even "2" or "on", is false and not an error.
        return text == "y" || text == "1" || text == "yes" || text == "true" || text == "t";
    }
    try {
        return toNumber<long>(v) != 0;
    } catch (const bad_variant_cast&) {
        // Thrown anew so that the message names bool as the target, not the long used on the way.
        throw bad_variant_cast(v.get_type(), typeid(bool));
    }
}

std::string converter<std::string>::convert(const variant& v) { return toText<std::string>(v); }
std::wstring converter<std::wstring>::convert(const variant& v) { return toText<std::wstring>(v); }

VariantMap converter<VariantMap>::convert(const variant& v) {
    if (v.is_of_type<VariantMap>()) return v.cast<VariantMap>();
    // A null object pointer fails this test and ends in the exception below.
    if (v.is_of_type<JSObjectPtr>() && v.cast<JSObjectPtr>()) {
        VariantMap map;
        JSObject::GetObjectValues(v.cast<JSObjectPtr>(), map);
        return map;
    }
    throw bad_variant_cast(v.get_type(), typeid(VariantMap));
}

// No conversion is attempted: the elements of a script array are read asynchronously, by the
// Promise<VariantList> converter.
VariantList converter<VariantList>::convert(const variant& v) { return v.cast<VariantList>(); }

// Null and undefined stand for "no object"; the member decides what that means.
JSObjectPtr converter<JSObjectPtr>::convert(const variant& v) {
    if (v.is_of_type<JSObjectPtr>()) return v.cast<JSObjectPtr>();
    if (v.empty() || v.is_null()) return JSObjectPtr();
    throw bad_variant_cast(v.get_type(), typeid(JSObjectPtr));
}

JSAPIPtr converter<JSAPIPtr>::convert(const variant& v) {
    if (v.is_of_type<JSAPIPtr>()) return v.cast<JSAPIPtr>();
    // An object held as JSObjectPtr is a different held type, so it needs its own test before it
    // is passed on as the base pointer.
    if (v.is_of_type<JSObjectPtr>()) return v.cast<JSObjectPtr>();
    if (v.empty() || v.is_null()) return JSAPIPtr();
    throw bad_variant_cast(v.get_type(), typeid(JSAPIPtr));
}

}  // namespace detail
}  // namespace FB
