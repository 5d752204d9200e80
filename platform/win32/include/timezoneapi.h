#pragma once
// Time conversions and the time zone, from the C library's zone (TZ, /etc/localtime).

#include "minwinbase.h"

#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)

// Bias: minutes to add to local time to get UTC. StandardDate and DaylightDate give the
// changeovers as Windows writes a yearly rule: wYear 0, wMonth, wDayOfWeek, wDay the
// week of the month (5 = the last), and the local time of the changeover. A zone without
// daylight saving time has wMonth 0 in both.
typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// The zone's rule is read from the C library's zone for the current year: the names are
// its abbreviations, and a zone whose offsets changed over the years is described by the
// rule in force now, as Windows describes it.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

// Applies the yearly rule of the given zone to the year of the time. A null zone means the
// current one, with its full history from the C library.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, LPSYSTEMTIME lpLocalTime);
