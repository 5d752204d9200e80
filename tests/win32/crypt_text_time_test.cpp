// Base64 and hexadecimal texts; FILETIME, SYSTEMTIME and the time zone.

#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Outcome of one Decode call. The error is recorded only when the sizing call fails. The skip and
// flags fields come from the filling call, so they stay zero after such a refusal.
struct Decoded {
    bool ok;
    DWORD error;
    std::string bytes;
    DWORD skip, flags;
};

// Decodes in two calls: the first, with no buffer, asks for the size and the second fills a buffer
// of that size. The default length of ~0u stands for the full text.size(). A length of 0 goes
// through to the API unchanged, because there it has a meaning of its own.
Decoded Decode(const std::wstring& text, DWORD flags, DWORD length = ~0u) {
    Decoded result{};
    const DWORD cch = length == ~0u ? static_cast<DWORD>(text.size()) : length;
    DWORD size = 0;
    if (!CryptStringToBinaryW(text.c_str(), cch, flags, nullptr, &size, nullptr, nullptr)) {
        // Read at once, since a later API call may overwrite the thread's last error.
        result.error = GetLastError();
        return result;
    }
    std::vector<BYTE> buffer(size);
    result.ok = CryptStringToBinaryW(text.c_str(), cch, flags, buffer.data(), &size, &result.skip,
                                     &result.flags) != FALSE;
    // After the filling call, size holds the number of bytes decoded, so it is this value and not
    // the buffer's own size that bounds the result.
    result.bytes.assign(buffer.begin(), buffer.begin() + size);
    return result;
}

// A refusal has to come from the sizing call, because Decode keeps an error code from there alone.
// The number of digits decides what can be decoded: a lone Q carries 6 bits, too few for a byte,
// while QUJ carries 18 and yields the two bytes AB.
TEST(Base64Text, DecodesWhatWindowsAccepts) {
    struct Case {
        const wchar_t* text;
        DWORD flags;
        const char* bytes;  // null: refused with ERROR_INVALID_DATA
    } const cases[] = {
        {L"QQ==", CRYPT_STRING_BASE64_ANY, "A"},
        {L"QUI=", CRYPT_STRING_BASE64_ANY, "AB"},
        {L"QUJD", CRYPT_STRING_BASE64_ANY, "ABC"},
        {L"QUJ", CRYPT_STRING_BASE64, "AB"},  // padding may be left out
        {L" QU\r\nJD\tRA== \n", CRYPT_STRING_BASE64_ANY, "ABCD"},
        {L"-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n",
         CRYPT_STRING_BASE64_ANY, "ABC"},
        {L"-----BEGIN PRIVATE THING-----\nQUJD\n-----END PRIVATE THING-----",
         CRYPT_STRING_BASE64HEADER, "ABC"},
        {L"QUJD", CRYPT_STRING_BASE64HEADER, nullptr},
        {L"-----BEGIN CERTIFICATE-----\nQUJD\n", CRYPT_STRING_BASE64_ANY, nullptr},
        {L"", CRYPT_STRING_BASE64_ANY, nullptr},
        {L" \r\n", CRYPT_STRING_BASE64_ANY, nullptr},
        {L"Q", CRYPT_STRING_BASE64_ANY, nullptr},
        {L"QQ=", CRYPT_STRING_BASE64_ANY, nullptr},
        {L"QQ==QQ==", CRYPT_STRING_BASE64_ANY, nullptr},
        {L"Q===", CRYPT_STRING_BASE64_ANY, nullptr},
        {L"QU-D", CRYPT_STRING_BASE64_ANY, nullptr},
        {L"QUJ\x0414", CRYPT_STRING_BASE64_ANY, nullptr},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the offset from the start of the array identifies a failing
        // one.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        const Decoded d = Decode(c.text, c.flags);
        if (c.bytes) {
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.bytes, c.bytes);
        } else {
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_INVALID_DATA));
        }
    }
}

// CRYPT_STRING_BASE64_ANY accepts both the form with header lines and the bare one, and the
// reported flags tell the caller which of the two matched.
TEST(Base64Text, ReportsHeaderSkipAndFormat) {
    const std::wstring pem = L"junk-----BEGIN X-----\nQUJD\n-----END X-----";
    Decoded d = Decode(pem, CRYPT_STRING_BASE64_ANY);
    ASSERT_TRUE(d.ok);
    // The skip covers the text before the header and the header itself: 4 characters of junk and
    // 17 of -----BEGIN X----- make 21. The line feed that follows is not counted.
    EXPECT_EQ(d.skip, 21u);
    EXPECT_EQ(d.flags, static_cast<DWORD>(CRYPT_STRING_BASE64HEADER));
    d = Decode(L"QUJD", CRYPT_STRING_BASE64_ANY);
    EXPECT_EQ(d.flags, static_cast<DWORD>(CRYPT_STRING_BASE64));
}

TEST(Base64Text, LengthRulesAndBuffers) {
    // An explicit length counts every character, a zero among them; 0 reads to the zero.
    const std::wstring withZero(L"QUJD\0QUJD", 9);
    // The default length is 9 here, so the embedded zero is part of the input and is refused as a
    // character that is not a Base64 digit.
    EXPECT_EQ(Decode(withZero, CRYPT_STRING_BASE64_ANY).error,
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(Decode(withZero, CRYPT_STRING_BASE64_ANY, 4).bytes, "ABC");
    EXPECT_EQ(Decode(withZero, CRYPT_STRING_BASE64_ANY, 0).bytes, "ABC");

    // QUJD decodes to three bytes and the buffer has two. The call must fail and still replace
    // size with the 3 it needs, so that the caller can retry.
    BYTE small[2];
    DWORD size = sizeof small;
    EXPECT_FALSE(
        CryptStringToBinaryW(L"QUJD", 4, CRYPT_STRING_BASE64, small, &size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 3u);
}

// A separate encoder that supplies the input, so the decoder is not checked against the API's own
// output. Empty input gives an empty text.
std::wstring Base64Of(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Packs three bytes into 24 bits, with zeros for those beyond the end. The cast to BYTE
        // keeps a negative char from spreading its sign bits over the bytes already packed.
        uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (i + k < bytes.size() ? static_cast<BYTE>(bytes[i + k]) : 0);
        // One byte needs two digits, two need three and three need four; padding fills the rest.
        // For "A" the group is 0x410000 and digits is 2, the two top sextets are both 16, and the
        // text becomes QQ==.
        const std::size_t digits = std::min<std::size_t>(bytes.size() - i, 3) + 1;
        for (std::size_t k = 0; k < 4; ++k)
            text += k < digits ? static_cast<wchar_t>(kDigits[group >> (18 - 6 * k) & 63]) : L'=';
    }
    return text;
}

// Long texts, broken by white space at every place a group of four can be broken, and
// spoilt at every place: the decoding never depends on where the text's groups fall.
TEST(Base64Text, BreaksAndFaultsAnywhereInLongTexts) {
    std::string bytes;
    // As 37 is odd, the 100 values are distinct modulo 256. They include bytes above 127, such as
    // 159 for i = 4, so sign handling is exercised too.
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    // The lengths cover all three padding states. 47, 48 and 49 bytes lie around a text of 64
    // characters: they encode to 64, 64 and 68.
    for (std::size_t length : {1, 2, 3, 4, 5, 47, 48, 49, 100}) {
        const std::string data = bytes.substr(0, length);
        const std::wstring text = Base64Of(data);
        for (std::size_t every : {1, 2, 3, 5, 7, 64}) {
            for (const wchar_t* gap : {L" ", L"\r\n", L"\t \n"}) {
                std::wstring broken;
                for (std::size_t i = 0; i < text.size(); ++i) {
                    // The gap goes in front of character i. The test for i == 0 makes each text
                    // start with white space whatever the interval, and an interval of 64 puts the
                    // next gap before character 63.
                    if (i % every == every - 1 || i == 0) broken += gap;
                    broken += text[i];
                }
                SCOPED_TRACE(testing::Message() << length << " bytes, a gap every " << every);
                const Decoded d = Decode(broken, CRYPT_STRING_BASE64_ANY);
                EXPECT_TRUE(d.ok);
                EXPECT_EQ(d.bytes, data);
            }
        }
        // The position runs over the padding as well, so an equals sign replaced by a fault must
        // also be refused.
        for (std::size_t at = 0; at < text.size(); ++at) {
            for (wchar_t fault : {L'*', L'\x00E9', L'-'}) {
                // Each round starts from a fresh copy, so there is exactly one fault in the text.
                std::wstring spoilt = text;
                spoilt[at] = fault;
                SCOPED_TRACE(testing::Message() << length << " bytes, spoilt at " << at);
                EXPECT_EQ(Decode(spoilt, CRYPT_STRING_BASE64_ANY).error,
                          static_cast<DWORD>(ERROR_INVALID_DATA));
            }
        }
        // Data after padding, wherever the padding stands.
        if (text.back() == L'=') {
            // Only a padded text can be used for this: without padding, the doubled text would be
            // valid Base64 for the data twice over.
            EXPECT_EQ(Decode(text + text, CRYPT_STRING_BASE64_ANY).error,
                      static_cast<DWORD>(ERROR_INVALID_DATA));
        }
        // A buffer one byte short is refused with the size it needs, and nothing is written
        // past it.
        std::vector<BYTE> buffer(length, 0xA5);
        // The buffer really has length bytes but the API is told of one fewer, which turns the
        // last 0xA5 into a guard byte. For a length of 1 the stated size is 0 with a buffer that
        // is not null, and this must count as too small and not as a size query.
        DWORD size = static_cast<DWORD>(length - 1);
        EXPECT_FALSE(CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()),
                                          CRYPT_STRING_BASE64, buffer.data(), &size, nullptr,
                                          nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(size, length);
        EXPECT_EQ(buffer.back(), 0xA5);
    }
}

// Takes the API through its three answers: the size query, a buffer one character short, and the
// successful call. For the bytes 01 0A without a line end the query gives 6, a size of 5 is
// refused, and success reports 5. The checks are EXPECT ones because ASSERT cannot be used in a
// function that returns a value.
std::wstring HexText(const std::vector<BYTE>& bytes, DWORD flags) {
    DWORD size = 0;
    EXPECT_TRUE(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr,
                                     &size));
    std::wstring text(size, L'\0');
    // A separate variable, because the API may write to the size it is given and the call that
    // succeeds still needs the full one.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags,
                                      text.data(), &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_TRUE(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags,
                                     text.data(), &size));
    EXPECT_EQ(size, text.size() - 1);  // filled: the characters without the terminator
    // Drops the terminator, which would otherwise be a real last character of the string and make
    // comparisons with literals fail.
    text.resize(size);
    return text;
}

TEST(HexText, WritesLowerCasePairsSeparatedByBlanks) {
    // Seventeen bytes are one more than a line of sixteen holds, so the last one, 16 * 15 = 240 =
    // f0, shows what separates two lines. With CRYPT_STRING_NOCRLF this is a blank, and nothing
    // follows the final pair.
    std::vector<BYTE> seventeen(17);
    for (std::size_t i = 0; i < seventeen.size(); ++i) seventeen[i] = static_cast<BYTE>(i * 15);
    const std::wstring firstLine = L"00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1";
    EXPECT_EQ(HexText({0x01, 0x0A}, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF), L"01 0a");
    EXPECT_EQ(HexText({0x01, 0x0A}, CRYPT_STRING_HEX), L"01 0a\r\n");
    EXPECT_EQ(HexText(seventeen, CRYPT_STRING_HEX), firstLine + L"\r\nf0\r\n");
    EXPECT_EQ(HexText(seventeen, CRYPT_STRING_HEX | CRYPT_STRING_NOCR), firstLine + L"\nf0\n");
    EXPECT_EQ(HexText(seventeen, CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF), firstLine + L" f0");
    DWORD size = 0;
    // Empty input is valid and needs room for the terminator alone, without a line end.
    EXPECT_TRUE(CryptBinaryToStringW(nullptr, 0, CRYPT_STRING_HEX, nullptr, &size));
    EXPECT_EQ(size, 1u);
}

// Splits a 64-bit count into the two halves of a FILETIME; the first cast keeps the low 32 bits.
// Ticks is the inverse.
FILETIME FileTime(uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

uint64_t Ticks(const FILETIME& ft) {
    // Widening has to come before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Leaves wDayOfWeek at zero. SystemTimeToFileTime ignores that field, so the dates need no correct
// weekday as input.
SYSTEMTIME Date(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// A tick is 100 nanoseconds and the count starts at 1 January 1601, hence the 0 of the first case.
// 2100 is not a leap year, so its 1 March directly follows 28 February; weekdays count from Sunday
// as 0.
TEST(FileTime, ConvertsBothWaysOnTheWholeCalendar) {
    struct Case {
        SYSTEMTIME st;
        uint64_t ticks;
        WORD weekday;
    } const cases[] = {
        {Date(1601, 1, 1), 0, 1},
        {Date(1970, 1, 1), 116444736000000000ull, 4},
        {Date(2024, 2, 29, 23, 59, 59, 999), 133537247999990000ull, 4},
        {Date(2100, 3, 1), 157520160000000000ull, 1},
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(Ticks(ft), c.ticks);
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.weekday);
    }
    // Each date breaks a single limit: 29 February in a common year, month 13, a year before 1601,
    // hour 24, 31 April and day 0.
    for (const SYSTEMTIME& bad : {Date(2023, 2, 29), Date(2024, 13, 1), Date(1600, 12, 31),
                                  Date(2024, 1, 1, 24), Date(2024, 4, 31), Date(2024, 1, 0)}) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The smallest count with the top bit set, which would be negative as a signed number, is
    // already out of range.
    const FILETIME tooLate = FileTime(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &st));
}

TEST(FileTime, CompareAndTheClock) {
    // The low half of a is 5 and that of b is 0, so a comparison that did not put the high halves
    // first would get the order wrong.
    const FILETIME a = FileTime(5), b = FileTime(0x100000000ull);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);

    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &ft));
    // Subtracts the ticks from 1601 to 1970 and divides by ten million ticks a second, which gives
    // Unix time. The two clocks are read one after the other, so a difference of up to two seconds
    // is allowed.
    const auto unix = static_cast<int64_t>((Ticks(ft) - 116444736000000000ull) / 10000000ull);
    EXPECT_LE(std::llabs(unix - static_cast<int64_t>(::time(nullptr))), 2);
}

// Runs with TZ set to a POSIX zone rule, so that no zone database is needed.
class TimeZone : public ::testing::Test {
protected:
    // Changing the variable alone may not reach the C library's zone state; tzset makes it read TZ
    // again.
    void Use(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // The environment belongs to the whole process, so the zone is taken out before another test
    // can run under it.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
    // With a null tzi the API uses the current zone, which is the one set by Use.
    static SYSTEMTIME Local(const TIME_ZONE_INFORMATION* tzi, const SYSTEMTIME& utc) {
        SYSTEMTIME local{};
        EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(tzi, &utc, &local));
        return local;
    }
    static std::string Text(const SYSTEMTIME& st) {
        char text[64];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth,
                      st.wDay, st.wHour, st.wMinute, st.wSecond);
        return text;
    }
    // Asks the C library whether the zone in TZ has daylight time today, since the expected zone
    // id depends on the day the test runs.
    static bool DaylightNow() {
        const time_t now = ::time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        return tm.tm_isdst > 0;
    }
};

TEST_F(TimeZone, RuleOfAZoneWithDaylightSavingTime) {
    // POSIX offsets count hours west of Greenwich. A rule Mm.w.d gives month, week and weekday,
    // and the change is at 2:00 when no time is stated.
    Use("EST5EDT,M3.2.0,M11.1.0");
    TIME_ZONE_INFORMATION tzi{};
    const DWORD id = GetTimeZoneInformation(&tzi);
    EXPECT_EQ(id, DaylightNow() ? DWORD{TIME_ZONE_ID_DAYLIGHT} : DWORD{TIME_ZONE_ID_STANDARD});
    // Bias is in minutes and is added to local time to get UTC: 300 in winter, and 300 - 60 = 240
    // in summer.
    EXPECT_EQ(tzi.Bias, 300);
    EXPECT_EQ(tzi.StandardBias, 0);
    EXPECT_EQ(tzi.DaylightBias, -60);
    EXPECT_STREQ(tzi.StandardName, L"EST");
    EXPECT_STREQ(tzi.DaylightName, L"EDT");
    // Second Sunday of March at 2:00, first Sunday of November at 2:00.
    EXPECT_EQ(tzi.DaylightDate.wMonth, 3);
    EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);
    // In a rule that recurs yearly wDay is not a date but the occurrence of the weekday within the
    // month, so 2 means the second Sunday.
    EXPECT_EQ(tzi.DaylightDate.wDay, 2);
    EXPECT_EQ(tzi.DaylightDate.wHour, 2);
    EXPECT_EQ(tzi.StandardDate.wMonth, 11);
    EXPECT_EQ(tzi.StandardDate.wDay, 1);
    EXPECT_EQ(tzi.StandardDate.wHour, 2);

    // The changeovers of 2026 (8 March, 1 November) and of another year under the same rule.
    struct Case {
        SYSTEMTIME utc;
        const char* local;
    } const cases[] = {
        {Date(2026, 3, 8, 6, 59, 59), "2026-03-08 01:59:59"},
        {Date(2026, 3, 8, 7, 0, 0), "2026-03-08 03:00:00"},
        {Date(2026, 11, 1, 5, 59, 59), "2026-11-01 01:59:59"},
        {Date(2026, 11, 1, 6, 0, 0), "2026-11-01 01:00:00"},
        {Date(2031, 7, 1, 12, 0, 0), "2031-07-01 08:00:00"},
        {Date(2031, 12, 31, 23, 0, 0), "2031-12-31 18:00:00"},
    };
    // In March 2:00 EST is 07:00 UTC, so the local clock jumps from 01:59:59 to 03:00:00. In
    // November 2:00 EDT is 06:00 UTC, and the clock returns to 01:00:00.
    for (const Case& c : cases) {
        EXPECT_EQ(Text(Local(&tzi, c.utc)), c.local);
        EXPECT_EQ(Text(Local(nullptr, c.utc)), c.local);  // the C library's own answer
    }
}

TEST_F(TimeZone, SouthernZoneAndZoneWithoutDaylightTime) {
    // A zone east of Greenwich has a negative offset. Daylight time runs from October to April,
    // across the turn of the year, so January gets 600 + 60 minutes and July 600.
    Use("AEST-10AEDT,M10.1.0,M4.1.0/3");
    TIME_ZONE_INFORMATION tzi{};
    // Which of the valid ids is returned depends on the date of the run, so only failure is ruled
    // out.
    ASSERT_NE(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_INVALID);
    EXPECT_EQ(tzi.Bias, -600);
    EXPECT_EQ(Text(Local(&tzi, Date(2027, 1, 15, 0, 0, 0))), "2027-01-15 11:00:00");
    EXPECT_EQ(Text(Local(&tzi, Date(2027, 7, 15, 0, 0, 0))), "2027-07-15 10:00:00");

    Use("MSK-3");
    EXPECT_EQ(GetTimeZoneInformation(&tzi), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(tzi.Bias, -180);
    // Month 0 marks a zone without changeovers. The structure still held the October rule of the
    // previous zone, so the call must overwrite this field.
    EXPECT_EQ(tzi.DaylightDate.wMonth, 0);
    EXPECT_EQ(Text(Local(&tzi, Date(2021, 3, 5, 11, 7, 9))), "2021-03-05 14:07:09");
}

}  // namespace
