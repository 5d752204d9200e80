#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "errhandlingapi.h"
#include "libloaderapi.h"
#include "winnls.h"
#include "winerror.h"

namespace {

struct FindByBase {
    uintptr_t base;
    std::string path;
    bool found = false;
};

// Runs under the loader's lock: it must not call back into the loader (dladdr would take
// the lock that dlopen holds while it waits for this one).
int findByBase(struct dl_phdr_info* info, size_t, void* data) {
    auto* find = static_cast<FindByBase*>(data);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        // A module's handle is where its first loaded segment is mapped, as dladdr says.
        const uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        if (start != find->base) return 0;
        // The executable is listed with an empty name.
        find->path = info->dlpi_name ? info->dlpi_name : "";
        find->found = true;
        return 1;
    }
    return 0;
}

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (!phModule || !(dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !lpModuleName) {
        if (phModule) *phModule = nullptr;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info;
    if (!dladdr(reinterpret_cast<const void*>(lpModuleName), &info) || !info.dli_fbase) {
        *phModule = nullptr;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *phModule = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!hModule) {
        path = executablePath();
    } else {
        FindByBase find{reinterpret_cast<uintptr_t>(hModule), {}};
        dl_iterate_phdr(&findByBase, &find);
        if (!find.found) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = find.path;
        // The main program may be reported by a relative name; give the full path.
        char resolved[PATH_MAX];
        if (path.empty() || path.find('/') == std::string::npos)
            path = executablePath();
        else if (realpath(path.c_str(), resolved))
            path = resolved;
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    int length =
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                        length);
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (wide.size() + 1 > nSize) {
        wide.copy(lpFilename, nSize - 1);
        lpFilename[nSize - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    wide.copy(lpFilename, wide.size());
    lpFilename[wide.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}
