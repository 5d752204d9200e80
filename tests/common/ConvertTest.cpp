#include <windows.h>

#include <iconv.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/Convert.h"

namespace {

using Bytes = std::vector<BYTE>;

// Sets an environment variable for one scope and restores the previous value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (m_had) {
            setenv(m_name, m_old.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(IsUtf8Test, TestsStructureOnly) {
    struct Case {
        std::string bytes;
        bool utf8;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xC3\xA9", true},
        {"\xC3", false},                  // cut short
        {"\x80", false},                  // continuation without lead
        {"\xC0\x80", true},               // overlong passes
        {"\xED\xA0\x80", true},           // encoded surrogate passes
        {"\xF5\x80\x80\x80", true},       // beyond U+10FFFF passes
        {"\xF0\x9F\x98\x80", true},       // U+1F600
        {"\xF8\x88\x80\x80\x80", false},  // five-byte lead
        {"\xFF", false},
        {"\xE2\x82", false},                     // three-byte sequence cut short
        {"\xC3\x41", false},                     // lead followed by ASCII
        {std::string("\x41\x00\xFF", 3), true},  // the walk stops at the zero byte
        {"\xCF\xF0\xE8\xE2\xE5\xF2", false},     // "Привет" in Windows-1251
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::IsUtf8(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
    }
}

TEST(ToUtf16Test, ReadsUtf8OrTheAnsiCodePage) {
    struct Case {
        const char* ansiCodePage;  // nullptr: the default (1251)
        std::string bytes;
        std::wstring expected;
    };
    const Case cases[] = {
        {nullptr, "", L""},
        {nullptr, "\xC3\xA9", L"\u00E9"},
        {nullptr, "\xF0\x9F\x98\x80", L"\U0001F600"},  // one wchar_t
        {nullptr, "\xE9", L"\u0439"},
        {"1251", "\xE9", L"\u0439"},
        {"1252", "\xE9", L"\u00E9"},
        {nullptr, "\xCF\xF0\xE8\xE2\xE5\xF2", L"Привет"},
        {nullptr, std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // zero bytes too
        {nullptr, std::string("\xDF\0\xDF", 3), std::wstring(L"Я\0Я", 3)},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ScopedEnv> env;
        if (c.ansiCodePage)
            env = std::make_unique<ScopedEnv>("TESMAR_ANSI_CODEPAGE", c.ansiCodePage);
        EXPECT_EQ(qz::ToUtf16(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(ToUtf8Test, EncodesScalarValuesAndSkipsTheRest) {
    struct Case {
        std::wstring text;
        std::string expected;
    };
    const Case cases[] = {
        {L"", ""},
        {L"abc", "abc"},
        {L"\u00E9\u042F\u20AC", "\xC3\xA9\xD0\xAF\xE2\x82\xAC"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::wstring{L'a', wchar_t(0xD800), L'b'}, "ab"},  // lone surrogate code point
        {std::wstring{L'a', wchar_t(0xDFFF), L'b'}, "ab"},
        {std::wstring{L'a', wchar_t(0x110000), L'b'}, "ab"},  // beyond Unicode
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::ToUtf8(c.text), c.expected) << testing::PrintToString(c.expected);
    }
}

TEST(ToUtf8Test, GivesUtf8UnderTheCLocale) {
    ScopedEnv all("LC_ALL", "C");
    ScopedEnv lang("LANG", "C");
    const std::locale previous = std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(qz::ToUtf8(L"\u042F\U0001F600"), "\xD0\xAF\xF0\x9F\x98\x80");
    EXPECT_EQ(qz::ToLocaleEncoding("\xD0\xAF"), "\xD0\xAF");
    std::locale::global(previous);
}

TEST(ToLocaleEncodingTest, KeepsUtf8AndAnsiTextDropsInvalidUtf8) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "\xCF\xF0\xE8\xE2\xE5\xF2"},  // Windows-1251, not UTF-8
        {"a\xC0\x80z", "az"},                                      // overlong
        {"a\xED\xA0\x80z", "az"},                                  // encoded surrogate
        {"a\xF5\x80\x80\x80z", "az"},                              // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::ToLocaleEncoding(c.text), c.expected) << testing::PrintToString(c.text);
    }
}

TEST(WideToUtf8Test, EncodesEachCodePointAndReplacesNonScalars) {
    struct Case {
        std::wstring text;
        std::string expected;
    };
    const Case cases[] = {
        {L"", ""},
        {L"1234", "1234"},
        {L"\u042F", "\xD0\xAF"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},  // one wchar_t, four bytes
        {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::wstring{L'a', wchar_t(0xD83D), L'b'},
         "a\xEF\xBF\xBD"
         "b"},  // lone surrogate
        {std::wstring{wchar_t(0x110000)}, "\xEF\xBF\xBD"},
        {std::wstring{wchar_t(-1)}, "\xEF\xBF\xBD"},
        {std::wstring(L"\0", 1), std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::WideToUtf8(c.text), c.expected) << testing::PrintToString(c.expected);
    }
}

// Both encoders against glibc's iconv over every Unicode scalar value.
TEST(Utf8EncodingTest, MatchesIconvForEveryScalarValue) {
    std::wstring all;
    for (uint32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c < 0xD800 || c > 0xDFFF) all.push_back(static_cast<wchar_t>(c));
    }
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string expected(all.size() * 4, '\0');
    char* in = reinterpret_cast<char*>(all.data());
    size_t inLeft = all.size() * sizeof(wchar_t);
    char* out = expected.data();
    size_t outLeft = expected.size();
    ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    expected.resize(expected.size() - outLeft);

    EXPECT_TRUE(qz::WideToUtf8(all) == expected);
    EXPECT_TRUE(qz::ToUtf8(all) == expected);
    EXPECT_TRUE(qz::ToLocaleEncoding(expected) == expected);
    EXPECT_TRUE(qz::ToUtf16(expected) == all);
}

TEST(FromHexTest, PairsOfDigits) {
    struct Case {
        std::string text;
        Bytes expected;
    };
    const Case cases[] = {
        {"", {}},
        {"0a0B", {0x0A, 0x0B}},
        {"ABC", {0xAB, 0x0C}},  // odd length: the last digit alone
        {"ff00", {0xFF, 0x00}},
        {"A4F2B1C3D5E6F708192A3B4C5D6E7F8091A2B3C4",
         {0xA4, 0xF2, 0xB1, 0xC3, 0xD5, 0xE6, 0xF7, 0x08, 0x19, 0x2A,
          0x3B, 0x4C, 0x5D, 0x6E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC4}},
        {" a0b", {0x0A, 0x0B}},  // a blank shifts the pairing
        {"1z", {0x01}},          // reading stops at a non-digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::FromHex(c.text), c.expected) << c.text;
        EXPECT_EQ(qz::FromHex(std::wstring(c.text.begin(), c.text.end())), c.expected) << c.text;
    }
}

TEST(ToBase64Test, Rfc4648Vectors) {
    struct Case {
        std::string data;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string(1, '\0'), "AA=="},
        {"\xFF\xFE\xFD", "//79"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::ToBase64(Bytes(c.data.begin(), c.data.end())), c.expected) << c.expected;
    }
}

TEST(ToBase64Test, MatchesOpenSsl) {
    Bytes data;
    for (int length = 0; length < 200; ++length) {
        std::string expected(4 * ((data.size() + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                            data.data(), static_cast<int>(data.size()));
        expected.resize(static_cast<size_t>(written));
        EXPECT_EQ(qz::ToBase64(data), expected) << length;
        data.push_back(static_cast<BYTE>(length * 97 + 13));
    }
}

TEST(ToHexCodeTest, EightUpperCaseDigitsTwosComplement) {
    int object = 0;
    const struct {
        std::string actual, expected;
    } cases[] = {
        {qz::ToHexCode(2), "0x00000002"},
        {qz::ToHexCode(ERROR_FILE_NOT_FOUND), "0x00000002"},  // a long literal, 2L
        {qz::ToHexCode(DWORD{ERROR_CANCELLED}), "0x000004C7"},
        {qz::ToHexCode(NTE_BAD_ALGID), "0x80090008"},  // negative HRESULT
        {qz::ToHexCode(LONG{-1}), "0xFFFFFFFF"},
        {qz::ToHexCode(-1L), "0xFFFFFFFF"},
        {qz::ToHexCode(0xABCDEFu), "0x00ABCDEF"},
        {qz::ToHexCode(uint64_t{0x123456789A}), "0x123456789A"},  // wider than 32 bits: whole
        {qz::ToHexCode(nullptr), "0x00000000"},
        {qz::ToHexCode(reinterpret_cast<void*>(0xBEEF)), "0x0000BEEF"},
        {qz::ToHexCode(&object),
         [&] {
             char text[32];
             std::snprintf(text, sizeof text, "0x%08llX",
                           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
             return std::string(text);
         }()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ToDecimalStringTest, EveryIntegerKindAsDecimalDigits) {
    const struct {
        std::string actual, expected;
    } cases[] = {
        {qz::ToDecimalString(0), "0"},
        {qz::ToDecimalString(-42), "-42"},
        {qz::ToDecimalString(std::numeric_limits<int>::min()), "-2147483648"},
        {qz::ToDecimalString(uint32_t{4294967295u}), "4294967295"},
        {qz::ToDecimalString(uint64_t{18446744073709551615u}), "18446744073709551615"},
        {qz::ToDecimalString(BYTE{1}), "1"},
        {qz::ToDecimalString(BYTE{255}), "255"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
