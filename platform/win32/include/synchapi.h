#pragma once
// Waiting.

#include "wintypes.h"

#define INFINITE 0xFFFFFFFF

// 0 gives up the rest of the time slice; INFINITE never returns.
void Sleep(DWORD dwMilliseconds);
