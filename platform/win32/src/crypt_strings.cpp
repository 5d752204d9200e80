// Base64 text to bytes and bytes to hexadecimal text.

#include "crypt_internal.h"

#include <array>
#include <cwchar>
#include <string_view>

namespace {

using tesmar::win32::detail::Fail;

// The three negative markers share a signed char with the digit values 0 to 63, so one sign test
// tells a digit from everything else. Base64Decode relies on this when it ORs four results
// together; a further marker has to be negative too.
constexpr signed char kSkip = -2;
constexpr signed char kPad = -3;
constexpr signed char kBad = -1;

// Every slot starts as kBad and the base64 characters are then filled in, so an unlisted character
// is rejected by default. 'A' maps to 0, 'a' to 26 and '0' to 52.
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

// The unsigned cast turns a negative wchar_t into a large number, so one comparison keeps the
// index inside the 128 entries.
signed char Classify(wchar_t c) {
    return static_cast<uint32_t>(c) < 128 ? kBase64[static_cast<uint32_t>(c)] : kBad;
}

// Decodes base64 in one pass: the first `room` bytes go to out (null when room is 0), the
// rest is only counted. False when the text is not base64 or holds no data.
bool Base64Decode(std::wstring_view text, BYTE* out, DWORD room, DWORD& size) {
    // count runs on past room, so a short or absent buffer still yields the full size. bits is how
    // much of the accumulator has not been written out yet; between characters it is 0, 2, 4 or 6,
    // and 0 means a group boundary.
    uint64_t count = 0, digits = 0, pads = 0;
    uint32_t accumulator = 0;
    int bits = 0;
    const auto put = [&](uint32_t byte) {
        if (count < room) out[count] = static_cast<BYTE>(byte);
        ++count;
    };
    const wchar_t* p = text.data();
    const wchar_t* const end = p + text.size();
    while (p != end) {
        // Whole groups of four digits, the bulk of any text.
        if (bits == 0 && pads == 0) {
            for (; end - p >= 4; p += 4) {
                const int a = Classify(p[0]), b = Classify(p[1]), c = Classify(p[2]),
                          d = Classify(p[3]);
                // The OR is negative as soon as one of the four is, so a blank, a pad or a bad
                // character leaves the whole group unread for the one-character path below. That
                // path hands back to this loop once bits is 0 again.
                if ((a | b | c | d) < 0) break;
                const uint32_t group = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
                // With room 4 and count 3 the group does not fit whole: put stores its first byte
                // and merely counts the other two.
                if (count + 3 <= room) {
                    out[count] = static_cast<BYTE>(group >> 16);
                    out[count + 1] = static_cast<BYTE>(group >> 8);
                    out[count + 2] = static_cast<BYTE>(group);
                    count += 3;
                } else {
                    put(group >> 16);
                    put(group >> 8);
                    put(group);
                }
                digits += 4;
            }
            if (p == end) break;
        }
        const signed char v = Classify(*p++);
        if (v == kSkip) continue;
        if (v == kBad) return false;
        if (v == kPad) {
            ++pads;
            continue;
        }
        if (pads > 0) return false;  // data after padding
        ++digits;
        // For "QUI=" the digits are 16, 20 and 8. After the second, the accumulator is 1044 with
        // 12 bits, and 1044 >> 4 gives 0x41; after the third it is 66824 with 10 bits, and 66824
        // >> 2 ends in 0x42. The 2 bits left over are dropped.
        accumulator = (accumulator << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            put(accumulator >> bits);
        }
    }
    // A single digit beyond the last group carries 6 bits, less than a byte, so it is refused.
    // Padding may be left out, but if present it must complete the group: "QQ" and "QQ==" both
    // give one byte, while "QQ=" fails.
    const uint64_t rest = digits % 4;
    if (digits == 0 || rest == 1 || pads > 2 || (pads > 0 && (digits + pads) % 4 != 0)) {
        return false;
    }
    if (count > 0xFFFFFFFFu) return false;
    size = static_cast<DWORD>(count);
    return true;
}

// The data between a "-----BEGIN ...-----" line and the "-----END" that follows it.
bool StripHeader(std::wstring_view text, std::wstring_view& data, DWORD& skip) {
    // 11 is the length of the opening marker, so the next search starts at the label. For
    // "-----BEGIN X-----" at offset 0, close is 12 and start is 17. The label itself is not
    // compared with anything.
    const std::size_t begin = text.find(L"-----BEGIN ");
    if (begin == std::wstring_view::npos) return false;
    const std::size_t close = text.find(L"-----", begin + 11);
    if (close == std::wstring_view::npos) return false;
    const std::size_t start = close + 5;
    const std::size_t end = text.find(L"-----END", start);
    if (end == std::wstring_view::npos) return false;
    // This is a view into the caller's text, not a copy. The line breaks around the data stay in
    // it, as Base64Decode skips them.
    data = text.substr(start, end - start);
    skip = static_cast<DWORD>(start);
    return true;
}

}  // namespace

// A null pbBinary asks for the size alone. If the buffer is too small the call fails with
// ERROR_MORE_DATA, but *pcbBinary already holds the size needed; pdwSkip and pdwFlags are written
// on success only.
BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                          DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags) {
    if (pszString == nullptr || pcbBinary == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // A length of 0 means the string is null-terminated and is measured here.
    const std::wstring_view text(pszString, cchString ? cchString : std::wcslen(pszString));
    const DWORD format = dwFlags & 0xFFFF;

    std::wstring_view data = text;
    DWORD skip = 0;
    DWORD used = CRYPT_STRING_BASE64;
    switch (format) {
        case CRYPT_STRING_BASE64:
        case CRYPT_STRING_BASE64_ANY:
            break;
        case CRYPT_STRING_BASE64HEADER:
        case CRYPT_STRING_BASE64REQUESTHEADER:
        case CRYPT_STRING_BASE64X509CRLHEADER:
            if (!StripHeader(text, data, skip)) return Fail(ERROR_INVALID_DATA);
            used = format;
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    // *pcbBinary is read as a capacity only when there is a buffer, so a caller asking for the
    // size may leave it unset.
    const DWORD room = pbBinary != nullptr ? *pcbBinary : 0;
    DWORD size = 0;
    bool decoded = Base64Decode(data, pbBinary, room, size);
    // Bare base64 holds no "-", so only text that is not base64 is looked at for a header.
    if (!decoded && format == CRYPT_STRING_BASE64_ANY && StripHeader(text, data, skip)) {
        used = CRYPT_STRING_BASE64HEADER;
        decoded = Base64Decode(data, pbBinary, room, size);
    }
    if (!decoded) return Fail(ERROR_INVALID_DATA);
    *pcbBinary = size;
    if (pbBinary != nullptr && room < size) return Fail(ERROR_MORE_DATA);
    if (pdwSkip) *pdwSkip = skip;
    if (pdwFlags) *pdwFlags = used;
    return TRUE;
}

// Builds the whole text first and then compares it with the caller's buffer, so the size query and
// the real call cannot disagree. Empty input gives an empty string with no line end, for which one
// character is needed.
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
    // 17 bytes with CR LF take 47 + 2 characters for the first line and 2 + 2 for the second, 53
    // in all; this reserves 51 + 2 + 2 = 55.
    text.reserve(cbBinary * 3 + cbBinary / 16 * 2 + 2);
    for (DWORD i = 0; i < cbBinary; ++i) {
        const bool lineStart = i % 16 == 0;
        // At the start of a line the line end has already separated the bytes; without line breaks
        // a space does so there too.
        if (i > 0 && !(lineStart && lineBreaks)) text.push_back(L' ');
        text.push_back(kHex[pbBinary[i] >> 4]);
        text.push_back(kHex[pbBinary[i] & 15]);
        if (lineBreaks && (i % 16 == 15 || i + 1 == cbBinary)) text += lineEnd;
    }
    // The count reported by a size query or a too small buffer includes the terminating null; the
    // count reported after a copy does not.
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
