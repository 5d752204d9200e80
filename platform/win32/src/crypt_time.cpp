// FILETIME and SYSTEMTIME arithmetic and the time zone, on the proleptic Gregorian
// calendar, so that the whole FILETIME range works whatever time_t can hold.

#include "crypt_internal.h"

#include <fileapi.h>
#include <sysinfoapi.h>
#include <timezoneapi.h>

#include <time.h>

#include <cstring>
#include <optional>

namespace tesmar::win32::detail {
namespace {

// A tick is the FILETIME unit of 100 nanoseconds. Ticks are counted from 1601-01-01 and held in
// int64_t here, while days passed to the calendar functions count from 1970-01-01; kUnixEpochDays
// converts between the two.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 134774;

// Days since 1970-01-01 (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February are counted with the year before, so the leap day falls at the end of a
    // year and month lengths follow one formula. For 1970-01-01: y = 1969, era 4, yoe 369, doy
    // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division truncates toward zero; the - 399 makes it round down for negative years, so
    // that yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 gives era 4 and doe 135080, then yoe 369, doy 306 and mp 10,
// which is January 1; the year moves on from 1969 to 1970 because January belongs to the
// March-based year before.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days passed so far out of doe, so that dividing by 365 gives the year within
    // the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly. Callers check the month first.
unsigned DaysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday.
unsigned WeekdayOfUnixDays(int64_t days) { return static_cast<unsigned>(((days % 7) + 11) % 7); }

// Gives nullopt for a date or time that does not exist; wDayOfWeek is ignored. The month is tested
// before DaysInMonth uses it, so the order of the conditions matters. Starting at 1601 keeps the
// result at 0 or more, and 30827 is the last year that fits whole into a signed 64-bit tick count.
std::optional<int64_t> TicksOf(const SYSTEMTIME& st) {
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999) {
        return std::nullopt;
    }
    const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kUnixEpochDays;
    return days * kTicksPerDay +
           ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * kTicksPerSecond +
           st.wMilliseconds * int64_t{10000};
}

// ticks must not be negative, since / and % would then round toward zero and give negative fields.
// Anything finer than a millisecond is dropped, so converting a FILETIME there and back may lose
// up to 9999 ticks.
SYSTEMTIME SystemTimeOf(int64_t ticks) {
    const int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - kUnixEpochDays, y, m, d);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    // Day 0 of the Unix count is a Thursday, 4; the helper adds 4 + 7 so that days before 1970
    // also give a positive remainder. 1601-01-01 is day -134774, remainder -3, and (-3 + 11) % 7 =
    // 1, a Monday.
    st.wDayOfWeek = static_cast<WORD>(WeekdayOfUnixDays(days - kUnixEpochDays));
    st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    st.wMinute = static_cast<WORD>(rest / kTicksPerMinute);
    rest %= kTicksPerMinute;
    st.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    st.wMilliseconds = static_cast<WORD>((rest % kTicksPerSecond) / 10000);
    return st;
}

// A FILETIME with its top bit set comes out negative, which is how FileTimeToSystemTime recognises
// it.
int64_t TicksOf(const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime);
}

FILETIME FileTimeOf(uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// ---- The C library's zone -----------------------------------------------------------

struct LocalState {
    bool dst;
    long offset;  // seconds east of UTC
    std::string zone;
};

// localtime_r need not read the TZ setting itself, so the public functions call tzset before they
// get here. A negative tm_isdst, meaning unknown, counts as standard time.
LocalState LocalAt(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return LocalState{tm.tm_isdst > 0, tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : ""};
}

// The zone name is left out on purpose of the comparison: a new abbreviation with the same offset
// and flag is not a changeover.
bool SameState(const LocalState& a, const LocalState& b) {
    return a.dst == b.dst && a.offset == b.offset;
}

struct Transition {
    time_t at;  // first second of the new state
    LocalState before, after;
};

// The changes of the zone's state within [from, to), found day by day and then narrowed
// to the second.
std::vector<Transition> TransitionsBetween(time_t from, time_t to) {
    std::vector<Transition> result;
    LocalState previous = LocalAt(from);
    for (time_t t = from + 86400; t <= to; t += 86400) {
        const LocalState current = LocalAt(t);
        if (!SameState(previous, current)) {
            time_t lo = t - 86400, hi = t;  // state(lo) == previous, state(hi) != previous
            // Halves a day down to one second in about 17 steps. hi ends as the first second of
            // the new state.
            while (hi - lo > 1) {
                const time_t mid = lo + (hi - lo) / 2;
                if (SameState(LocalAt(mid), previous)) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            result.push_back(Transition{hi, previous, LocalAt(hi)});
        }
        previous = current;
    }
    return result;
}

// The yearly rule of a changeover, from the local time (in the old offset) at which it
// happens.
SYSTEMTIME RuleOf(const Transition& transition) {
    const int64_t localTicks =
        (static_cast<int64_t>(transition.at) + transition.before.offset) * kTicksPerSecond +
        kUnixEpochDays * kTicksPerDay;
    SYSTEMTIME local = SystemTimeOf(localTicks);
    SYSTEMTIME rule{};
    rule.wMonth = local.wMonth;
    rule.wDayOfWeek = local.wDayOfWeek;
    // wDay is the week within the month, and 5 stands for the last one. March 31 + 7 exceeds 31
    // and gives 5; March 10 gives 9 / 7 + 1 = 2, the second such weekday.
    rule.wDay = static_cast<WORD>(
        local.wDay + 7u > DaysInMonth(local.wYear, local.wMonth) ? 5 : (local.wDay - 1) / 7 + 1);
    rule.wHour = local.wHour;
    rule.wMinute = local.wMinute;
    rule.wSecond = local.wSecond;
    return rule;
}

// Cuts the name to 31 characters; the memset supplies the terminating null.
void CopyName(WCHAR (&target)[32], const std::string& name) {
    std::memset(target, 0, sizeof target);
    for (std::size_t i = 0; i < name.size() && i < 31; ++i) {
        target[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
    }
}

// The moment of a rule's changeover in a year, as local ticks (in the offset before it).
int64_t ChangeoverTicks(int64_t year, const SYSTEMTIME& rule) {
    unsigned day = rule.wDay;
    if (rule.wYear == 0) {
        const int64_t first = DaysFromCivil(year, rule.wMonth, 1);
        const unsigned firstWeekday = WeekdayOfUnixDays(first);
        // Finds the first such weekday of the month and adds whole weeks. For the last Sunday of
        // October 2024, the 1st is a Tuesday, so 1 + 5 + 28 = 34, and the loop below takes off a
        // week to reach the 27th.
        day = 1 + (rule.wDayOfWeek + 7 - firstWeekday) % 7 + (rule.wDay - 1) * 7u;
        while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
    }
    const int64_t days = DaysFromCivil(year, rule.wMonth, day) + kUnixEpochDays;
    return days * kTicksPerDay +
           ((rule.wHour * 60 + rule.wMinute) * 60 + rule.wSecond) * kTicksPerSecond +
           rule.wMilliseconds * int64_t{10000};
}

// Must pass before ChangeoverTicks is called, since the month indexes a table there. wDay is a
// week number from 1 to 5 in a yearly rule and a day of the month otherwise.
bool ValidRule(const SYSTEMTIME& rule) {
    return rule.wMonth >= 1 && rule.wMonth <= 12 && rule.wDay >= 1 && rule.wDay <= 31 &&
           rule.wDayOfWeek <= 6 && rule.wHour <= 23 && rule.wMinute <= 59 &&
           (rule.wYear != 0 || rule.wDay <= 5);
}

}  // namespace

// Does no range checks, unlike TicksOf; the caller supplies a real date from 1601 on. 1970-01-01
// 00:00:00 gives 134774 * 864000000000 = 116444736000000000.
uint64_t FileTimeFromCivil(int64_t year, unsigned month, unsigned day, unsigned hour,
                           unsigned minute, unsigned second) {
    const int64_t days = DaysFromCivil(year, month, day) + kUnixEpochDays;
    return static_cast<uint64_t>(days * kTicksPerDay +
                                 ((hour * 60 + minute) * 60 + second) * kTicksPerSecond);
}

}  // namespace tesmar::win32::detail

using namespace tesmar::win32::detail;

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Moves the Unix seconds to the 1601 epoch before scaling them, then adds the nanoseconds in
    // units of 100.
    const int64_t ticks =
        (static_cast<int64_t>(now.tv_sec) + kUnixEpochDays * 86400) * kTicksPerSecond +
        now.tv_nsec / 100;
    *lpSystemTime = SystemTimeOf(ticks);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (lpSystemTime == nullptr || lpFileTime == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const std::optional<int64_t> ticks = TicksOf(*lpSystemTime);
    if (!ticks) return Fail(ERROR_INVALID_PARAMETER);
    *lpFileTime = FileTimeOf(static_cast<uint64_t>(*ticks));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const int64_t ticks = TicksOf(*lpFileTime);
    if (ticks < 0) return Fail(ERROR_INVALID_PARAMETER);  // past 0x7FFFFFFFFFFFFFFF
    *lpSystemTime = SystemTimeOf(ticks);
    return TRUE;
}

// Both pointers must be valid, as they are read directly. The halves are joined as unsigned
// numbers, so a value with the top bit set sorts last.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    const auto a =
        (static_cast<uint64_t>(lpFileTime1->dwHighDateTime) << 32) | lpFileTime1->dwLowDateTime;
    const auto b =
        (static_cast<uint64_t>(lpFileTime2->dwHighDateTime) << 32) | lpFileTime2->dwLowDateTime;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Derives the Windows description from what the C library says about the current UTC year: it
// collects the year's state changes, picks one standard and one daylight state, and turns the
// first change in each direction into a yearly rule.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
    if (lpTimeZoneInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    tzset();
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    const int64_t year = utc.tm_year + 1900;
    const auto yearStart = static_cast<time_t>(DaysFromCivil(year, 1, 1) * 86400);
    const auto yearEnd = static_cast<time_t>(DaysFromCivil(year + 1, 1, 1) * 86400);

    const LocalState current = LocalAt(now);
    const std::vector<Transition> transitions = TransitionsBetween(yearStart, yearEnd);
    // The current state takes precedence; a changeover fills in just the side that is still empty.
    std::optional<LocalState> standard, daylight;
    if (!current.dst) standard = current;
    if (current.dst) daylight = current;
    const Transition* toDaylight = nullptr;
    const Transition* toStandard = nullptr;
    // A change that moves the offset but leaves the daylight flag as it was matches neither branch
    // and sets no rule.
    for (const Transition& t : transitions) {
        if (!t.before.dst && t.after.dst) {
            if (!toDaylight) toDaylight = &t;
            if (!standard) standard = t.before;
            if (!daylight) daylight = t.after;
        } else if (t.before.dst && !t.after.dst) {
            if (!toStandard) toStandard = &t;
            if (!standard) standard = t.after;
            if (!daylight) daylight = t.before;
        }
    }
    // Reached when daylight time is in force now and no change into or out of it falls within the
    // year.
    if (!standard) standard = LocalAt(yearStart);

    TIME_ZONE_INFORMATION& tzi = *lpTimeZoneInformation;
    std::memset(&tzi, 0, sizeof tzi);
    // Windows counts minutes to add to local time to get UTC, the opposite sign of tm_gmtoff: an
    // offset of 3600 gives -60. StandardBias stays 0, since Bias already describes standard time.
    tzi.Bias = static_cast<LONG>(-standard->offset / 60);
    CopyName(tzi.StandardName, standard->zone);
    // A yearly rule needs both changeovers. Without them the two dates stay zeroed, and their
    // month 0 tells SystemTimeToTzSpecificLocalTime that there is no daylight time.
    if (!toDaylight || !toStandard || !daylight) {
        CopyName(tzi.DaylightName, standard->zone);
        return TIME_ZONE_ID_UNKNOWN;
    }
    CopyName(tzi.DaylightName, daylight->zone);
    // Relative to Bias: offsets of 3600 and 7200 give -60.
    tzi.DaylightBias = static_cast<LONG>(-(daylight->offset - standard->offset) / 60);
    tzi.DaylightDate = RuleOf(*toDaylight);
    tzi.StandardDate = RuleOf(*toStandard);
    return current.dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

// Without a time zone the C library's offset at that very moment is used; otherwise the offset
// follows from the biases and rules passed in.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime) {
    if (lpUniversalTime == nullptr || lpLocalTime == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::optional<int64_t> utc = TicksOf(*lpUniversalTime);
    if (!utc) return Fail(ERROR_INVALID_PARAMETER);

    int64_t offsetTicks;  // local minus UTC
    if (lpTimeZoneInformation == nullptr) {
        tzset();
        const auto seconds = static_cast<time_t>(*utc / kTicksPerSecond - kUnixEpochDays * 86400);
        offsetTicks = LocalAt(seconds).offset * kTicksPerSecond;
    } else {
        const TIME_ZONE_INFORMATION& tzi = *lpTimeZoneInformation;
        // Month 0 in either date means no changeovers, so Bias alone applies and the rules are not
        // validated.
        if (tzi.StandardDate.wMonth == 0 || tzi.DaylightDate.wMonth == 0) {
            offsetTicks = -int64_t{tzi.Bias} * kTicksPerMinute;
        } else {
            if (!ValidRule(tzi.StandardDate) || !ValidRule(tzi.DaylightDate)) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            const int64_t year = lpUniversalTime->wYear;
            const int64_t standardBias = int64_t{tzi.Bias} + tzi.StandardBias;
            const int64_t daylightBias = int64_t{tzi.Bias} + tzi.DaylightBias;
            // Daylight time begins at a local standard time and ends at a local daylight time.
            const int64_t daylightStart =
                ChangeoverTicks(year, tzi.DaylightDate) + standardBias * kTicksPerMinute;
            // The last Sunday of October at 03:00 with a daylight bias of -120 gives 01:00 UTC.
            // Both bounds are in UTC, so they can be compared with the input directly.
            const int64_t daylightEnd =
                ChangeoverTicks(year, tzi.StandardDate) + daylightBias * kTicksPerMinute;
            // In the southern hemisphere daylight time starts late in the year and ends early in
            // it, so start lies after end and the period wraps around New Year. January is then
            // daylight time because it comes before the end.
            const bool daylight = daylightStart < daylightEnd
                                      ? *utc >= daylightStart && *utc < daylightEnd
                                      : *utc >= daylightStart || *utc < daylightEnd;
            // A bias is UTC minus local time, hence the sign: -120 minutes becomes two hours
            // ahead.
            offsetTicks = -(daylight ? daylightBias : standardBias) * kTicksPerMinute;
        }
    }
    const int64_t local = *utc + offsetTicks;
    // The first hours of 1601 in a zone west of UTC fall before the FILETIME epoch, which
    // SystemTimeOf cannot represent.
    if (local < 0) return Fail(ERROR_INVALID_PARAMETER);
    *lpLocalTime = SystemTimeOf(local);
    return TRUE;
}
