/*
 * Converts between wide text and UTF-8 or a few single-byte code pages, with the parameter checks
 * and error codes of the Windows calls. A wide character here holds a whole code point, so there
 * are no surrogate pairs. UTF-8 is coded by hand, while the other pages use tables filled from
 * iconv on first use and then kept for good. The public calls resolve the code page, check the
 * flags, convert and then apply the output size rules; the detail helpers go straight to the UTF-8
 * routines and do not fail on ill-formed text.
 */
#include <windows.h>

#include "unicode.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Used when the environment names no code page or one that cannot be used.
constexpr UINT kDefaultAnsiCodePage = 1251;
constexpr uint32_t kReplacement = 0xFFFD;

// ---- UTF-8 ----------------------------------------------------------------------

bool IsScalarValue(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes UTF-8 in one pass. Each maximal ill-formed subpart becomes one U+FFFD, the
// practice Unicode recommends and Windows follows. The first `room` characters go to out
// (which may be null when room is 0), the rest is only counted. Returns the number of
// characters, or kIllFormed on the first ill-formed subpart when `strict`.
constexpr std::size_t kIllFormed = SIZE_MAX;

std::size_t DecodeUtf8(const unsigned char* s, std::size_t n, bool strict, wchar_t* out,
                       std::size_t room) {
    std::size_t count = 0;
    // Counts past the end of the buffer without writing, so one pass serves both conversion and
    // size query.
    const auto put = [&](uint32_t cp) {
        if (count < room) out[count] = static_cast<wchar_t>(cp);
        ++count;
    };
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII (base64 data, most texts) eight bytes at a time.
        while (i + 8 <= n) {
            // Copied, because s + i need not be aligned for a 64-bit read.
            uint64_t word;
            std::memcpy(&word, s + i, sizeof word);
            // The mask picks the top bit of each byte; if one is set, the block is not pure ASCII
            // and the slow path takes over.
            if ((word & 0x8080808080808080u) != 0) break;
            if (count + 8 <= room) {
                for (std::size_t k = 0; k < 8; ++k) out[count + k] = static_cast<wchar_t>(s[i + k]);
                count += 8;
            } else if (count >= room) {
                // Nothing fits any more, or this is a size query, so the block is only counted.
                count += 8;
            } else {
                // The buffer ends inside this block: with room 10 and count 8, two characters are
                // stored and six only counted.
                for (std::size_t k = 0; k < 8; ++k) put(s[i + k]);
            }
            i += 8;
        }
        if (i >= n) break;
        const unsigned char b = s[i];
        if (b < 0x80) {
            put(b);
            ++i;
            continue;
        }
        // The number of continuation bytes; cp starts with the payload bits of the lead byte. The
        // bytes E2 82 AC start with 2, then give 0x82 and finally 0x20AC.
        std::size_t need;
        uint32_t cp;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0 and C1 are left out because they could only start overlong forms.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0Fu;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07u;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            // A stray continuation byte or an impossible lead byte is an ill-formed part of its
            // own.
            if (strict) return kIllFormed;
            put(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            // Only the second byte has a narrowed range; with that, overlong forms, surrogates and
            // values past U+10FFFF are ruled out before cp is complete.
            const unsigned char min = k == 0 ? lo : 0x80;
            const unsigned char max = k == 0 ? hi : 0xBF;
            // Also catches text that ends within a sequence. In E2 82 41 the 41 breaks it, giving
            // one U+FFFD and then "A".
            if (j >= n || s[j] < min || s[j] > max) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3Fu);
        }
        if (!complete) {
            if (strict) return kIllFormed;
            put(kReplacement);
            i = j;  // resume at the byte that broke the sequence
            continue;
        }
        put(cp);
        i = j;
    }
    return count;
}

// Expects a scalar value, which EncodeUtf8 ensures. U+0416 becomes D0 96, and U+20AC becomes E2 82
// AC.
void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Strict mode stops at the first surrogate or out-of-range value and leaves the part already
// converted in out, so the caller must discard it. Otherwise such a value becomes U+FFFD.
bool EncodeUtf8(const wchar_t* s, std::size_t n, bool strict, std::string& out) {
    // A lower bound, since a character takes one to four bytes.
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t cp = static_cast<uint32_t>(s[i]);
        if (!IsScalarValue(cp)) {
            if (strict) return false;
            cp = kReplacement;
        }
        AppendUtf8(cp, out);
    }
    return true;
}

// ---- Single-byte code pages -------------------------------------------------------

struct SingleBytePage {
    // Indexed by the byte, with an entry for each of the 256 values, so decoding cannot miss.
    std::array<uint32_t, 256> toUnicode{};
    std::vector<std::pair<uint32_t, unsigned char>> fromUnicode;  // sorted by code point
};

// One supported code page. The once flag guards the filling of page; after that the table is only
// read and needs no lock.
struct PageSlot {
    UINT codePage;
    const char* iconvName;
    std::once_flag once;
    std::unique_ptr<SingleBytePage> page;  // null when iconv lacks the charset
};

// Tables are read once from glibc's iconv. A byte iconv leaves undefined maps to the
// code point of the same value (0x98 in 1251 to U+0098), as Windows' tables do.
std::unique_ptr<SingleBytePage> LoadPage(const char* iconvName) {
    // The target comes first. Naming the byte order keeps iconv from writing a byte order mark
    // ahead of the character.
    iconv_t cd = ::iconv_open("UTF-32LE", iconvName);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    auto page = std::make_unique<SingleBytePage>();
    for (unsigned byte = 0; byte < 256; ++byte) {
        char in = static_cast<char>(byte);
        // Room for two UTF-32 units, so that a byte yielding more than one character shows as a
        // length other than 4.
        unsigned char out[8];
        char* inPtr = &in;
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t inLeft = 1, outLeft = sizeof out;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const std::size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Stays as it is when iconv rejects the byte or does not give exactly one character.
        uint32_t cp = byte;
        if (rc != static_cast<std::size_t>(-1) && sizeof out - outLeft == 4) {
            // Put together byte by byte, which matches UTF-32LE whatever the byte order of the
            // machine.
            cp = uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 |
                 uint32_t{out[3]} << 24;
        }
        page->toUnicode[byte] = cp;
        page->fromUnicode.emplace_back(cp, static_cast<unsigned char>(byte));
    }
    ::iconv_close(cd);
    // Stable, so that of two bytes with one code point the lower one is written.
    std::stable_sort(page->fromUnicode.begin(), page->fromUnicode.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return page;
}

std::array<PageSlot, 5>& Slots() {
    // Never destroyed: conversions may still run during static destruction.
    static auto* const slots = new std::array<PageSlot, 5>{{
        {866, "CP866", {}, nullptr},
        {1250, "CP1250", {}, nullptr},
        {1251, "CP1251", {}, nullptr},
        {1252, "CP1252", {}, nullptr},
        {20866, "KOI8-R", {}, nullptr},
    }};
    return *slots;
}

// Loads the table on first use, once even when threads race. A failed load is remembered as null
// and not tried again. The slots are never freed, so the returned pointer stays valid.
const SingleBytePage* FindPage(UINT codePage) {
    for (PageSlot& slot : Slots()) {
        if (slot.codePage == codePage) {
            std::call_once(slot.once, [&slot] { slot.page = LoadPage(slot.iconvName); });
            return slot.page.get();
        }
    }
    return nullptr;
}

// Not a mere lookup: asking about a single-byte page loads its table.
bool IsSupported(UINT codePage) { return codePage == CP_UTF8 || FindPage(codePage) != nullptr; }

// Writes one byte for each character. usedDefault is only ever set to true, so the caller must
// start it as false.
void EncodeSingleByte(const SingleBytePage& page, const wchar_t* s, std::size_t n, char defaultChar,
                      bool& usedDefault, std::string& out) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t cp = static_cast<uint32_t>(s[i]);
        // Finds the first entry of equal code points, which after the stable sort is the one with
        // the lowest byte.
        const auto it = std::lower_bound(
            page.fromUnicode.begin(), page.fromUnicode.end(), cp,
            [](const std::pair<uint32_t, unsigned char>& e, uint32_t v) { return e.first < v; });
        if (it != page.fromUnicode.end() && it->first == cp) {
            out.push_back(static_cast<char>(it->second));
        } else {
            out.push_back(defaultChar);
            usedDefault = true;
        }
    }
}

// ---- Shared --------------------------------------------------------------------

UINT ResolveCodePage(UINT codePage) {
    // The ANSI, OEM and thread pages are all the same page here.
    if (codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP) return GetACP();
    return codePage;
}

// Returns the 0 by which the conversion calls report failure, so a caller can set the error and
// return in one statement.
int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Copies a converted result under Windows' rules for the output size.
template <typename Char>
int Deliver(const std::basic_string<Char>& result, Char* out, int outSize) {
    // The size is returned as an int, so a longer result cannot be reported.
    if (result.size() > static_cast<std::size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    const int size = static_cast<int>(result.size());
    // A size query; out is not touched and may be null.
    if (outSize == 0) return size;
    // Nothing is written when the result does not fit.
    if (size > outSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(result.begin(), result.end(), out);
    return size;
}

}  // namespace

// The environment is read on each call, so a change takes effect at the next conversion that asks
// for the default page.
UINT GetACP() {
    const char* value = std::getenv("TESMAR_ANSI_CODEPAGE");
    // strtoul would accept leading spaces and signs; requiring a digit first refuses " 1251" and
    // "-1", and an empty value too.
    if (value == nullptr || *value < '0' || *value > '9') return kDefaultAnsiCodePage;
    char* end = nullptr;
    const unsigned long codePage = std::strtoul(value, &end, 10);
    // Trailing characters are refused, so "1251x" gives the default. 0 is not a supported page
    // either, so CP_ACP cannot resolve to itself.
    if (*end != '\0' || codePage > UINT_MAX || !IsSupported(static_cast<UINT>(codePage))) {
        return kDefaultAnsiCodePage;
    }
    return static_cast<UINT>(codePage);
}

// Returns the number of characters, or 0 with the last error set. A buffer size of 0 asks for the
// count alone.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    // -1 is the one negative length allowed, and a conversion onto the source buffer itself is
    // refused.
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr) ||
        (cchWideChar > 0 &&
         static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const UINT codePage = ResolveCodePage(CodePage);
    // With -1 the terminating null is converted and counted, so "abc" gives 4. With an explicit
    // length no null is added.
    const std::size_t length =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    // Straight into the caller's buffer, in one pass; a size query only counts.
    const auto room = static_cast<std::size_t>(cchWideChar);
    std::size_t count;
    if (codePage == CP_UTF8) {
        if ((dwFlags & ~DWORD{MB_ERR_INVALID_CHARS}) != 0) return Fail(ERROR_INVALID_FLAGS);
        count = DecodeUtf8(bytes, length, strict, lpWideCharStr, room);
        if (count == kIllFormed) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else {
        const SingleBytePage* page = FindPage(codePage);
        if (page == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        if ((dwFlags & ~DWORD{MB_PRECOMPOSED | MB_ERR_INVALID_CHARS}) != 0) {
            return Fail(ERROR_INVALID_FLAGS);
        }
        // Every byte has a mapping, so MB_ERR_INVALID_CHARS never fails here.
        count = length;
        // The length is at least 1 here, so a size query with room 0 skips the loop and does not
        // touch the buffer.
        if (count <= room) {
            for (std::size_t i = 0; i < length; ++i) {
                lpWideCharStr[i] = static_cast<wchar_t>(page->toUnicode[bytes[i]]);
            }
        }
    }
    if (count > static_cast<std::size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    // On the UTF-8 path the buffer has been filled up to its end by now, so its contents are not
    // to be used after this error.
    if (room != 0 && count > room) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<int>(count);
}

// Builds the whole result first and copies it only if it fits, so the output buffer stays
// untouched on failure.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (cbMultiByte > 0 &&
         static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const UINT codePage = ResolveCodePage(CodePage);
    // With -1 the terminating null is part of the result, as in the other direction.
    const std::size_t length =
        cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
    std::string result;
    if (codePage == CP_UTF8) {
        if ((dwFlags & ~DWORD{WC_ERR_INVALID_CHARS}) != 0) return Fail(ERROR_INVALID_FLAGS);
        // UTF-8 has no default character.
        if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
        if (!EncodeUtf8(lpWideCharStr, length, strict, result)) {
            return Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
    } else {
        const SingleBytePage* page = FindPage(codePage);
        if (page == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        // No best-fit mapping is made, so WC_NO_BEST_FIT_CHARS changes nothing.
        if ((dwFlags & ~DWORD{WC_NO_BEST_FIT_CHARS}) != 0) return Fail(ERROR_INVALID_FLAGS);
        bool usedDefault = false;
        // Only the first byte is used, which is enough for single-byte pages.
        const char defaultChar = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
        EncodeSingleByte(*page, lpWideCharStr, length, defaultChar, usedDefault, result);
        const int size = Deliver(result, lpMultiByteStr, cbMultiByte);
        // The input is not empty, so size 0 can only mean failure, and then the flag is left
        // alone. A size query sets it as well.
        if (size != 0 && lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault;
        return size;
    }
    return Deliver(result, lpMultiByteStr, cbMultiByte);
}

namespace tesmar::win32::detail {

// Converts exactly length characters, embedded nulls included; bad values become U+FFFD.
std::string WideToUtf8(const wchar_t* text, std::size_t length) {
    std::string out;
    EncodeUtf8(text, length, false, out);
    return out;
}

std::string WideToUtf8(const std::wstring& text) { return WideToUtf8(text.data(), text.size()); }

std::wstring Utf8ToWide(const std::string& text) {
    // Never more characters than bytes.
    std::wstring out(text.size(), L'\0');
    // The buffer is large enough for a single pass and is then cut to the count: the two bytes D0
    // 96 leave one character.
    out.resize(DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false,
                          out.data(), out.size()));
    return out;
}

}  // namespace tesmar::win32::detail
