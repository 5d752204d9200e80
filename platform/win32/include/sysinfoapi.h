#pragma once
// The system clock.

#include "minwinbase.h"

// The current time in UTC, to the millisecond.
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
