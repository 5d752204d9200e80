/*
 * Answers version checks by comparing the system version, read from the environment, with the
 * caller's wanted values. Callers first build a condition mask with VerSetConditionMask, three
 * bits per field, and pass it to VerifyVersionInfoW, which reads each condition back through
 * ConditionOf. Both sides must therefore agree on the bit layout. No state is kept between calls.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errhandlingapi.h"
#include "winbase.h"
#include "winerror.h"

namespace {

struct SystemVersion {
    DWORD major = 10, minor = 0;
    WORD servicePack = 0;
    BYTE productType = VER_NT_WORKSTATION;
};

SystemVersion Current() {
    SystemVersion v;
    // Fewer than two numbers leave the default 10.0 in place: "6" is ignored, "6.1" gives 6.1 with
    // service pack 0, and "6.1.1" gives service pack 1.
    if (const char* text = std::getenv("TESMAR_OS_VERSION")) {
        unsigned major = 0, minor = 0, sp = 0;
        int n = std::sscanf(text, "%u.%u.%u", &major, &minor, &sp);
        if (n >= 2) {
            v.major = major;
            v.minor = minor;
            v.servicePack = static_cast<WORD>(n == 3 ? sp : 0);
        }
    }
    if (const char* type = std::getenv("TESMAR_OS_PRODUCT_TYPE")) {
        // The match is exact and case-sensitive; any other text keeps the workstation type.
        if (!std::strcmp(type, "server")) v.productType = VER_NT_SERVER;
        if (!std::strcmp(type, "domaincontroller")) v.productType = VER_NT_DOMAIN_CONTROLLER;
    }
    return v;
}

// The field must be a single bit. Its position picks the three mask bits: VER_MAJORVERSION (2) has
// index 1, so its condition sits in bits 3 to 5.
BYTE ConditionOf(ULONGLONG mask, DWORD field) {
    int index = 0;
    while (field > 1) {
        field >>= 1;
        ++index;
    }
    return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

template <class T>
bool Compare(T actual, T wanted, BYTE condition) {
    switch (condition) {
        case VER_EQUAL:
            return actual == wanted;
        case VER_GREATER:
            return actual > wanted;
        case VER_GREATER_EQUAL:
            return actual >= wanted;
        case VER_LESS:
            return actual < wanted;
        case VER_LESS_EQUAL:
            return actual <= wanted;
        // A condition that is none of the five comparisons fails the test.
        default:
            return false;
    }
}

}  // namespace

ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
    for (int index = 0; index < 8; ++index) {
        if (TypeMask & (1u << index)) {
            // The old condition is cleared first, so a second call for the same field replaces it
            // instead of mixing bits. Condition 3 for field 2 sets 0x18.
            ConditionMask &= ~(ULONGLONG(7) << (index * 3));
            ConditionMask |= ULONGLONG(Condition & 7) << (index * 3);
        }
    }
    return ConditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
    if (!info || typeMask == 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    for (DWORD field = 1; field <= VER_PRODUCT_TYPE; field <<= 1) {
        // Each requested field needs a condition; zero means that none was set, which is an
        // argument error and not a version mismatch.
        if ((typeMask & field) && ConditionOf(conditionMask, field) == 0) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    }
    SystemVersion system = Current();
    bool ok = true;

    // Major, minor and service pack form one number, compared with the condition of the
    // most significant field that is tested.
    const DWORD versionFields = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
    if (typeMask & versionFields) {
        DWORD lead = (typeMask & VER_MAJORVERSION)   ? VER_MAJORVERSION
                     : (typeMask & VER_MINORVERSION) ? VER_MINORVERSION
                                                     : VER_SERVICEPACKMAJOR;
        // Only the requested fields enter the number, 16 bits apart, on both sides alike. System
        // 6.1 SP1 against wanted 6.0 SP2 gives 0x600010001 against 0x600000002, so it is greater
        // although its service pack is lower.
        auto pack = [&](DWORD major, DWORD minor, WORD sp) {
            ULONGLONG v = 0;
            if (typeMask & VER_MAJORVERSION) v = major;
            if (typeMask & VER_MINORVERSION) v = (v << 16) | minor;
            if (typeMask & VER_SERVICEPACKMAJOR) v = (v << 16) | sp;
            return v;
        };
        ok = Compare(pack(system.major, system.minor, system.servicePack),
                     pack(info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor),
                     ConditionOf(conditionMask, lead));
    }
    if (ok && (typeMask & VER_PRODUCT_TYPE))
        ok = Compare(system.productType, info->wProductType,
                     ConditionOf(conditionMask, VER_PRODUCT_TYPE));
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}
