// Base64 text to bytes and bytes to hexadecimal text.

#include "crypt_internal.h"

#include <array>
#include <cwchar>
#include <string_view>

namespace {

using tesmar::win32::detail::Fail;

constexpr signed char kSkip = -2;
constexpr signed char kPad = -3;
constexpr signed char kBad = -1;

constexpr std::array<signed char, 128> MakeTable() {
    std::array<signed char, 128> table{};
    for (auto& v : table) v = kBad;
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<signed char>(i);
        table['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    table['='] = kPad;
    table[' '] = table['\t'] = table['\r'] = table['\n'] = kSkip;
    return table;
}
constexpr std::array<signed char, 128> kBase64 = MakeTable();

signed char Classify(wchar_t c) {
    return static_cast<uint32_t>(c) < 128 ? kBase64[static_cast<uint32_t>(c)] : kBad;
}

// Counts the bytes that the text decodes to; false when it is not base64 or holds no data.
bool Base64Size(std::wstring_view text, DWORD& size) {
    uint64_t digits = 0, pads = 0;
    for (wchar_t c : text) {
        const signed char v = Classify(c);
        if (v == kSkip) continue;
        if (v == kBad) return false;
        if (v == kPad) {
            ++pads;
        } else if (pads > 0) {
            return false;  // data after padding
        } else {
            ++digits;
        }
    }
    const uint64_t rest = digits % 4;
    if (digits == 0 || rest == 1 || pads > 2 || (pads > 0 && (digits + pads) % 4 != 0)) {
        return false;
    }
    const uint64_t bytes = digits / 4 * 3 + (rest == 0 ? 0 : rest - 1);
    if (bytes > 0xFFFFFFFFu) return false;
    size = static_cast<DWORD>(bytes);
    return true;
}

// The text has passed Base64Size.
void Base64Decode(std::wstring_view text, BYTE* out) {
    uint32_t accumulator = 0;
    int bits = 0;
    for (wchar_t c : text) {
        const signed char v = Classify(c);
        if (v < 0) continue;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<BYTE>(accumulator >> bits);
        }
    }
}

// The data between a "-----BEGIN ...-----" line and the "-----END" that follows it.
bool StripHeader(std::wstring_view text, std::wstring_view& data, DWORD& skip) {
    const std::size_t begin = text.find(L"-----BEGIN ");
    if (begin == std::wstring_view::npos) return false;
    const std::size_t close = text.find(L"-----", begin + 11);
    if (close == std::wstring_view::npos) return false;
    const std::size_t start = close + 5;
    const std::size_t end = text.find(L"-----END", start);
    if (end == std::wstring_view::npos) return false;
    data = text.substr(start, end - start);
    skip = static_cast<DWORD>(start);
    return true;
}

}  // namespace

BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                          DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags) {
    if (pszString == nullptr || pcbBinary == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring_view text(pszString, cchString ? cchString : std::wcslen(pszString));
    const DWORD format = dwFlags & 0xFFFF;

    std::wstring_view data = text;
    DWORD skip = 0;
    DWORD used = CRYPT_STRING_BASE64;
    switch (format) {
        case CRYPT_STRING_BASE64:
            break;
        case CRYPT_STRING_BASE64HEADER:
        case CRYPT_STRING_BASE64REQUESTHEADER:
        case CRYPT_STRING_BASE64X509CRLHEADER:
            if (!StripHeader(text, data, skip)) return Fail(ERROR_INVALID_DATA);
            used = format;
            break;
        case CRYPT_STRING_BASE64_ANY:
            if (StripHeader(text, data, skip)) used = CRYPT_STRING_BASE64HEADER;
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD size = 0;
    if (!Base64Size(data, size)) return Fail(ERROR_INVALID_DATA);
    if (pbBinary != nullptr) {
        if (*pcbBinary < size) {
            *pcbBinary = size;
            return Fail(ERROR_MORE_DATA);
        }
        Base64Decode(data, pbBinary);
    }
    *pcbBinary = size;
    if (pdwSkip) *pdwSkip = skip;
    if (pdwFlags) *pdwFlags = used;
    return TRUE;
}

BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString,
                          DWORD* pcchString) {
    if (pcchString == nullptr || (pbBinary == nullptr && cbBinary != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((dwFlags & 0xFFFF) != CRYPT_STRING_HEX) return Fail(ERROR_INVALID_PARAMETER);
    const bool lineBreaks = (dwFlags & CRYPT_STRING_NOCRLF) == 0;
    const wchar_t* lineEnd = (dwFlags & CRYPT_STRING_NOCR) ? L"\n" : L"\r\n";

    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(cbBinary * 3 + cbBinary / 16 * 2 + 2);
    for (DWORD i = 0; i < cbBinary; ++i) {
        const bool lineStart = i % 16 == 0;
        if (i > 0 && !(lineStart && lineBreaks)) text.push_back(L' ');
        text.push_back(kHex[pbBinary[i] >> 4]);
        text.push_back(kHex[pbBinary[i] & 15]);
        if (lineBreaks && (i % 16 == 15 || i + 1 == cbBinary)) text += lineEnd;
    }
    const auto needed = static_cast<DWORD>(text.size() + 1);
    if (pszString == nullptr) {
        *pcchString = needed;
        return TRUE;
    }
    if (*pcchString < needed) {
        *pcchString = needed;
        return Fail(ERROR_MORE_DATA);
    }
    std::wmemcpy(pszString, text.c_str(), needed);
    *pcchString = needed - 1;
    return TRUE;
}
