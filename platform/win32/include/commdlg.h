#pragma once
// The open-file dialog. It is a real dialog on the desktop, shown by a chooser program:
// the program named by the environment variable TESMAR_DIALOG when set, else zenity when
// there is a display. Without either, or when the program cannot be started, the dialog
// fails with CDERR_INITIALIZATION.
//
// TESMAR_DIALOG is run as "$TESMAR_DIALOG open-file" with these lines on its standard input
//   title=<title>
//   filter=<the filter's zero-separated pairs, each zero written as |>
//   initial=<initial file name>
//   multiple=0|1
// and prints the chosen full paths, one per line; nothing means cancel.

#include "wintypes.h"

typedef UINT_PTR(CALLBACK* LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagOFNW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPWSTR lpstrFile;
    DWORD nMaxFile;
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
} OPENFILENAMEW, *LPOPENFILENAMEW;

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_ALLOWMULTISELECT 0x00000200
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000

#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define CDERR_GENERALCODES 0x0000
#define FNERR_SUBCLASSFAILURE 0x3001
#define FNERR_INVALIDFILENAME 0x3002
#define FNERR_BUFFERTOOSMALL 0x3003

// TRUE with the choice in lpstrFile: one full path, or with OFN_ALLOWMULTISELECT the
// directory and the names, zero-separated and ended by an empty name (OFN_EXPLORER) or
// blank-separated (without it, where a name with a blank fails with FNERR_INVALIDFILENAME);
// nFileOffset is the offset of the first name. FALSE when cancelled (CommDlgExtendedError 0)
// or failed (its code).
BOOL GetOpenFileNameW(LPOPENFILENAMEW lpofn);
// The failure code of the calling thread's last dialog; 0 after a cancel.
DWORD CommDlgExtendedError();
