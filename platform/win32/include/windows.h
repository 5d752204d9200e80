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
