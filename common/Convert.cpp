#include "common/Convert.h"

#include <win32_category.h>

#include <cinttypes>
#include <cstdio>

#include <boost/locale/encoding_utf.hpp>
#include <boost/system/system_error.hpp>

namespace qz {

namespace {

[[noreturn]] void ThrowLastError() {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(GetLastError()), Win32Category()));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool IsUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p != end) {
        const unsigned char lead = *p++;
        if (lead == 0) return true;
        int trail;
        if (lead < 0x80) {
            trail = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            trail = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            trail = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            trail = 3;
        } else {
            return false;
        }
        for (; trail > 0; --trail) {
            if (p == end || (*p++ & 0xC0) != 0x80) return false;
        }
    }
    return true;
}

std::wstring ToUtf16(const std::string& text) {
    if (text.empty()) return std::wstring();
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ThrowLastError();
    }
    const UINT codePage = IsUtf8(text) ? CP_UTF8 : CP_ACP;
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (needed == 0) ThrowLastError();
    std::wstring result(static_cast<size_t>(needed), L'\0');
    const int written =
        MultiByteToWideChar(codePage, 0, text.data(), length, result.data(), needed);
    if (written == 0) ThrowLastError();
    result.resize(static_cast<size_t>(written));
    return result;
}

std::string ToUtf8(const std::wstring& text) {
    // Independent of the environment's locale, which may well be "C".
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

std::string ToLocaleEncoding(const std::string& text) {
    if (!IsUtf8(text)) return text;
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

// Each code point on its own; one that is no Unicode scalar value becomes U+FFFD, as the
// platform's conversion writes it.
std::string WideToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), n, nullptr, nullptr);
    return result;
}

std::vector<BYTE> FromHex(const std::wstring& text) { return FromHex(WideToUtf8(text)); }

std::vector<BYTE> FromHex(const std::string& text) {
    std::vector<BYTE> result;
    result.reserve(text.size() / 2);
    for (size_t offset = 0; offset < text.size(); offset += 2) {
        const size_t end = std::min(offset + 2, text.size());
        size_t i = offset;
        while (i < end && IsBlank(text[i])) ++i;
        unsigned value = 0;
        for (; i < end && HexDigit(text[i]) >= 0; ++i) {
            value = value * 16 + static_cast<unsigned>(HexDigit(text[i]));
        }
        result.push_back(static_cast<BYTE>(value));
    }
    return result;
}

std::wstring ToHex(const BYTE* first, const BYTE* last) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(static_cast<size_t>(last - first) * 2);
    for (const BYTE* p = first; p != last; ++p) {
        text += kDigits[*p >> 4];
        text += kDigits[*p & 0x0F];
    }
    return text;
}

std::string ToBase64(const std::vector<BYTE>& data) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Sized once and written in place: the text of large data is the largest thing a call
    // holds.
    std::string result((data.size() + 2) / 3 * 4, '\0');
    const BYTE* in = data.data();
    const BYTE* const whole = in + data.size() / 3 * 3;
    char* out = result.data();
    for (; in != whole; in += 3, out += 4) {
        const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
        out[0] = kAlphabet[group >> 18];
        out[1] = kAlphabet[(group >> 12) & 0x3F];
        out[2] = kAlphabet[(group >> 6) & 0x3F];
        out[3] = kAlphabet[group & 0x3F];
    }
    const size_t rest = data.size() % 3;
    if (rest > 0) {
        uint32_t group = uint32_t{in[0]} << 16;
        if (rest == 2) group |= uint32_t{in[1]} << 8;
        out[0] = kAlphabet[group >> 18];
        out[1] = kAlphabet[(group >> 12) & 0x3F];
        out[2] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out[3] = '=';
    }
    return result;
}

namespace detail {
std::string HexCode64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIX64, value);
    return text;
}
}  // namespace detail

std::string ToHexCode(uint32_t value) { return detail::HexCode64(value); }

std::string ToHexCode(int32_t value) { return detail::HexCode64(static_cast<uint32_t>(value)); }

std::string ToHexCode(const volatile void* pointer) {
    return detail::HexCode64(reinterpret_cast<uintptr_t>(pointer));
}

std::string ToDecimalString(int value) { return std::to_string(value); }
std::string ToDecimalString(uint32_t value) { return std::to_string(value); }
std::string ToDecimalString(uint64_t value) { return std::to_string(value); }
std::string ToDecimalString(BYTE value) { return std::to_string(unsigned{value}); }

std::string Utf8OfNarrow(const char* text) { return ToUtf8(ToUtf16(text ? text : "")); }

}  // namespace qz
