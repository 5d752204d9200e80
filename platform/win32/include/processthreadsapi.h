#pragma once
// Process and thread identity.

#include "wintypes.h"

DWORD GetCurrentProcessId();
// The kernel's thread id: stable for the life of a thread, distinct between live threads.
DWORD GetCurrentThreadId();
