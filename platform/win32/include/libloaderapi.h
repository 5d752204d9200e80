#pragma once
// Module handles and file names. A module handle is the load address of a shared object
// (or of the executable), as Windows' is the base address of its image.

#include "wintypes.h"

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

#define GET_MODULE_HANDLE_EX_FLAG_PIN (0x00000001)
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT (0x00000002)
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS (0x00000004)

// With FROM_ADDRESS, lpModuleName is an address inside the module wanted. Only lookups by
// address are supported; the reference count of a loaded object is never changed here.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);

// The full path of the module's file; a null handle names the executable. A path longer
// than nSize - 1 is cut and ends with a zero; the result is then nSize and the last error
// ERROR_INSUFFICIENT_BUFFER, as on Windows XP and later.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

typedef INT_PTR(WINAPI* FARPROC)();

// Loads a shared object (a full path, or a name that the dynamic linker searches for) or
// takes one more reference on it when it is loaded already; the handle is the module's
// load address, as GetModuleHandleExW gives it. A file that is absent, or a dependency
// that is: ERROR_MOD_NOT_FOUND; a file that is not a loadable object: ERROR_BAD_FORMAT.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// The exported function of that name (ordinals are not supported), else null and
// ERROR_PROC_NOT_FOUND; a handle that LoadLibraryW did not give: ERROR_INVALID_HANDLE.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Gives one reference back; the last one unloads the module.
BOOL FreeLibrary(HMODULE hLibModule);
