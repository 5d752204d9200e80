// LoadLibraryW, GetProcAddress and FreeLibrary over dlopen, which counts references
// itself; the table maps a module's load address to its dlopen handle.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "errhandlingapi.h"
#include "libloaderapi.h"
#include "unicode.h"
#include "winerror.h"

namespace {

// The count is of LoadLibraryW calls not yet undone by FreeLibrary; it only decides when the entry
// leaves the table, as dlopen counts for itself.
struct Loaded {
    void* handle;
    unsigned references;
};

struct Table {
    std::mutex mutex;
    std::map<HMODULE, Loaded> modules;
};

Table& Modules() {
    static auto* table = new Table;  // outlives static destruction of other modules
    return *table;
}

std::string Utf8Path(LPCWSTR path) {
    return tesmar::win32::detail::WideToUtf8(path, std::wcslen(path));
}

// Call it right after the failed dlopen, because dlerror hands out its message once. A path with a
// slash can be checked directly; a bare name was searched for by dlopen, so only the message
// tells.
DWORD LoadFailureCode(const std::string& path) {
    struct stat st;
    if (path.find('/') != std::string::npos && stat(path.c_str(), &st) != 0)
        return ERROR_MOD_NOT_FOUND;
    const char* said = dlerror();
    // A dependency that cannot be found is reported like the module itself on Windows.
    if (said != nullptr && std::string(said).find("No such file") != std::string::npos)
        return ERROR_MOD_NOT_FOUND;
    return ERROR_BAD_FORMAT;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = Utf8Path(lpLibFileName);
    Table& table = Modules();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Drops a message left by an earlier call, so that a later dlerror speaks of this dlopen.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(LoadFailureCode(path));
        return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        dlclose(handle);
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    auto module = reinterpret_cast<HMODULE>(map->l_addr);
    // A new entry starts with zero references. Loading the same library again finds the same
    // address, and the count goes from 1 to 2.
    Loaded& entry = table.modules[module];
    entry.handle = handle;
    ++entry.references;
    SetLastError(ERROR_SUCCESS);
    return module;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Table& table = Modules();
    void* handle = nullptr;
    {
        // The lock covers the lookup only, so the caller must hold its reference to the module
        // until this function returns.
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto found = table.modules.find(hModule);
        if (found != table.modules.end()) handle = found->second.handle;
    }
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // On Windows a value below 0x10000 is an ordinal, not a pointer. It must be refused before
    // dlsym reads it as a string.
    if (lpProcName == nullptr || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(handle, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    Table& table = Modules();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.modules.find(hLibModule);
    if (found == table.modules.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Taken out first, since erasing the entry invalidates found.
    void* handle = found->second.handle;
    if (--found->second.references == 0) table.modules.erase(found);
    // Each successful dlopen in LoadLibraryW is matched by one dlclose, also while references
    // remain.
    dlclose(handle);
    return TRUE;
}
