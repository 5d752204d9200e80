#pragma once
// boost.system category for Win32 error codes and HRESULTs. On Linux boost's own
// system category means errno, so code that means "the Windows system category"
// uses this one.

#include <boost/system/error_code.hpp>

#include "wintypes.h"

// name() is "system"; message() gives Windows' English message text without the
// trailing CR LF, the text of Win32 code XXXX for an HRESULT 0x8007XXXX, and
// "Unknown error 0x%08X" for any other code.
const boost::system::error_category& Win32Category() noexcept;

// The Win32 code Windows gives for the failure that the C library reports as this errno
// value (boost.filesystem reports errno values here); ERROR_GEN_FAILURE for one it has no
// counterpart for.
DWORD Win32ErrorOfErrno(int error) noexcept;
