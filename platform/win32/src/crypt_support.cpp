// OpenSSL set-up, the algorithm catalogue, the platform root and its files.

#include "crypt_internal.h"

#include <crypt_standin.h>
#include <win32_category.h>

#include <openssl/engine.h>
#include <openssl/err.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace tesmar::win32::detail {
namespace {

// Stays false until EnsureOpenSsl has made the "gost" engine the default, and for good if that
// fails. GostEngineLoaded runs the set-up before reading it.
std::atomic<bool> g_gostLoaded{false};

// The lookups below return pointers into this table, so they stay valid for the life of the
// program. The last string is the name OpenSSL knows the algorithm by, and it does not identify a
// row: CALG_RSA_SIGN and CALG_RSA_KEYX both have "RSA" and differ in kind. The id and the macro
// are the keys.
const Algorithm kAlgorithms[] = {
    {CALG_SHA1, "CALG_SHA1", "SHA-1", 160, AlgorithmKind::hash, "SHA1"},
    {CALG_SHA_256, "CALG_SHA_256", "SHA-256", 256, AlgorithmKind::hash, "SHA256"},
    {CALG_SHA_384, "CALG_SHA_384", "SHA-384", 384, AlgorithmKind::hash, "SHA384"},
    {CALG_SHA_512, "CALG_SHA_512", "SHA-512", 512, AlgorithmKind::hash, "SHA512"},
    {CALG_GR3411, "CALG_GR3411", "GR 34.11-94", 256, AlgorithmKind::hash, "md_gost94"},
    {CALG_GR3411_2012_256, "CALG_GR3411_2012_256", "GR 34.11-2012 256", 256, AlgorithmKind::hash,
     "md_gost12_256"},
    {CALG_GR3411_2012_512, "CALG_GR3411_2012_512", "GR 34.11-2012 512", 512, AlgorithmKind::hash,
     "md_gost12_512"},
    {CALG_AES_128, "CALG_AES_128", "AES 128", 128, AlgorithmKind::cipher, "AES-128-CBC"},
    {CALG_AES_192, "CALG_AES_192", "AES 192", 192, AlgorithmKind::cipher, "AES-192-CBC"},
    {CALG_AES_256, "CALG_AES_256", "AES 256", 256, AlgorithmKind::cipher, "AES-256-CBC"},
    {CALG_G28147, "CALG_G28147", "GOST 28147-89", 256, AlgorithmKind::cipher, "gost89"},
    {CALG_GR3412_2015_M, "CALG_GR3412_2015_M", "GR 34.12-2015 M", 256, AlgorithmKind::cipher,
     "magma-cbc"},
    {CALG_GR3412_2015_K, "CALG_GR3412_2015_K", "GR 34.12-2015 K", 256, AlgorithmKind::cipher,
     "kuznyechik-cbc"},
    {CALG_RSA_SIGN, "CALG_RSA_SIGN", "RSA_SIGN", 2048, AlgorithmKind::signature, "RSA"},
    {CALG_RSA_KEYX, "CALG_RSA_KEYX", "RSA_KEYX", 2048, AlgorithmKind::keyExchange, "RSA"},
    {CALG_GR3410EL, "CALG_GR3410EL", "GR 34.10-2001", 512, AlgorithmKind::signature, "gost2001"},
    {CALG_DH_EL_SF, "CALG_DH_EL_SF", "DH 34.10-2001", 512, AlgorithmKind::keyExchange, "gost2001"},
    {CALG_GR3410_12_256, "CALG_GR3410_12_256", "GR 34.10-2012 256", 512, AlgorithmKind::signature,
     "gost2012_256"},
    {CALG_DH_GR3410_12_256_SF, "CALG_DH_GR3410_12_256_SF", "DH 34.10-2012 256", 512,
     AlgorithmKind::keyExchange, "gost2012_256"},
    {CALG_GR3410_12_512, "CALG_GR3410_12_512", "GR 34.10-2012 512", 1024, AlgorithmKind::signature,
     "gost2012_512"},
    {CALG_DH_GR3410_12_512_SF, "CALG_DH_GR3410_12_512_SF", "DH 34.10-2012 512", 1024,
     AlgorithmKind::keyExchange, "gost2012_512"},
};

// An empty HOME counts as unset. The fallback is the password entry of the effective user, not the
// real one, and then the root directory.
std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

// May be called from any thread and as often as needed: call_once runs the body once and makes
// concurrent callers wait until it is done. Code that looks up digests by name has to come through
// here first.
void EnsureOpenSsl() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        // The engine brings GOST keys, signatures, digests and ciphers. Made the default, so
        // that GOST private keys decode and digests resolve by name; without it the GOST
        // provider types simply fail to open.
        if (ENGINE* engine = ENGINE_by_id("gost")) {
            // ENGINE_by_id gives a structural reference and ENGINE_init a functional one;
            // ENGINE_finish and ENGINE_free give them back in that order. The defaults set in
            // between hold references of their own, so the engine stays usable.
            if (ENGINE_init(engine)) {
                if (ENGINE_set_default(engine, ENGINE_METHOD_ALL)) g_gostLoaded = true;
                ENGINE_finish(engine);
            }
            ENGINE_free(engine);
        }
        // A missing engine leaves entries in this thread's OpenSSL error queue. They are dropped
        // so that a later failure is not reported with them.
        ERR_clear_error();
    });
}

bool GostEngineLoaded() {
    EnsureOpenSsl();
    return g_gostLoaded;
}

void ClearOpenSslErrors() { ERR_clear_error(); }

// Returns null for an id that is not in the table; DigestOf depends on that.
const Algorithm* FindAlgorithm(ALG_ID id) {
    for (const Algorithm& a : kAlgorithms) {
        if (a.id == id) return &a;
    }
    return nullptr;
}

// Compares the text exactly, case included, so "calg_sha1" finds nothing.
const Algorithm* FindAlgorithmByMacro(const std::string& macro) {
    for (const Algorithm& a : kAlgorithms) {
        if (macro == a.macro) return &a;
    }
    return nullptr;
}

// Null has three causes here: an unknown id, an id that is not a hash, and a name OpenSSL cannot
// resolve, such as a GOST digest when no engine supplies it. The set-up has to run before the
// lookup, since it registers the names.
const EVP_MD* DigestOf(ALG_ID id) {
    const Algorithm* algorithm = FindAlgorithm(id);
    if (algorithm == nullptr || algorithm->kind != AlgorithmKind::hash) return nullptr;
    EnsureOpenSsl();
    return EVP_get_digestbyname(algorithm->openssl);
}

// ---- Files --------------------------------------------------------------------------

std::string LocationDirectory(bool machine) {
    return tesmar::win32::PlatformRoot() + (machine ? "/machine" : "/user");
}

// Turns any name into one path component. "My Key" becomes "My%20Key", or "my%20key" with
// lowerAscii. Slash, dot and the percent sign are escaped as well, so the result cannot leave its
// directory, cannot equal a ".tmp." name of WriteFileAtomically, and can be decoded without
// ambiguity.
std::string EncodeFileName(const std::string& utf8, bool lowerAscii) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : utf8) {
        // char may be signed; without the cast a UTF-8 byte above 0x7F would give a negative index
        // into kHex.
        auto b = static_cast<unsigned char>(c);
        // Folds ASCII letters only; other letters keep their case in their escaped bytes. The
        // escapes themselves use upper-case digits in either mode.
        if (lowerAscii && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '_' || b == '-') {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

// Reverses EncodeFileName, except that letters folded by lowerAscii stay lower case. On false,
// utf8 holds what was decoded before the bad escape.
bool DecodeFileName(const std::string& encoded, std::string& utf8) {
    utf8.clear();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            utf8.push_back(encoded[i]);
            continue;
        }
        // Both digits must be there: "%41" has size 3 and passes at i = 0, "%4" has size 2 and is
        // refused.
        if (i + 2 >= encoded.size()) return false;
        const std::string hex = encoded.substr(i + 1, 2);
        // strtoul would also take a blank or a sign, as in "+1", so both characters are checked
        // first.
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
            return false;
        }
        utf8.push_back(static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16)));
        i += 2;
    }
    return true;
}

DWORD FileErrorCode(int error) {
    // A failure Windows has no file error for is the store's own.
    const DWORD code = Win32ErrorOfErrno(error);
    return code == ERROR_GEN_FAILURE ? Code(CRYPT_E_FILE_ERROR) : code;
}

// Works like mkdir -p: "/a/b" tries "/a" and then "/a/b". The search starts at pos + 1, which
// steps over the leading slash. New directories are open to their owner alone; existing ones keep
// their mode.
bool MakeDirectories(const std::string& path) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            SetLastError(FileErrorCode(errno));
            return false;
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the end result is
    // checked. An empty path skips mkdir and fails here.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

// data is left alone if the file cannot be opened, but holds the part read so far if a later read
// fails.
bool ReadWholeFile(const std::string& path, std::vector<BYTE>& data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(FileErrorCode(errno));
        return false;
    }
    data.clear();
    BYTE buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so it is saved first.
            const int error = errno;
            ::close(fd);
            SetLastError(FileErrorCode(error));
            return false;
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return true;
}

// The data goes to a temporary file that is then renamed over path, so a reader sees either the
// old content or the new, not a mixture. The temporary file sits in the same directory because
// rename cannot cross file systems. Size 0 creates an empty file.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size,
                         unsigned mode) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temporary = directory + "/.tmp.XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        SetLastError(FileErrorCode(errno));
        return false;
    }
    // Takes errno by value, so the cause survives the close and unlink.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        SetLastError(FileErrorCode(error));
        return false;
    };
    // mkostemp creates the file for its owner alone; fchmod sets the requested mode exactly, since
    // the umask does not apply to it.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    const auto* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop carries on from where it stopped.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Flushes the content before the rename; otherwise a crash could leave the final name on a
    // file whose data had not reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    // From here on the fail helper must not be used, as it would close the descriptor a second
    // time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        SetLastError(FileErrorCode(error));
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        SetLastError(FileErrorCode(error));
        return false;
    }
    return true;
}

// A file that is already gone counts as removed, so the call can be repeated.
bool RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        SetLastError(FileErrorCode(errno));
        return false;
    }
    return true;
}

// A directory that does not exist gives an empty list and success. Entries of every type are
// returned, including a temporary file that WriteFileAtomically has in progress.
bool ListDirectory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return true;
        SetLastError(FileErrorCode(errno));
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir returns entries in no defined order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace tesmar::win32::detail

namespace tesmar::win32 {

// TESMAR_PLATFORM_ROOT wins and is used as it stands, without "/tesmar" added. The environment is
// read on every call, so a change takes effect at once, also for LocationDirectory.
std::string PlatformRoot() {
    if (const char* root = std::getenv("TESMAR_PLATFORM_ROOT"); root && *root) return root;
    // The XDG rule: a relative XDG_DATA_HOME is to be ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return std::string(data) + "/tesmar";
    }
    return detail::HomeDirectory() + "/.local/share/tesmar";
}

}  // namespace tesmar::win32
