#pragma once
// The Windows API as far as the plug-in uses it, backed by Linux. Each area has
// its own header; this one brings them all in, as <windows.h> does on Windows.

#include "wintypes.h"
#include "winerror.h"
#include "errhandlingapi.h"
#include "debugapi.h"
#include "processthreadsapi.h"
#include "synchapi.h"
#include "winnls.h"
#include "libloaderapi.h"
#include "winbase.h"
#include "commdlg.h"
#include "winreg.h"
#include "minwinbase.h"
#include "sysinfoapi.h"
#include "fileapi.h"
#include "timezoneapi.h"
#include "wincrypt.h"
