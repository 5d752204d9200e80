/*
 * Presents directories as registry keys. Opening a key joins a hive's or an open key's directory
 * with the subkey, checks that the directory exists and permits the requested access, and returns
 * a heap object holding the path. Errors are returned directly, without touching the last error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <crypt_standin.h>

#include "unicode.h"
#include "winerror.h"
#include "winnls.h"
#include "winreg.h"

namespace {

// An open key: the directory that holds it. Predefined keys are never freed.
struct Key {
    std::string directory;
};

bool IsPredefined(HKEY key) {
    return key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT;
}

// Creates each parent from the left, then the path itself: "/a/b" makes "/a" and "/a/b".
// Directories that already exist are accepted.
bool MakeDirectories(const std::string& path) {
    std::string::size_type pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos)
        if (mkdir(path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

// HKEY_CLASSES_ROOT is predefined but has no directory here, so it ends as an invalid handle.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult) {
    if (!phkResult || ulOptions != 0) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::string base;
    if (hKey == HKEY_CURRENT_USER)
        base = tesmar::win32::PlatformRoot() + "/user/registry";
    else if (hKey == HKEY_LOCAL_MACHINE)
        base = tesmar::win32::PlatformRoot() + "/machine/registry";
    else if (hKey && !IsPredefined(hKey))
        base = reinterpret_cast<Key*>(hKey)->directory;
    else
        return ERROR_INVALID_HANDLE;

    std::string sub = lpSubKey ? tesmar::win32::detail::WideToUtf8(lpSubKey) : std::string();
    for (char& c : sub)
        if (c == '\\') c = '/';
    // Refuses two dots anywhere, even in a name like "a..b", and reports the key as missing.
    if (sub.find("..") != std::string::npos) return ERROR_FILE_NOT_FOUND;
    std::string path = sub.empty() ? base : base + "/" + sub;

    // Every hive has its Software key, as Windows does.
    if (IsPredefined(hKey) && (sub == "Software" || sub == "software")) {
        if (!MakeDirectories(path)) return ERROR_ACCESS_DENIED;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    const REGSAM writeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
    // Access is checked only here and only for the rights asked for; the key does not record them.
    if ((samDesired & writeRights) && access(path.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
    if ((samDesired & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS)) &&
        access(path.c_str(), R_OK) != 0)
        return ERROR_ACCESS_DENIED;
    *phkResult = reinterpret_cast<HKEY>(new Key{path});
    return ERROR_SUCCESS;
}

// The caller closes each opened key once. Keys opened beneath it hold their own full path and stay
// usable.
LONG RegCloseKey(HKEY hKey) {
    if (!hKey || IsPredefined(hKey)) return ERROR_INVALID_HANDLE;
    delete reinterpret_cast<Key*>(hKey);
    return ERROR_SUCCESS;
}
