#pragma once
// Debugger output. Without a debugger on Linux the text goes to standard error,
// one line per call, unless a listener is attached (debug_output.h).

#include "wintypes.h"

void OutputDebugStringA(LPCSTR lpOutputString);
// Passed on as UTF-8.
void OutputDebugStringW(LPCWSTR lpOutputString);
