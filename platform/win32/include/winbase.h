#pragma once
// The version test. The version this stand-in reports is a setting: TESMAR_OS_VERSION
// ("major.minor" or "major.minor.servicepack", default "10.0") and TESMAR_OS_PRODUCT_TYPE
// ("workstation", "server" or "domaincontroller", default "workstation"), read on each call.

#include "wintypes.h"

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

// Adds the condition for one field to a condition mask (three bits per field).
ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);

// TRUE when the system's version meets every condition; FALSE with ERROR_OLD_WIN_VERSION when
// it does not, ERROR_BAD_ARGUMENTS for an empty type mask or a field without a condition.
// Major version, minor version and service pack are compared as one version number when
// more than one of them is tested, as Windows does.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                        ULONGLONG dwlConditionMask);

// Fills the memory with zeros in a way the compiler cannot drop as a dead store: for secrets
// about to be freed.
PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt);
