#pragma once
// The calling thread's last error.

#include "wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
