#pragma once
// File times.

#include "minwinbase.h"

// -1 when the first time is earlier, 0 when equal, 1 when later.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);
