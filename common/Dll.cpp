#include "common/Dll.h"

#include <boost/filesystem/path.hpp>

#include "common/Check.h"

namespace qz::Dll {

HMODULE GetHandle() {
    HMODULE hModule = nullptr;
    // clang-format off
    LE_CHECK_THROW( GetModuleHandleExW( GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, (LPWSTR)&GetHandle, &hModule ) );
    // clang-format on
    return hModule;
}

std::wstring GetPath(HMODULE module) {
    WCHAR fileName[MAX_PATH] = {};
    // clang-format off
    LE_CHECK_THROW( GetModuleFileNameW( module, fileName, MAX_PATH ) );
    // clang-format on
    boost::filesystem::path path(fileName);
    // Appending a path that starts with a separator adds no second one.
    path = path.parent_path() / boost::filesystem::path(L"/");
    return path.wstring();
}

std::wstring GetPath() { return GetPath(GetHandle()); }

}  // namespace qz::Dll
