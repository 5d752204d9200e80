/*
 * Checks how MultiByteToWideChar and WideCharToMultiByte convert between bytes and wide text, and
 * how GetACP picks the ANSI code page, where one wchar_t holds a whole code point. Most tests go
 * through ToWide and ToBytes, which make the size query and then the conversion; tests of limits
 * and errors call the functions directly. Expected values are literals, or for whole code pages
 * the output of the iconv program. Error checks clear the last error, make the call, then read the
 * code, in that order. The tests share the environment variable TESMAR_ANSI_CODEPAGE, which the
 * fixture clears around each of them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Both calls of Windows' pattern: size query, then conversion into a buffer of that size.
std::wstring ToWide(UINT codePage, const std::string& bytes, DWORD flags = 0) {
    // A null buffer with size 0 asks for the count alone. The length is passed explicitly, so zero
    // bytes inside the text are converted and no terminator is counted.
    const int size = MultiByteToWideChar(codePage, flags, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
    // The marker matches no expected text, so a failed call shows up in the caller's comparison
    // under that caller's case name. An empty input ends here too, because a length of zero is
    // refused.
    if (size == 0) return L"<failed>";
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    const int written = MultiByteToWideChar(codePage, flags, bytes.data(),
                                            static_cast<int>(bytes.size()), out.data(), size);
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(written, size);
    return out;
}

// The way back from ToWide. Both default-character arguments stay null, which CP_UTF8 demands; in
// a single-byte page a character without a byte therefore becomes the page's default and not
// "<failed>".
std::string ToBytes(UINT codePage, const std::wstring& text, DWORD flags = 0) {
    const int size = WideCharToMultiByte(
        codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size == 0) return "<failed>";
    // The size counts bytes, not characters: U+20AC takes 3 under CP_UTF8 but 1 under 1251.
    std::string out(static_cast<std::size_t>(size), '\0');
    const int written =
        WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(),
                            size, nullptr, nullptr);
    EXPECT_EQ(written, size);
    return out;
}

// The environment belongs to the whole process, so the variable is cleared before each test,
// against a value set outside, and after it, against one the test set. TearDown also runs when an
// ASSERT ends the test early.
class CodePages : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("TESMAR_ANSI_CODEPAGE"); }
    void TearDown() override { ::unsetenv("TESMAR_ANSI_CODEPAGE"); }
};

TEST_F(CodePages, Utf8RoundTrip) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"plain ASCII", L"plain ASCII"},
        {"\xD0\x9C\xD0\xBE\xD0\xB4\xD1\x83\xD0\xBB\xD1\x8C",
         L"\u041C\u043E\u0434\u0443\u043B\u044C"},
        {"caf\xC3\xA9 \xE2\x82\xAC", L"caf\u00E9 \u20AC"},
        // Outside the BMP: one wchar_t, no surrogate pair.
        {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"\xF4\x8F\xBF\xBF", std::wstring(1, static_cast<wchar_t>(0x10FFFF))},
        // Zero bytes inside a counted string are characters like any other.
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    // Each direction is compared with a literal and not with the other's output, so two errors
    // that cancel out in a round trip would still be seen.
    for (const auto& c : cases) {
        EXPECT_EQ(ToWide(CP_UTF8, c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(ToBytes(CP_UTF8, c.wide), c.utf8) << c.utf8;
    }
}

TEST_F(CodePages, OutputSizeRules) {
    // 2 bytes for U+042F, 4 for U+1F600 and 1 for z, so n is 7 while the wide count is 3.
    const std::string utf8 = "\xD0\xAF\xF0\x9F\x98\x80z";  // 3 characters
    const int n = static_cast<int>(utf8.size());
    // Larger than any size passed below, so a call that ignored its limit would still write inside
    // the array.
    wchar_t wide[8] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide, 3), 3);
    // A successful call need not reset the last error, so it is cleared to make sure the code read
    // below comes from the refused call.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    char bytes[16] = {};
    // The input is what the exact-size call left in wide. The refused call with room for 2 came in
    // between, so this also relies on it not having spoiled those three characters.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 3, nullptr, 0, nullptr, nullptr), n);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 3, bytes, n, nullptr, nullptr), n);
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(n)), utf8);
    SetLastError(0);
    // With 6 bytes the first two characters would fit exactly and just z is left out; the result
    // is still 0 and not a partial count.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 3, bytes, n - 1, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(CodePages, MinusOneLengthIncludesTheTerminator) {
    // Filled with '#' so that the terminator compared below must have been written by the call and
    // cannot be a leftover zero.
    wchar_t wide[8];
    std::fill(std::begin(wide), std::end(wide), L'#');
    // Five bytes make three characters, and the terminator is the fourth. With an explicit length
    // of 5 the count would be 3.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t\xC3\xA9", -1, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t\xC3\xA9", -1, wide, 8), 4);
    EXPECT_EQ(std::wstring(wide, 4), std::wstring(L"\u00E9t\u00E9\0", 4));

    char bytes[8];
    std::fill(std::begin(bytes), std::end(bytes), '#');
    EXPECT_EQ(WideCharToMultiByte(1251, 0, L"\u042F\u0439", -1, nullptr, 0, nullptr, nullptr), 3);
    EXPECT_EQ(WideCharToMultiByte(1251, 0, L"\u042F\u0439", -1, bytes, 8, nullptr, nullptr), 3);
    // The explicit count of 3 keeps the final zero in the comparison; built from the pointer
    // alone, the expected string would stop before it.
    EXPECT_EQ(std::string(bytes, 3), std::string("\xDF\xE9\0", 3));
}

// A broken sequence gives one U+FFFD for the longest start that could still have become valid, and
// decoding resumes at the byte that broke it. So F0 9F 98 before "(" gives one replacement and
// keeps the bracket. In E0 80 AF the 80 may not follow E0, so E0 is replaced alone, and 80 and AF,
// now stray, give one each: three in all.
TEST_F(CodePages, InvalidUtf8) {
    const wchar_t R = 0xFFFD;
    const struct {
        const char* name;
        std::string bytes;
        std::wstring lenient;
    } cases[] = {
        {"stray continuation", "a\x80z", {L'a', R, L'z'}},
        {"byte never in UTF-8", "\xFF", {R}},
        {"cut at the end", "a\xE2\x82", {L'a', R}},
        {"cut by another byte", "\xF0\x9F\x98(", {R, L'('}},
        {"overlong slash", "\xC0\xAF", {R, R}},
        {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}},
        {"encoded surrogate", "\xED\xA0\x80", {R, R, R}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"two leads", "\xC3\xC3\xA9", {R, L'\u00E9'}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToWide(CP_UTF8, c.bytes), c.lenient) << c.name;
        SetLastError(0);
        // The strict flag makes even the size query fail, so a caller learns of bad bytes before
        // it allocates anything.
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                      static_cast<int>(c.bytes.size()), nullptr, 0),
                  0)
            << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.name;
    }
    // Well-formed input passes under the same flag, which shows that the refusals above come from
    // the bytes and not from the flag.
    EXPECT_EQ(ToWide(CP_UTF8, "\xC3\xA9", MB_ERR_INVALID_CHARS), L"\u00E9");
}

// Runs of ASCII of every length around each kind of sequence, so that the sequence falls at
// every place of the words ASCII is read in; buffers of the exact size and one short.
TEST_F(CodePages, AsciiRunsAroundOtherSequences) {
    const wchar_t R = 0xFFFD;
    const struct {
        std::string bytes;
        std::wstring wide;
    } sequences[] = {
        {"\xC3\xA9", L"\u00E9"},
        {"\xE2\x82\xAC", L"\u20AC"},
        {"\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"\x80", {R}},
        {"\xE2\x82", {R}},
    };
    for (const auto& sequence : sequences) {
        // 0 to 17 bytes in front cover every offset within an 8-byte word, with two full words of
        // ASCII before the sequence at the top end.
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9, 16}) {
                const std::string bytes =
                    std::string(before, 'a') + sequence.bytes + std::string(after, 'z');
                const std::wstring wide =
                    std::wstring(before, L'a') + sequence.wide + std::wstring(after, L'z');
                SCOPED_TRACE(testing::Message() << before << " before, " << after << " after");
                const int n = static_cast<int>(bytes.size());
                EXPECT_EQ(ToWide(CP_UTF8, bytes), wide);
                // One element more than needed: the last '#' is the sentinel that shows a write
                // past the end.
                std::wstring out(wide.size() + 1, L'#');
                const int room = static_cast<int>(wide.size());
                SetLastError(0);
                // With a single expected character, room - 1 is 0, which turns the call into a
                // size query that returns 1. For longer texts it is a real buffer one short, and
                // the call returns 0.
                EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), n, out.data(), room - 1),
                          room == 1 ? room : 0);
                if (room > 1) {
                    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
                }
                EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), n, out.data(), room), room);
                EXPECT_EQ(out, wide + L"#");  // nothing written past the characters
                // A fault anywhere outweighs a buffer that is too small.
                if (room > 1) {
                    // Skipped when room is 1, since a single slot would then be enough and a
                    // well-formed text would succeed. With "aaa" before the stray 80, the slot is
                    // full after the first a, yet the error must name the bad byte that comes
                    // later.
                    const bool wellFormed = sequence.wide[0] != R;
                    SetLastError(0);
                    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n,
                                                  out.data(), 1),
                              0);
                    EXPECT_EQ(GetLastError(),
                              static_cast<DWORD>(wellFormed ? ERROR_INSUFFICIENT_BUFFER
                                                            : ERROR_NO_UNICODE_TRANSLATION));
                }
            }
        }
    }
}

TEST_F(CodePages, InvalidWideForUtf8) {
    // The two ends of the surrogate range, the first value past U+10FFFF, and a value with all
    // bits set. A wide surrogate is an error here even in a pair's place, because one wchar_t
    // carries a whole character.
    const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                               static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
    for (const wchar_t w : invalid) {
        const std::wstring text = {L'a', w, L'z'};
        // EF BF BD is U+FFFD in UTF-8, so the bad value is replaced and its neighbours stay.
        EXPECT_EQ(ToBytes(CP_UTF8, text), "a\xEF\xBF\xBDz") << std::hex << w;
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), 3, nullptr, 0,
                                      nullptr, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
}

// Every entry breaks one rule and keeps its other arguments valid, so the error code can be tied
// to that rule. The calls are stored as functions so that each runs after the last error is
// cleared; they hold references to the local buffers and must not outlive this test.
TEST_F(CodePages, InvalidArguments) {
    wchar_t wide[4];
    char bytes[4];
    BOOL used = FALSE;
    const struct {
        const char* name;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"zero length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"length below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"negative output size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, -1); },
         ERROR_INVALID_PARAMETER},
        {"null output with a size",
         [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4); },
         ERROR_INVALID_PARAMETER},
        {"unknown code page", [&] { return MultiByteToWideChar(12345, 0, "a", 1, wide, 4); },
         ERROR_INVALID_PARAMETER},
        {"flag UTF-8 does not take",
         [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 4); },
         ERROR_INVALID_FLAGS},
        {"wide null input",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, 1, bytes, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide zero length",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 0, bytes, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide null output with a size",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, nullptr, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide unknown code page",
         [&] { return WideCharToMultiByte(12345, 0, L"a", 1, bytes, 4, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"default char for UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, bytes, 4, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"used-default flag for UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, bytes, 4, nullptr, &used); },
         ERROR_INVALID_PARAMETER},
        {"UTF-8 only flag for 1251",
         [&] {
             // The letter a exists in 1251, so the flag is the one thing left to refuse.
             return WideCharToMultiByte(1251, WC_ERR_INVALID_CHARS, L"a", 1, bytes, 4, nullptr,
                                        nullptr);
         },
         ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// Bytes and characters from Microsoft's published tables.
TEST_F(CodePages, SingleBytePagesBothWays) {
    const struct {
        UINT codePage;
        unsigned char byte;
        wchar_t character;
    } cases[] = {
        {1251, 0xDF, L'\u042F'},   // Я
        {1251, 0xE9, L'\u0439'},   // й
        {1251, 0xC0, L'\u0410'},   // А
        {1251, 0xFF, L'\u044F'},   // я
        {1251, 0xA8, L'\u0401'},   // Ё
        {1251, 0xB8, L'\u0451'},   // ё
        {1251, 0xB9, L'\u2116'},   // №
        {1251, 0x88, L'\u20AC'},   // €
        {1251, 0x98, L'\u0098'},   // undefined: the C1 control of the same value
        {1251, 0x41, L'A'},        // ASCII
        {1252, 0xE9, L'\u00E9'},   // é
        {1252, 0x80, L'\u20AC'},   // €
        {1252, 0x9F, L'\u0178'},   // Ÿ
        {1252, 0x81, L'\u0081'},   // undefined
        {1250, 0x8A, L'\u0160'},   // Š
        {866, 0x9F, L'\u042F'},    // Я
        {20866, 0xF1, L'\u042F'},  // Я in KOI8-R
    };
    // Undefined bytes such as 0x98 in 1251 must survive both ways as well, so that no byte is lost
    // in a round trip. The int{} in the messages prints the byte as a number, not as a character.
    for (const auto& c : cases) {
        const std::string byte(1, static_cast<char>(c.byte));
        EXPECT_EQ(ToWide(c.codePage, byte), std::wstring(1, c.character))
            << c.codePage << " " << std::hex << int{c.byte};
        EXPECT_EQ(ToBytes(c.codePage, std::wstring(1, c.character)), byte)
            << c.codePage << " " << std::hex << int{c.byte};
    }
    // A Russian text and its 1251 bytes.
    const std::string bytes = "\xCC\xEE\xE4\xF3\xEB\xFC \xE4\xEB\xFF \xF0\xE0\xE1\xEE\xF2\xFB";
    const std::wstring text =
        L"\u041C\u043E\u0434\u0443\u043B\u044C \u0434\u043B\u044F "
        L"\u0440\u0430\u0431\u043E\u0442\u044B";  // Модуль для работы
    EXPECT_EQ(ToWide(1251, bytes), text);
    EXPECT_EQ(ToBytes(1251, text), bytes);
    // A zero byte between two letters is converted like the rest, in a single-byte page as in
    // UTF-8.
    EXPECT_EQ(ToWide(1251, std::string("\xDF\0\xDF", 3)), std::wstring(L"\u042F\0\u042F", 3));
}

// glibc's iconv program, fed each byte on a line of its own; -c drops what it cannot map.
std::vector<std::u32string> IconvLines(const char* charset, const std::string& input) {
    // A writable array, because mkstemp puts the chosen name in place of the X's.
    char path[] = "/tmp/win32-iconv-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fd);
    const std::string command =
        std::string("iconv -c -f ") + charset + " -t UTF-32LE " + path + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // Starts with one open line, and every newline opens another. Input that ends in a newline
    // thus leaves an empty line at the end: "A\nB\n" gives "A", "B" and "".
    std::vector<std::u32string> lines(1);
    unsigned char unit[4];
    while (pipe != nullptr && std::fread(unit, 1, 4, pipe) == 4) {
        // Put together from the lowest byte up, whatever the byte order of the host: 2F 04 00 00
        // gives 0x042F. The last byte is widened first, so that its shift cannot reach the sign
        // bit of an int.
        const char32_t c = unit[0] | unit[1] << 8 | unit[2] << 16 | char32_t{unit[3]} << 24;
        if (c == U'\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    if (pipe != nullptr) ::pclose(pipe);
    ::unlink(path);
    return lines;
}

TEST_F(CodePages, EveryByteAgreesWithIconv) {
    for (const char* charset : {"CP1251", "CP1252"}) {
        const UINT codePage = std::string(charset) == "CP1251" ? 1251 : 1252;
        std::string input;
        std::vector<unsigned char> order;
        for (unsigned b = 0; b < 256; ++b) {
            // A newline byte would be taken for a separator and shift every later line, so it is
            // left out and 255 bytes remain.
            if (b == '\n') continue;
            input.push_back(static_cast<char>(b));
            input.push_back('\n');
            order.push_back(static_cast<unsigned char>(b));
        }
        const std::vector<std::u32string> lines = IconvLines(charset, input);
        // Must stop the test, since lines is indexed up to order.size() below. If iconv cannot be
        // run, there is one empty line and the test ends here.
        ASSERT_GE(lines.size(), order.size()) << charset;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string byte(1, static_cast<char>(order[i]));
            const std::wstring wide = ToWide(codePage, byte);
            // Guards wide[0], and also catches the "<failed>" marker, which is eight characters
            // long.
            ASSERT_EQ(wide.size(), 1u);
            // Where iconv knows no character, Windows' table gives the byte's own value.
            const char32_t expected = lines[i].empty() ? order[i] : lines[i][0];
            EXPECT_EQ(static_cast<char32_t>(wide[0]), expected)
                << charset << " byte " << std::hex << int{order[i]};
            EXPECT_EQ(ToBytes(codePage, wide), byte)
                << charset << " byte " << std::hex << int{order[i]};
        }
    }
}

TEST_F(CodePages, UnmappableCharactersTakeTheDefault) {
    // Three wide characters, of which just the middle one has a byte in 1251.
    const std::wstring text = L"\u00E9\u042F\U0001F600";  // é has no 1251 byte, nor has 😀
    char bytes[8] = {};
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(1251, 0, text.data(), 3, bytes, 8, nullptr, &used), 3);
    EXPECT_EQ(std::string(bytes, 3), "?\xDF?");
    EXPECT_EQ(used, TRUE);
    // The caller's default replaces the '?' used when none is given.
    EXPECT_EQ(WideCharToMultiByte(1251, 0, text.data(), 3, bytes, 8, "*", &used), 3);
    EXPECT_EQ(std::string(bytes, 3), "*\xDF*");
    EXPECT_EQ(
        WideCharToMultiByte(1251, WC_NO_BEST_FIT_CHARS, L"\u042F", 1, bytes, 8, nullptr, &used), 1);
    // used was TRUE after the calls above, so this shows that the function also writes FALSE and
    // does not merely set the flag.
    EXPECT_EQ(used, FALSE);
}

TEST_F(CodePages, AnsiCodePageFollowsTheEnvironment) {
    // The fixture has removed the variable, so this is the page used without it.
    EXPECT_EQ(GetACP(), 1251u);
    EXPECT_EQ(ToWide(CP_ACP, "\xE9"), L"\u0439");

    ::setenv("TESMAR_ANSI_CODEPAGE", "1252", 1);
    // The new value counts at once, after GetACP has already answered 1251 in this process, so the
    // answer must not be cached.
    EXPECT_EQ(GetACP(), 1252u);
    for (const UINT ansi : {CP_ACP, CP_THREAD_ACP, CP_OEMCP}) {
        EXPECT_EQ(ToWide(ansi, "\xE9"), L"\u00E9") << ansi;
        EXPECT_EQ(ToBytes(ansi, L"\u00E9"), "\xE9") << ansi;
    }

    // A value counts only as a whole number that names a known page: "1252x" is not read as 1252,
    // and 12345 is a number without a page. Such values fall back to 1251 and not to the page set
    // before.
    for (const char* unusable : {"", "garbage", "1252x", "12345", "-1"}) {
        ::setenv("TESMAR_ANSI_CODEPAGE", unusable, 1);
        EXPECT_EQ(GetACP(), 1251u) << '"' << unusable << '"';
    }
    ::setenv("TESMAR_ANSI_CODEPAGE", "65001", 1);
    // 65001 is CP_UTF8, so the two bytes become one character; a single-byte page would give two.
    EXPECT_EQ(ToWide(CP_ACP, "\xC3\xA9"), L"\u00E9");
}

}  // namespace
