// Provider types, provider contexts and key containers.

#include "crypt_provider.h"

#include <crypt_standin.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>

namespace tesmar::win32::detail {
namespace {

// Keeps the table of provider types, opens provider contexts on it and loads private keys from
// container directories. ProviderTypes reads providers.conf, or uses this built-in text when the
// file is missing; CryptAcquireContextW picks a type, checks the container and registers a context
// under a handle. Later calls turn the handle back into a shared context. ImportPrivateKey writes
// a key as a PKCS#8 file, and LoadKey reads it on first use and keeps it in the context, both
// under the context's mutex. CryptAcquireCertificatePrivateKey builds on these to get from a
// certificate to its key.
const char kDefaultTable[] =
    "# Provider types of the CryptoAPI stand-in: an RSA/AES type over OpenSSL, and the GOST\n"
    "# R 34.10 types over the GOST engine. Each offers first the hash and cipher that go\n"
    "# with its keys.\n"
    "\n"
    "[type 24]\n"
    "name = RSA Full and AES\n"
    "provider = Microsoft Enhanced RSA and AES Cryptographic Provider\n"
    "algorithms = CALG_SHA_256 CALG_SHA_384 CALG_SHA_512 CALG_SHA1 CALG_AES_256 CALG_AES_192\n"
    "             CALG_AES_128 CALG_RSA_SIGN CALG_RSA_KEYX\n"
    "\n"
    "[type 75]\n"
    "name = GOST R 34.10-2001 Signature with Diffie-Hellman Key Exchange\n"
    "provider = Tesmar GOST R 34.10-2001 Cryptographic Service Provider\n"
    "algorithms = CALG_GR3411 CALG_GR3411_2012_256 CALG_GR3411_2012_512 CALG_G28147\n"
    "             CALG_GR3410EL CALG_DH_EL_SF\n"
    "\n"
    "[type 80]\n"
    "name = GOST R 34.10-2012 (256) Signature with Diffie-Hellman Key Exchange\n"
    "provider = Tesmar GOST R 34.10-2012 (256) Cryptographic Service Provider\n"
    "algorithms = CALG_GR3411_2012_256 CALG_GR3411_2012_512 CALG_GR3411 CALG_G28147\n"
    "             CALG_GR3410_12_256 CALG_DH_GR3410_12_256_SF\n"
    "\n"
    "[type 81]\n"
    "name = GOST R 34.10-2012 (512) Signature with Diffie-Hellman Key Exchange\n"
    "provider = Tesmar GOST R 34.10-2012 (512) Cryptographic Service Provider\n"
    "algorithms = CALG_GR3411_2012_512 CALG_GR3411_2012_256 CALG_GR3411 CALG_G28147\n"
    "             CALG_GR3410_12_512 CALG_DH_GR3410_12_512_SF\n";

// Holds the open contexts behind the HCRYPTPROV values. Lookups hand out shared pointers, so a
// context in use by one thread survives a release by another until that call ends.
HandleTable<ProviderContext>& Providers() {
    static auto* table = new HandleTable<ProviderContext>;  // outlives static destruction
    return *table;
}

// The carriage return is trimmed too, so a table with CRLF line ends parses the same. Text of
// blanks alone gives an empty string.
std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Appends to out without clearing it, which is what lets continuation lines extend a list. On
// failure the identifiers before the bad token have already been added.
bool ParseAlgorithms(const std::string& text, std::vector<ALG_ID>& out) {
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // A number lets the table name an algorithm that has no known macro. A bare "0x" is too
        // short for this branch and is looked up as a macro name.
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(token.c_str() + 2, &end, 16);
            // Trailing characters, zero and values wider than an ALG_ID are refused: "0x8004"
            // gives 32772, "0x80g4" stops at the g and fails.
            if (*end != 0 || value == 0 || value > 0xFFFFFFFFul) return false;
            out.push_back(static_cast<ALG_ID>(value));
        } else if (const Algorithm* a = FindAlgorithmByMacro(token)) {
            out.push_back(a->id);
        } else {
            return false;
        }
    }
    return true;
}

// Continuation lines (indented) extend the algorithm list of the line before.
bool ParseTable(const std::string& text, std::vector<ProviderType>& types) {
    std::istringstream in(text);
    std::string line;
    std::string lastKey;
    while (std::getline(in, line)) {
        // Has to be read before Trim removes the indentation it looks for.
        const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        line = Trim(line);
        // lastKey is left alone here, so a list may go on after a blank line or a comment.
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.compare(0, 6, "[type ") != 0) return false;
            // Six characters of prefix and one bracket come off: "[type 24]" has 9, so 2 are
            // taken, "24". The checks above ensure at least 7 characters, so the length cannot go
            // below zero.
            const std::string number = Trim(line.substr(6, line.size() - 7));
            char* end = nullptr;
            const unsigned long value = std::strtoul(number.c_str(), &end, 10);
            if (number.empty() || *end != 0 || value == 0 || value > 0xFFFFFFFFul) return false;
            // A repeated number rejects the whole table, so a lookup by type number has at most
            // one match.
            for (const ProviderType& t : types) {
                if (t.type == value) return false;
            }
            types.emplace_back();
            types.back().type = static_cast<DWORD>(value);
            // Without this, an indented line under a new heading could continue the algorithm list
            // of the previous section.
            lastKey.clear();
            continue;
        }
        // A setting before the first heading has no type to belong to.
        if (types.empty()) return false;
        ProviderType& type = types.back();
        // An indented line with an equals sign is read as a setting of its own, so settings may be
        // indented too.
        if (continuation && lastKey == "algorithms" && line.find('=') == std::string::npos) {
            if (!ParseAlgorithms(line, type.algorithms)) return false;
            continue;
        }
        // Split at the first equals sign; later ones stay in the value.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == "name") {
            type.typeName = Utf8ToWide(value);
        } else if (key == "provider") {
            type.providerName = Utf8ToWide(value);
        } else if (key == "algorithms") {
            if (!ParseAlgorithms(value, type.algorithms)) return false;
        } else {
            // An unknown key fails the table, so a misspelt setting is reported and not passed
            // over.
            return false;
        }
        lastKey = key;
    }
    for (const ProviderType& t : types) {
        // The provider name is required because container paths are built from it. A type name or
        // algorithm list may be absent.
        if (t.providerName.empty()) return false;
    }
    // CryptEnumProviderTypesW indexes this vector, so types are listed by ascending number
    // whatever their order in the file.
    std::sort(types.begin(), types.end(),
              [](const ProviderType& a, const ProviderType& b) { return a.type < b.type; });
    return true;
}

// Folds only A to Z, so the result does not depend on the locale; other letters must match
// exactly.
bool EqualsIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

// A type whose hashes or ciphers OpenSSL cannot give (the GOST engine is missing) cannot
// be opened.
bool Servable(const ProviderType& type) {
    for (ALG_ID id : type.algorithms) {
        const Algorithm* a = FindAlgorithm(id);
        // An identifier unknown to FindAlgorithm, such as one given as a number, does not block
        // the type.
        if (a == nullptr) continue;
        if (a->kind == AlgorithmKind::hash && DigestOf(id) == nullptr) return false;
        if (a->kind == AlgorithmKind::cipher && EVP_get_cipherbyname(a->openssl) == nullptr) {
            return false;
        }
    }
    return true;
}

// The path is the location, "/keys/", the provider name and the container name. Since the provider
// name is part of it, changing that name in providers.conf makes existing containers unreachable.
// PP_ENUMCONTAINERS builds the same parent path and must stay in step.
std::string ContainerDirectory(const ProviderType& type, bool machine,
                               const std::wstring& container) {
    return LocationDirectory(machine) + "/keys/" +
           EncodeFileName(WideToUtf8(type.providerName), false) + "/" +
           EncodeFileName(WideToUtf8(container), false);
}

// False also covers a path that cannot be examined and one that is not a directory. A symbolic
// link to a directory counts as one.
bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any value but AT_SIGNATURE maps to the exchange key, so callers check the key specification
// first. The slash is included because container paths end without one.
const char* KeyFileName(DWORD keySpec) {
    return keySpec == AT_SIGNATURE ? "/signature.p8" : "/exchange.p8";
}

// Narrow text in the ANSI code page with its terminating zero.
std::vector<BYTE> AnsiText(const std::wstring& text) {
    std::vector<BYTE> out;
    // WideCharToMultiByte treats a zero length as an error, so empty text skips it and becomes the
    // single zero byte.
    if (!text.empty()) {
        // The first call only measures. As the length is passed explicitly, the count leaves out a
        // terminating zero, which is appended below.
        const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
        if (n > 0) {
            out.resize(static_cast<std::size_t>(n));
            WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                reinterpret_cast<char*>(out.data()), n, nullptr, nullptr);
        }
    }
    out.push_back(0);
    return out;
}

// On entry *pdwDataLen is the room in pbData, on return the size of the value. A null buffer is a
// successful size query; a short one fails with nothing copied but the needed size stored.
// pdwDataLen itself must not be null.
BOOL DeliverBytes(const std::vector<BYTE>& value, BYTE* pbData, DWORD* pdwDataLen) {
    const auto size = static_cast<DWORD>(value.size());
    if (pbData == nullptr) {
        *pdwDataLen = size;
        return TRUE;
    }
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, value.data(), size);
    *pdwDataLen = size;
    return TRUE;
}

// The files go first because rmdir takes only an empty directory. A failure part way leaves the
// directory in place with the remaining files, so the deletion can be repeated.
bool RemoveContainer(const std::string& directory) {
    std::vector<std::string> names;
    if (!ListDirectory(directory, names)) return false;
    for (const std::string& name : names) {
        if (!RemoveFile(directory + "/" + name)) return false;
    }
    if (::rmdir(directory.c_str()) != 0) {
        SetLastError(FileErrorCode(errno));
        return false;
    }
    return true;
}

// Sets no last error itself: LoadKey reports a failure as NTE_BAD_KEY, ImportPrivateKey as
// NTE_BAD_DATA. When oid is given, it receives the key algorithm in dotted form, or an empty
// string if that does not fit.
EvpPkeyPtr DecodePkcs8(const BYTE* data, std::size_t size, std::string* oid) {
    EnsureOpenSsl();
    const unsigned char* p = data;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size));
    // The structure must use up the input exactly; bytes after it make the key invalid. Freeing a
    // null info is allowed, so one branch serves both cases.
    if (info == nullptr || p != data + size) {
        PKCS8_PRIV_KEY_INFO_free(info);
        ClearOpenSslErrors();
        return nullptr;
    }
    if (oid) {
        const ASN1_OBJECT* object = nullptr;
        // The object still belongs to info, so its text has to be taken before info is freed.
        PKCS8_pkey_get0(&object, nullptr, nullptr, nullptr, info);
        char text[128];
        const int n = OBJ_obj2txt(text, sizeof text, object, 1);
        *oid = n > 0 && static_cast<std::size_t>(n) < sizeof text ? text : "";
    }
    // The new key does not take over info, which is freed separately whether or not the conversion
    // worked.
    EvpPkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) ClearOpenSslErrors();
    return key;
}

// What tells one state of a file from another without reading it. The change time is in
// it because a rewrite may give the file its old modification time back.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified, changed;

    // The access time is left out on purpose: reading the file may change it, and the cache would
    // then miss without a real change.
    explicit FileIdentity(const struct stat& st)
        : device(st.st_dev),
          inode(st.st_ino),
          size(st.st_size),
          modified(st.st_mtim),
          changed(st.st_ctim) {}
    // Nanoseconds count, so two writes within one second can be told apart. Device and inode catch
    // a file replaced by renaming another over it.
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A file changed again within its time stamps' granularity (up to 2 s on some file
// systems) keeps its identity: one modified this recently is read again each time.
constexpr time_t kSettleSeconds = 2;

// Remembers one parsed file, the last one stored; a different path replaces it.
struct TableCache {
    std::mutex mutex;  // guards what follows
    std::string path;
    std::optional<FileIdentity> identity;
    // Shared and const: a caller goes on using the table it got even after a newer one takes its
    // place here.
    std::shared_ptr<const ProviderTable> table;
};

TableCache& Cache() {
    static auto* cache = new TableCache;  // outlives static destruction
    return *cache;
}

// One bad line rejects the whole text; no partly filled table gets out.
std::shared_ptr<const ProviderTable> Parsed(const std::string& text) {
    auto table = std::make_shared<ProviderTable>();
    if (!ParseTable(text, *table)) {
        SetLastError(Code(NTE_PROV_TYPE_ENTRY_BAD));
        return nullptr;
    }
    return table;
}

// Parsed once, at the first call, and then shared. It does not pass through TableCache, since it
// has no file whose state could change.
const std::shared_ptr<const ProviderTable>& DefaultTypes() {
    static const auto* table = new std::shared_ptr<const ProviderTable>(Parsed(kDefaultTable));
    return *table;
}

}  // namespace

// Null means failure with the last error set. The file is examined at each call, so an edit takes
// effect without a restart, while contexts already open keep their own copy of the type.
std::shared_ptr<const ProviderTable> ProviderTypes() {
    const std::string path = tesmar::win32::PlatformRoot() + "/providers.conf";
    timespec now{};
    // Taken before stat, so a slow read cannot make a fresh file look settled.
    clock_gettime(CLOCK_REALTIME, &now);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const DWORD error = FileErrorCode(errno);
        // Only a missing file selects the built-in table. One that exists but cannot be examined
        // is an error, so a configured table is not silently replaced.
        if (error == ERROR_FILE_NOT_FOUND) return DefaultTypes();
        SetLastError(error);
        return nullptr;
    }
    const FileIdentity identity(st);
    TableCache& cache = Cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // An identity not yet set compares unequal. The lock ends with this block, so two threads
        // may both parse the file; they then store one after the other.
        if (cache.table && cache.path == path && cache.identity == identity) return cache.table;
    }
    // Measured before it is read: a change during the read shows at the next call.
    std::vector<BYTE> bytes;
    if (!ReadWholeFile(path, bytes)) {
        // The file may have been removed since stat; that counts as missing too.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return DefaultTypes();
        return nullptr;
    }
    std::shared_ptr<const ProviderTable> table = Parsed(std::string(bytes.begin(), bytes.end()));
    // With a modification time of 100, a clock of 102 is not yet settled and 103 is. A time in the
    // future stays uncached until the clock has passed it.
    const bool settled = st.st_mtim.tv_sec + kSettleSeconds < now.tv_sec;
    // A table that failed to parse is not kept, so the next call reads the file again and sets the
    // error again.
    if (table && settled) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.path = path;
        cache.identity = identity;
        cache.table = table;
    }
    return table;
}

// Null for a handle that is not open; callers choose the error to report.
std::shared_ptr<ProviderContext> LookupProvider(HCRYPTPROV handle) {
    return Providers().Find(handle);
}

// Returns a reference of the caller's own to the key, which stays usable after the context is
// released.
EvpPkeyPtr LoadKey(ProviderContext& context, DWORD keySpec) {
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
        SetLastError(Code(NTE_BAD_KEY));
        return nullptr;
    }
    // A verify context has no container directory, and the path below would otherwise start at the
    // file system root.
    if (context.verify) {
        SetLastError(Code(NTE_NO_KEY));
        return nullptr;
    }
    // Held across the file read, so the key is loaded once and the load cannot interleave with
    // ImportPrivateKey on the same context.
    std::lock_guard<std::mutex> lock(context.mutex);
    auto it = context.keys.find(keySpec);
    if (it == context.keys.end()) {
        std::vector<BYTE> bytes;
        if (!ReadWholeFile(context.containerDirectory + KeyFileName(keySpec), bytes)) {
            // The container exists but has no key of this kind, which is reported as a missing key
            // and not as a missing file.
            if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(Code(NTE_NO_KEY));
            return nullptr;
        }
        EvpPkeyPtr key = DecodePkcs8(bytes.data(), bytes.size(), nullptr);
        if (!key) {
            SetLastError(Code(NTE_BAD_KEY));
            return nullptr;
        }
        // Only success is remembered. A key that another context adds later is found at the next
        // call, but once loaded, a key is not read from the file again.
        it = context.keys.emplace(keySpec, std::move(key)).first;
    }
    // The map and the returned pointer will each free the key once, so the count has to go up
    // before the second owner is made.
    EVP_PKEY_up_ref(it->second.get());
    return EvpPkeyPtr(it->second.get());
}

// LoadKey for callers that have only the handle; the local shared pointer keeps the context alive
// while the key loads.
EvpPkeyPtr ProviderKey(HCRYPTPROV provider, DWORD keySpec) {
    const std::shared_ptr<ProviderContext> context = LookupProvider(provider);
    if (!context) {
        SetLastError(Code(NTE_BAD_UID));
        return nullptr;
    }
    return LoadKey(*context, keySpec);
}

bool ProviderOffers(HCRYPTPROV provider, ALG_ID id) {
    const std::shared_ptr<ProviderContext> context = LookupProvider(provider);
    if (!context) return false;
    const std::vector<ALG_ID>& algorithms = context->type.algorithms;
    return std::find(algorithms.begin(), algorithms.end(), id) != algorithms.end();
}

}  // namespace tesmar::win32::detail

using namespace tesmar::win32::detail;

// The caller counts dwIndex up from 0 until ERROR_NO_MORE_ITEMS. The table is fetched anew at each
// call, so a file edited during the enumeration may shift the indexes.
BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPWSTR szTypeName, DWORD* pcbTypeName) {
    if (pdwReserved != nullptr || pdwProvType == nullptr || pcbTypeName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));
    const std::shared_ptr<const ProviderTable> types = ProviderTypes();
    if (!types) return FALSE;
    if (dwIndex >= types->size()) return Fail(ERROR_NO_MORE_ITEMS);
    const ProviderType& type = (*types)[dwIndex];
    // Bytes, not characters, with the zero included: "RSA Full and AES" has 16 characters, so 17
    // are counted, or 68 bytes where WCHAR takes four.
    const auto bytes = static_cast<DWORD>((type.typeName.size() + 1) * sizeof(WCHAR));
    *pdwProvType = type.type;
    // The type number is already stored by now, so a size query and a call with too small a buffer
    // return it too.
    if (szTypeName == nullptr) {
        *pcbTypeName = bytes;
        return TRUE;
    }
    if (*pcbTypeName < bytes) {
        *pcbTypeName = bytes;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(szTypeName, type.typeName.c_str(), bytes);
    *pcbTypeName = bytes;
    return TRUE;
}

// Opens, creates or deletes a container, or opens a context without one for verification. *phProv
// is zero on every path but a successful open or create, so a successful deletion returns TRUE
// with no handle.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
    if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                             CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    // CRYPT_VERIFYCONTEXT spans several bits. All must be set to count; a partial set is refused
    // below as bad flags.
    const bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    const bool create = (dwFlags & CRYPT_NEWKEYSET) != 0;
    const bool remove = (dwFlags & CRYPT_DELETEKEYSET) != 0;
    if ((dwFlags & ~kKnown) != 0 || ((dwFlags & CRYPT_VERIFYCONTEXT) != 0 && !verify) ||
        (verify && (create || remove)) || (create && remove)) {
        return Fail(Code(NTE_BAD_FLAGS));
    }
    const std::shared_ptr<const ProviderTable> types = ProviderTypes();
    if (!types) return FALSE;

    const ProviderType* type = nullptr;
    // A provider name takes precedence in choosing the type, but dwProvType must still agree with
    // it. With a null or empty name the number alone decides.
    if (szProvider != nullptr && *szProvider != 0) {
        for (const ProviderType& t : *types) {
            if (EqualsIgnoringAsciiCase(t.providerName, szProvider)) type = &t;
        }
        if (type == nullptr) return Fail(Code(NTE_KEYSET_NOT_DEF));
        if (type->type != dwProvType) return Fail(Code(NTE_BAD_PROV_TYPE));
    } else {
        for (const ProviderType& t : *types) {
            if (t.type == dwProvType) type = &t;
        }
        if (type == nullptr) return Fail(Code(NTE_PROV_TYPE_NOT_DEF));
    }
    // Checked before the container is touched, so a type that cannot be served neither creates nor
    // deletes anything.
    if (!Servable(*type)) return Fail(Code(NTE_PROV_DLL_NOT_FOUND));

    auto context = std::make_shared<ProviderContext>();
    // A copy, because the table may be replaced while this context is open.
    context->type = *type;
    context->verify = verify;
    context->machine = (dwFlags & CRYPT_MACHINE_KEYSET) != 0;
    if (!verify) {
        const std::wstring container = szContainer ? szContainer : L"";
        // There is no default container: outside verify mode an empty name is an error, with a
        // code that depends on whether a container was to be created.
        if (container.empty()) return Fail(Code(create ? NTE_BAD_KEYSET_PARAM : NTE_BAD_KEYSET));
        const std::string directory = ContainerDirectory(*type, context->machine, container);
        const bool exists = DirectoryExists(directory);
        if (remove) {
            if (!exists) return Fail(Code(NTE_BAD_KEYSET));
            return RemoveContainer(directory) ? TRUE : FALSE;
        }
        if (create) {
            // Creating does not open a container that is already there; its keys stay as they are.
            if (exists) return Fail(Code(NTE_EXISTS));
            if (!MakeDirectories(directory)) return FALSE;
        } else if (!exists) {
            return Fail(Code(NTE_BAD_KEYSET));
        }
        context->container = container;
        context->containerDirectory = directory;
    }
    *phProv = Providers().Add(std::move(context));
    return TRUE;
}

// A call with flags reports failure, but the handle is gone by then, and a second release gives
// NTE_BAD_UID.
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (!Providers().Remove(hProv)) return Fail(Code(NTE_BAD_UID));
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));  // released all the same
    return TRUE;
}

// The positions of both enumerations live in the context, so callers that share a handle also
// share and advance the same position.
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
    const std::shared_ptr<ProviderContext> context = LookupProvider(hProv);
    if (!context) return Fail(Code(NTE_BAD_UID));
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const bool enumeration = dwParam == PP_ENUMALGS || dwParam == PP_ENUMCONTAINERS;
    // CRYPT_FIRST is the one flag accepted, and only for the two enumerations.
    if (dwFlags != 0 && !(enumeration && dwFlags == CRYPT_FIRST)) return Fail(Code(NTE_BAD_FLAGS));

    switch (dwParam) {
        case PP_ENUMALGS: {
            std::lock_guard<std::mutex> lock(context->mutex);
            const std::size_t index = dwFlags == CRYPT_FIRST ? 0 : context->nextAlgorithm;
            if (index >= context->type.algorithms.size()) return Fail(ERROR_NO_MORE_ITEMS);
            PROV_ENUMALGS record{};
            record.aiAlgid = context->type.algorithms[index];
            // An identifier without an entry is still listed, with zero bits, an empty name and a
            // name length of 1.
            if (const Algorithm* a = FindAlgorithm(record.aiAlgid)) {
                record.dwBitLen = a->bits;
                // One byte less than the field is copied into a zeroed record, so a long name is
                // cut but still ends in a zero.
                std::strncpy(record.szName, a->name, sizeof record.szName - 1);
            }
            record.dwNameLen = static_cast<DWORD>(std::strlen(record.szName) + 1);
            const auto* bytes = reinterpret_cast<const BYTE*>(&record);
            if (!DeliverBytes(std::vector<BYTE>(bytes, bytes + sizeof record), pbData,
                              pdwDataLen)) {
                return FALSE;
            }
            if (pbData) context->nextAlgorithm = index + 1;  // a size query does not move on
            return TRUE;
        }
        case PP_ENUMCONTAINERS: {
            std::lock_guard<std::mutex> lock(context->mutex);
            // The names are read once, at CRYPT_FIRST, and later calls walk that list, so
            // containers created or deleted meanwhile do not shift the position. Without an
            // earlier CRYPT_FIRST the list is empty and the enumeration ends at once.
            if (dwFlags == CRYPT_FIRST) {
                std::vector<std::string> names;
                const std::string directory =
                    LocationDirectory(context->machine) + "/keys/" +
                    EncodeFileName(WideToUtf8(context->type.providerName), false);
                if (!ListDirectory(directory, names)) return FALSE;
                context->containers.clear();
                for (const std::string& name : names) {
                    std::string utf8;
                    // A directory entry whose name does not decode is left out.
                    if (DecodeFileName(name, utf8)) context->containers.push_back(utf8);
                }
                context->nextContainer = 0;
            }
            const std::size_t index = context->nextContainer;
            if (index >= context->containers.size()) return Fail(ERROR_NO_MORE_ITEMS);
            // The size reported is that of the current name, not of the longest: "abc" needs 4
            // bytes. A later name may need a larger buffer.
            if (!DeliverBytes(AnsiText(Utf8ToWide(context->containers[index])), pbData,
                              pdwDataLen)) {
                return FALSE;
            }
            // Reached only after delivery, so a call that failed for lack of room can be repeated
            // for the same name.
            if (pbData) context->nextContainer = index + 1;
            return TRUE;
        }
        case PP_NAME:
            return DeliverBytes(AnsiText(context->type.providerName), pbData, pdwDataLen);
        case PP_CONTAINER:
            // A verify context has no container name and yields just the zero byte.
            return DeliverBytes(AnsiText(context->container), pbData, pdwDataLen);
        case PP_PROVTYPE: {
            const DWORD type = context->type.type;
            const auto* bytes = reinterpret_cast<const BYTE*>(&type);
            return DeliverBytes(std::vector<BYTE>(bytes, bytes + sizeof type), pbData, pdwDataLen);
        }
        default:
            return Fail(Code(NTE_BAD_TYPE));
    }
}

namespace {

// The key information of the same certificate (by SHA-1 hash) in one of the system stores.
// A context made from bytes carries none; the key is found through the stores, as a CSP
// that looks its keys up by certificate does.
bool StoredKeyProvInfo(PCCERT_CONTEXT cert, std::vector<BYTE>& buffer) {
    BYTE hash[20];
    DWORD hashSize = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashSize))
        return false;
    CRYPT_HASH_BLOB blob{hashSize, hash};
    // The current user's stores are searched before the machine's, so the user's key information
    // wins if both have it.
    for (bool machine : {false, true}) {
        const std::string directory = tesmar::win32::detail::LocationDirectory(machine) + "/stores";
        DIR* stores = ::opendir(directory.c_str());
        // A location without a stores directory is skipped, not treated as an error.
        if (stores == nullptr) continue;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(stores)) {
            std::string name;
            if (entry->d_name[0] != '.' &&
                tesmar::win32::detail::DecodeFileName(entry->d_name, name))
                names.push_back(name);
        }
        ::closedir(stores);
        // readdir gives no fixed order; sorting makes the store that wins the same from run to
        // run.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::wstring wide = tesmar::win32::detail::Utf8ToWide(name);
            // Existing stores only, and read-only: the search must not create or change one.
            HCERTSTORE store = CertOpenStore(
                CERT_STORE_PROV_SYSTEM_W, 0, 0,
                (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
                    CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
                wide.c_str());
            if (store == nullptr) continue;
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_FIND_SHA1_HASH, &blob, nullptr);
            DWORD size = 0;
            // A store may hold the certificate without key information, in which case the search
            // moves on to the next store.
            bool ok = found && CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID,
                                                                 nullptr, &size);
            if (ok) {
                buffer.resize(size);
                ok = CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID,
                                                       buffer.data(), &size);
            }
            // The certificate and the store are released on this one path, before the result is
            // looked at, so success and failure clean up alike.
            if (found) CertFreeCertificateContext(found);
            CertCloseStore(store, 0);
            if (ok) return true;
        }
    }
    return false;
}

}  // namespace

// Finds the certificate's key information, opens the container it names and proves that the key
// loads before handing over the handle. Of the accepted flags only CRYPT_ACQUIRE_COMPARE_KEY_FLAG
// changes what happens.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* /*pvParameters*/,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey) {
    // Cleared before the other checks, so a failing caller does not keep an old handle value.
    if (phCryptProvOrNCryptKey) *phCryptProvOrNCryptKey = 0;
    if (pCert == nullptr || phCryptProvOrNCryptKey == nullptr) return Fail(Code(E_INVALIDARG));
    constexpr DWORD kKnown = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG |
                             CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG;
    if ((dwFlags & ~kKnown) != 0) return Fail(Code(NTE_BAD_FLAGS));

    DWORD size = 0;
    std::vector<BYTE> buffer;
    // The size query also tells whether the property exists. If it does not, the system stores are
    // searched, but only for a certificate that belongs to no store itself.
    if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        buffer.resize(size);
        if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(),
                                               &size)) {
            return FALSE;
        }
    } else if (pCert->hCertStore != nullptr || !StoredKeyProvInfo(pCert, buffer)) {
        return Fail(Code(CRYPT_E_NO_KEY_PROPERTY));
    }
    // info points into buffer, which must therefore stay alive and unresized until the last use of
    // info below.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    HCRYPTPROV provider = 0;
    // Only the location and silent bits of the stored flags are passed on. A stored
    // CRYPT_NEWKEYSET or CRYPT_DELETEKEYSET would otherwise turn opening into creating or
    // deleting.
    if (!CryptAcquireContextW(&provider, info->pwszContainerName, info->pwszProvName,
                              info->dwProvType,
                              info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT))) {
        return FALSE;
    }
    const EvpPkeyPtr key = ProviderKey(provider, info->dwKeySpec);
    // Saved at once, because the calls that follow may overwrite the last error.
    DWORD error = key ? ERROR_SUCCESS : GetLastError();
    if (key && (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG)) {
        const EVP_PKEY* certificateKey = X509_get0_pubkey(CertificateX509(pCert));
        // EVP_PKEY_eq gives 1 only for equal keys; 0 and the negative results, such as for
        // different key types, all count as a mismatch.
        if (certificateKey == nullptr || EVP_PKEY_eq(key.get(), certificateKey) != 1) {
            error = Code(NTE_BAD_KEY);
        }
        ClearOpenSslErrors();
    }
    if (error != ERROR_SUCCESS) {
        // The handle has not been given out yet, so it is released here. Fail comes after, so that
        // the caller sees the original error.
        CryptReleaseContext(provider, 0);
        return Fail(error);
    }
    *phCryptProvOrNCryptKey = provider;
    if (pdwKeySpec) *pdwKeySpec = info->dwKeySpec;
    // A new context is opened on each successful call, even with the cache flag, so the caller has
    // to release it.
    if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = TRUE;
    return TRUE;
}

namespace tesmar::win32 {

// The text is in the format ParseTable reads from providers.conf. It is static, so the caller does
// not free it.
const char* DefaultProviderTable() { return kDefaultTable; }

// Stores a PKCS#8 key in the context's container, replacing any key of the same specification. The
// checks all come before the write, so a refused key leaves the container unchanged.
BOOL ImportPrivateKey(HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE* pbKey, DWORD cbKey) {
    const std::shared_ptr<ProviderContext> context = LookupProvider(hProv);
    if (!context) return Fail(Code(NTE_BAD_UID));
    if (context->verify) return Fail(Code(NTE_BAD_KEYSET));
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Fail(Code(NTE_BAD_KEY));
    if (pbKey == nullptr || cbKey == 0) return Fail(Code(NTE_BAD_DATA));
    std::string oid;
    EvpPkeyPtr key = DecodePkcs8(pbKey, cbKey, &oid);
    if (!key) return Fail(Code(NTE_BAD_DATA));
    // Maps the key's OID to an ALG_ID the type must list. An RSA key becomes CALG_RSA_KEYX, which
    // built-in type 24 offers and type 80 does not, so there it is refused with NTE_BAD_ALGID.
    PCCRYPT_OID_INFO entry =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.data(), CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    const std::vector<ALG_ID>& offered = context->type.algorithms;
    if (entry == nullptr ||
        std::find(offered.begin(), offered.end(), entry->Algid) == offered.end()) {
        return Fail(Code(NTE_BAD_ALGID));
    }
    std::lock_guard<std::mutex> lock(context->mutex);
    // The file is written before the map changes, so if writing fails the context goes on with the
    // key it had.
    if (!WriteFileAtomically(context->containerDirectory + KeyFileName(dwKeySpec), pbKey, cbKey)) {
        return FALSE;
    }
    // Drops the map's reference to an earlier key; callers that got that key from LoadKey still
    // hold their own.
    context->keys[dwKeySpec] = std::move(key);
    return TRUE;
}

}  // namespace tesmar::win32
