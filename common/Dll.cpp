#include "common/Dll.h"

#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/Check.h"
#include "common/Convert.h"

namespace qz::Dll {

HMODULE GetHandle() {
    HMODULE hModule = nullptr;
    // clang-format off
    LE_CHECK_THROW( GetModuleHandleExW( GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, (LPWSTR)&GetHandle, &hModule ) );
    // clang-format on
    return hModule;
}

std::wstring GetPath(HMODULE module) {
    // A name that fills the buffer may have been cut, and the directory of a cut name is
    // another one: the buffer grows until the whole name fits.
    std::vector<WCHAR> fileName(MAX_PATH);
    DWORD length = 0;
    for (;;) {
        DWORD size = static_cast<DWORD>(fileName.size());
        // clang-format off
        length = LE_CHECK_THROW( GetModuleFileNameW( module, fileName.data(), size ) );
        // clang-format on
        if (length < size) break;
        fileName.resize(fileName.size() * 2);
    }
    // The path is taken apart as UTF-8, which boost.filesystem does not convert: its own
    // conversion follows the locale and fails on non-ASCII names under the C locale.
    boost::filesystem::path path(WideToUtf8(std::wstring(fileName.data(), length)));
    // Appending a path that starts with a separator adds no second one.
    path = path.parent_path() / boost::filesystem::path("/");
    return ToUtf16(path.string());
}

std::wstring GetPath() { return GetPath(GetHandle()); }

}  // namespace qz::Dll
