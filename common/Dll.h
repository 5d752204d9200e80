// Where the plug-in module lies: its auxiliary libraries are loaded from there.
#pragma once

#include <windows.h>

#include <string>

namespace qz::Dll {

// The handle of the module that holds this code, the plug-in itself.
HMODULE GetHandle();
// The directory of the module's file, ending in one separator.
std::wstring GetPath(HMODULE module);
std::wstring GetPath();

}  // namespace qz::Dll
