#pragma once
// Conversions of text, numbers and bytes at the system's boundaries: UTF-8 towards the
// page and the token, wide strings inside, base64 and hexadecimal for binary data.

#include <windows.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace qz {

// Structural test only: lead and continuation bytes fit; overlong forms and encoded
// surrogates pass. The walk ends at the first zero byte.
bool IsUtf8(const std::string& text);

// Reads UTF-8 when the text is UTF-8, the ANSI code page otherwise.
// Throws boost::system::system_error when the platform refuses the conversion.
std::wstring ToUtf16(const std::string& text);

// Always UTF-8; code points that are not Unicode scalar values (surrogates, values above
// U+10FFFF) are skipped.
std::string ToUtf8(const std::wstring& text);

// Well-formed UTF-8 comes back unchanged and invalid sequences in structurally UTF-8
// text are dropped; text that is not UTF-8 at all (an ANSI page) is returned unchanged.
std::string ToLocaleEncoding(const std::string& text);

// Each code point as UTF-8; one that is not a Unicode scalar value becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);

// Narrow text of open encoding, such as an exception's what() (UTF-8 or the ANSI code page),
// as UTF-8: ToUtf16, then ToUtf8. A null text gives the empty one.
std::string Utf8OfNarrow(const char* text);

// Pairs of hexadecimal digits to bytes, no separators; an odd last digit makes a byte
// of its own. A pair that does not start with a digit (after blanks) gives 0.
std::vector<BYTE> FromHex(const std::string& text);
std::vector<BYTE> FromHex(const std::wstring& text);

// RFC 4648 base64 with padding and no line breaks.
std::string ToBase64(const std::vector<BYTE>& data);

// Two upper-case hexadecimal digits per byte, no separator (a thumbprint's text).
std::wstring ToHex(const BYTE* first, const BYTE* last);

// "0x" and at least 8 upper-case hexadecimal digits; a negative 32-bit value is written
// as its two's complement (the HRESULT 0x80090008 gives "0x80090008").
std::string ToHexCode(uint32_t value);
std::string ToHexCode(int32_t value);
std::string ToHexCode(const volatile void* pointer);

namespace detail {
std::string HexCode64(uint64_t value);
}

// Other integer types (long, as in 2L, on LP64 Linux): a value in 32-bit range is written
// like a 32-bit code, a wider one in full.
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, int32_t> && !std::is_same_v<T, uint32_t>,
                                    int> = 0>
std::string ToHexCode(T value) {
    if constexpr (std::is_signed_v<T>) {
        const auto wide = static_cast<int64_t>(value);
        if (wide >= std::numeric_limits<int32_t>::min() &&
            wide <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
            return ToHexCode(static_cast<uint32_t>(wide));
        }
        return detail::HexCode64(static_cast<uint64_t>(wide));
    } else {
        return detail::HexCode64(static_cast<uint64_t>(value));
    }
}

std::string ToDecimalString(int value);
std::string ToDecimalString(uint32_t value);
std::string ToDecimalString(uint64_t value);
// Written as a number: the byte 1 gives "1".
std::string ToDecimalString(BYTE value);

}  // namespace qz
