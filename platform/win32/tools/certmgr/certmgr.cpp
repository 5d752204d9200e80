// tesmar-certmgr: the stand-in's certificate manager. Puts certificates and their private
// keys into the system stores and key containers of the platform root, lists and removes
// them. Works through the stand-in's CryptoAPI like any other program would.

#include "crypt_internal.h"

#include <crypt_standin.h>
#include <win32_category.h>
#include <windows.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A failure of the user's input or of the store; the message goes to standard error.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A mistake on the command line. main answers it with the usage text and exit code 2, whereas a
// Failure gives only its message and exit code 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Printed after the message of a UsageError. The options named here have to stay in step with the
// kAllowed table in Parse.
const char kUsage[] =
    "usage:\n"
    "  tesmar-certmgr import --location user|machine --store NAME --cert FILE [--key FILE]\n"
    "  tesmar-certmgr import --location user|machine --store NAME --pfx FILE "
    "[--password-file FILE]\n"
    "  tesmar-certmgr list --location user|machine --store NAME\n"
    "  tesmar-certmgr remove --location user|machine --store NAME --thumbprint HEX\n";

// Appends the code as eight hexadecimal digits, so 2 ends in "(0x00000002)". That takes 11 bytes
// with the terminator, which fits the buffer.
std::string SystemMessage(DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    return Win32Category().message(static_cast<int>(code)) + " (" + hex + ")";
}

// Call this directly after the failed API call: another call in between could replace the last
// error. For the same reason the code is read before the message is built.
[[noreturn]] void ThrowLastError(const std::string& what) {
    const DWORD code = GetLastError();
    throw Failure(what + ": " + SystemMessage(code));
}

// Asks for the length first, then converts into a string of that size. Empty input returns early
// because the API treats a length of zero as an error. The explicit length keeps a terminator out
// of the result.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The reverse of Wide, with the same two passes and the same early return. The last two arguments
// must be null for CP_UTF8.
std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Throws when the file cannot be opened; an empty file gives an empty vector, which the parsers
// then have to reject.
std::vector<BYTE> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path + ": cannot be read");
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Two uppercase digits per byte, high half first: 0xA3 becomes "A3".
std::string Hex(const BYTE* bytes, std::size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

// ---- OpenSSL objects ----------------------------------------------------------------

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    // Frees the certificates in the stack as well as the stack itself.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// The BIO reads straight from the vector without copying it, so the vector must outlive the BIO.
// Callers declare the vector first, which makes it the last to be destroyed.
BioPtr MemoryBio(const std::vector<BYTE>& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Searches the whole file, since PEM allows other text before the first block. The array size less
// one leaves the terminating zero out of the pattern.
bool LooksLikePem(const std::vector<BYTE>& bytes) {
    static const char kBegin[] = "-----BEGIN ";
    return std::search(bytes.begin(), bytes.end(), kBegin, kBegin + sizeof kBegin - 1) !=
           bytes.end();
}

// Never prompts: an encrypted PEM key is refused instead.
int NoPassword(char*, int, int, void*) { return -1; }

// Chooses PEM or DER by content, not by file extension. From a PEM file with several certificates
// only the first is taken.
X509Ptr ReadCertificate(const std::string& path) {
    const std::vector<BYTE> bytes = ReadFile(path);
    X509Ptr cert;
    if (LooksLikePem(bytes)) {
        BioPtr bio = MemoryBio(bytes);
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    } else {
        const unsigned char* p = bytes.data();
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
        // d2i_X509 moves p past what it parsed. If p is not at the end, the file has extra bytes
        // after the certificate and is refused.
        if (cert && p != bytes.data() + bytes.size()) cert.reset();
    }
    // Drops what OpenSSL queued during parsing, so that a later OpenSSL call does not appear to
    // have failed with an old error.
    ERR_clear_error();
    if (!cert) throw Failure(path + ": not a certificate in PEM or DER");
    return cert;
}

// Accepts PEM only. For an encrypted key NoPassword returns -1, so the read fails and ends in the
// same error as a file that holds no key.
KeyPtr ReadPrivateKey(const std::string& path) {
    const std::vector<BYTE> bytes = ReadFile(path);
    BioPtr bio = MemoryBio(bytes);
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    ERR_clear_error();
    if (!key) {
        throw Failure(path + ": not an unencrypted private key in PEM (PKCS #8 or traditional)");
    }
    return key;
}

// Keeps the text before the first CR or LF, so "abc\r\n" gives "abc" and an editor's final newline
// does no harm. Spaces are kept as part of the password.
std::string ReadPassword(const std::string& path) {
    const std::vector<BYTE> bytes = ReadFile(path);
    std::string password(bytes.begin(), bytes.end());
    const std::size_t end = password.find_first_of("\r\n");
    if (end != std::string::npos) password.resize(end);
    return password;
}

// A null password means that none was given, which differs from a pointer to an empty one: the
// latter is tried once, as an empty string. The results go to cert and key, which own them from
// then on.
void ReadPfx(const std::string& path, const std::string* password, X509Ptr& cert, KeyPtr& key) {
    const std::vector<BYTE> bytes = ReadFile(path);
    BioPtr bio = MemoryBio(bytes);
    std::unique_ptr<PKCS12, Free> pfx(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!pfx) {
        ERR_clear_error();
        throw Failure(path + ": not a PFX (PKCS #12) file");
    }
    // Without a password file, try the empty password in both of its encodings.
    std::vector<const char*> tries;
    if (password) {
        tries.push_back(password->c_str());
    } else {
        tries = {"", nullptr};
    }
    for (const char* attempt : tries) {
        EVP_PKEY* k = nullptr;
        X509* c = nullptr;
        STACK_OF(X509)* chain = nullptr;
        if (PKCS12_parse(pfx.get(), attempt, &k, &c, &chain)) {
            key.reset(k);
            cert.reset(c);
            // The other certificates of the PFX are not imported, so they are freed here.
            sk_X509_pop_free(chain, X509_free);
            ERR_clear_error();
            if (!cert) throw Failure(path + ": the PFX holds no certificate");
            return;
        }
    }
    ERR_clear_error();
    throw Failure(path + ": cannot open the PFX (wrong password?)");
}

// The first call only measures. The second writes and advances its pointer, so it gets the copy p
// and not the start of the buffer.
std::vector<BYTE> Der(X509* cert) {
    const int n = i2d_X509(cert, nullptr);
    std::vector<BYTE> out(static_cast<std::size_t>(n > 0 ? n : 0));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Converts the key into the form that Import hands to ImportPrivateKey. The intermediate info
// object belongs to this function and is freed once it has been written out.
std::vector<BYTE> Pkcs8(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (info == nullptr) {
        ERR_clear_error();
        throw Failure("the private key cannot be written as PKCS #8");
    }
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    std::vector<BYTE> out(static_cast<std::size_t>(n > 0 ? n : 0));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// ---- Stores and providers -------------------------------------------------------------

struct Options {
    std::string command;
    // Keyed by option name without the leading dashes, for example "store".
    std::map<std::string, std::string> values;

    // Returns null for an absent option, so callers can tell it from an empty value. The pointer
    // refers into the map and is valid as long as the Options object.
    const std::string* Find(const std::string& name) const {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
    // For required options: absence becomes a UsageError that names the option.
    const std::string& Get(const std::string& name) const {
        if (const std::string* v = Find(name)) return *v;
        throw UsageError("missing --" + name);
    }
};

// The result is a flag that Store combines with its open flags; Import also compares it to decide
// between user and machine key containers. The words are matched exactly, in lower case.
DWORD LocationFlag(const Options& options) {
    const std::string& location = options.Get("location");
    if (location == "user") return CERT_SYSTEM_STORE_CURRENT_USER;
    if (location == "machine") return CERT_SYSTEM_STORE_LOCAL_MACHINE;
    throw UsageError("--location must be user or machine, not '" + location + "'");
}

// Owns one open store handle for the length of a command. Copying is disabled because two owners
// would close the same handle twice.
class Store {
public:
    // The caller's flags decide how the store is opened: Import passes none, List asks for
    // read-only access, and Remove insists on an existing store. If this throws, the destructor
    // does not run, so no failed handle is closed.
    Store(const Options& options, DWORD extraFlags) : name_(options.Get("store")) {
        if (name_.empty()) throw UsageError("--store must name a store");
        const std::wstring wide = Wide(name_);
        handle_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, LocationFlag(options) | extraFlags,
                                wide.c_str());
        if (handle_ == nullptr) {
            // A missing store is the likely result of a mistyped name, so it gets a plain message
            // instead of a system error.
            if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                throw Failure("store '" + name_ + "' does not exist");
            }
            ThrowLastError("cannot open store '" + name_ + "'");
        }
    }
    ~Store() { CertCloseStore(handle_, 0); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    HCERTSTORE Get() const { return handle_; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    HCERTSTORE handle_ = nullptr;
};

// Owns one reference to a certificate context. The pointer is public so that an API call can fill
// it through its address, as Import does with stored. A copy would release the same reference
// twice.
struct Context {
    PCCERT_CONTEXT p = nullptr;
    Context() = default;
    explicit Context(PCCERT_CONTEXT context) : p(context) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { CertFreeCertificateContext(p); }
};

// sha1 must point to 20 bytes, the size set in the blob. The cast is needed because the blob's
// pointer is not const; the search only reads it. The caller owns the returned context, and null
// means that nothing matched.
PCCERT_CONTEXT FindByHash(HCERTSTORE store, const BYTE* sha1) {
    CRYPT_HASH_BLOB blob{20, const_cast<BYTE*>(sha1)};
    return CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                      CERT_FIND_SHA1_HASH, &blob, nullptr);
}

// Gives the SHA-1 hash as 40 uppercase digits, the form in which Remove takes it back.
std::string Thumbprint(PCCERT_CONTEXT context) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
        ThrowLastError("cannot hash the certificate");
    }
    return Hex(hash, size);
}

std::string Subject(PCCERT_CONTEXT context) {
    CERT_NAME_BLOB* name = &context->pCertInfo->Subject;
    // The count includes the terminator. For "CN=A" n is 5, the call fills five characters, and
    // the resize below cuts the text to four.
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
    std::wstring text(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text.data(), n);
    text.resize(n > 0 ? n - 1 : 0);
    return Utf8(text);
}

// Type 0 stands for no choice; ProviderFor sets the type only together with the name.
struct ProviderChoice {
    DWORD type = 0;
    std::wstring name;
};

// The first provider type, in the platform's order, that offers the key's algorithm.
ProviderChoice ProviderFor(const std::string& keyOid) {
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        // A null name buffer is enough here, as only the type number is wanted. Running out of
        // entries is the normal end of the loop; any other error is reported.
        if (!CryptEnumProviderTypesW(index, nullptr, 0, &type, nullptr, &size)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            ThrowLastError("cannot read the provider types");
        }
        HCRYPTPROV provider = 0;
        // CRYPT_VERIFYCONTEXT opens the provider without a key container, so probing creates none.
        // A type that cannot be opened is passed over.
        if (!CryptAcquireContextW(&provider, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) continue;
        bool offered = false;
        PROV_ENUMALGS record{};
        DWORD length = sizeof record;
        // CRYPT_FIRST starts the listing and 0 continues it. The length is reset for each round
        // because the call overwrites it with the size it returned.
        for (DWORD flags = CRYPT_FIRST;
             !offered && CryptGetProvParam(provider, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record),
                                           &length, flags);
             flags = 0, length = sizeof record) {
            // Translates the provider's algorithm number into an OID, looking only among public
            // key algorithms, so hashes and ciphers do not match the key's OID.
            PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &record.aiAlgid,
                                                     CRYPT_PUBKEY_ALG_OID_GROUP_ID);
            offered = info != nullptr && keyOid == info->pszOID;
        }
        ProviderChoice choice;
        DWORD nameSize = 0;
        if (offered && CryptGetProvParam(provider, PP_NAME, nullptr, &nameSize, 0)) {
            std::vector<BYTE> name(nameSize);
            if (CryptGetProvParam(provider, PP_NAME, name.data(), &nameSize, 0) && nameSize > 0) {
                // The provider name arrives as ANSI text with a terminator, which nameSize - 1
                // removes before the conversion to wide characters.
                const std::string ansi(reinterpret_cast<char*>(name.data()), nameSize - 1);
                const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(),
                                                  static_cast<int>(ansi.size()), nullptr, 0);
                choice.name.resize(static_cast<std::size_t>(n));
                MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()),
                                    choice.name.data(), n);
                choice.type = type;
            }
        }
        // Released before the result is tested, so the handle is given back whether this type is
        // chosen or the search goes on.
        CryptReleaseContext(provider, 0);
        if (choice.type != 0) return choice;
    }
    throw Failure("no provider type offers the key algorithm " + keyOid);
}

// Sixteen random bytes become 32 lowercase digits after the prefix. The name has to be new,
// because Import creates the container with CRYPT_NEWKEYSET, which fails on an existing one.
std::string NewContainerName() {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        throw Failure("no random data for a container name");
    std::string hex = Hex(random, sizeof random);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "tesmar-" + hex;
}

// ---- Commands -----------------------------------------------------------------------

int Import(const Options& options) {
    const std::string* certPath = options.Find("cert");
    const std::string* keyPath = options.Find("key");
    const std::string* pfxPath = options.Find("pfx");
    const std::string* passwordPath = options.Find("password-file");
    // The valid forms are a certificate with or without a key, or a PFX with or without a password
    // file. Each other mix is refused before a file is opened.
    if (pfxPath && (certPath || keyPath)) throw UsageError("--pfx replaces --cert and --key");
    if (!pfxPath && !certPath) throw UsageError("missing --cert or --pfx");
    if (passwordPath && !pfxPath) throw UsageError("--password-file goes with --pfx");
    const DWORD location = LocationFlag(options);

    // Everything is read and checked before the store or a container is touched.
    X509Ptr cert;
    // Stays null for an import without a key; the later steps test it to leave out the provider
    // and the container.
    KeyPtr key;
    if (pfxPath) {
        std::string password;
        if (passwordPath) password = ReadPassword(*passwordPath);
        ReadPfx(*pfxPath, passwordPath ? &password : nullptr, cert, key);
    } else {
        cert = ReadCertificate(*certPath);
        if (keyPath) key = ReadPrivateKey(*keyPath);
    }
    // Compares the public halves. Without this check the store could tie a certificate to a key
    // that cannot sign or decrypt for it.
    if (key && X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        throw Failure("the private key does not belong to the certificate");
    }
    const std::vector<BYTE> der = Der(cert.get());
    // Lets the platform parse the same bytes that are stored later, so an encoding it rejects
    // fails here, before the store is opened.
    Context parsed(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size())));
    if (parsed.p == nullptr) ThrowLastError("the certificate cannot be used");
    ProviderChoice provider;
    std::vector<BYTE> pkcs8;
    if (key) {
        // The provider is picked by the algorithm of the certificate's public key, which the check
        // above has matched with the private key.
        provider = ProviderFor(parsed.p->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
        pkcs8 = Pkcs8(key.get());
    }

    // Declared before the contexts below, so they are released before the store closes.
    Store store(options, 0);
    const std::wstring container = Wide(NewContainerName());
    const DWORD keysetFlag = location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? CRYPT_MACHINE_KEYSET : 0;
    // These two flags record how far the import has come, and the catch block undoes just those
    // steps.
    bool containerMade = false;
    bool added = false;
    // Keeps hold of an equal certificate already in the store, so that the catch block can restore
    // it with its properties. It is null when there is none.
    Context previous(FindByHash(store.Get(), tesmar::win32::detail::CertificateSha1(parsed.p)));
    Context stored;
    try {
        if (key) {
            HCRYPTPROV handle = 0;
            if (!CryptAcquireContextW(&handle, container.c_str(), provider.name.c_str(),
                                      provider.type, CRYPT_NEWKEYSET | keysetFlag)) {
                ThrowLastError("cannot make a key container");
            }
            containerMade = true;
            const BOOL imported = tesmar::win32::ImportPrivateKey(
                handle, AT_KEYEXCHANGE, pkcs8.data(), static_cast<DWORD>(pkcs8.size()));
            // Releasing the handle may change the last error, so the import's own code is saved
            // and put back for ThrowLastError.
            const DWORD error = GetLastError();
            CryptReleaseContext(handle, 0);
            SetLastError(error);
            if (!imported) ThrowLastError("cannot store the private key");
        }
        // Without a key, a key already tied to the same certificate stays tied.
        const DWORD disposition = key ? CERT_STORE_ADD_REPLACE_EXISTING
                                      : CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES;
        if (!CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                              der.data(), static_cast<DWORD>(der.size()),
                                              disposition, &stored.p)) {
            ThrowLastError("cannot add the certificate to store '" + store.Name() + "'");
        }
        added = true;
        if (key) {
            // The link names the container, provider, type and scope by which the key is found
            // again, so these values must equal the ones used to create the container. The strings
            // have to live until the property is set.
            CRYPT_KEY_PROV_INFO info{};
            info.pwszContainerName = const_cast<LPWSTR>(container.c_str());
            info.pwszProvName = const_cast<LPWSTR>(provider.name.c_str());
            info.dwProvType = provider.type;
            info.dwFlags = keysetFlag;
            info.dwKeySpec = AT_KEYEXCHANGE;
            // Set on stored, the context that belongs to the store. Setting it on parsed would
            // leave the stored certificate without its key link.
            if (!CertSetCertificateContextProperty(stored.p, CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                   &info)) {
                ThrowLastError("cannot tie the certificate to its key");
            }
        }
    } catch (...) {
        // Put the store back as it was.
        if (added && previous.p) {
            // The copy carries the old certificate's own properties.
            CertAddCertificateContextToStore(store.Get(), previous.p,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        } else if (added) {
            // The delete call releases the context it is given, even when it fails. It gets a
            // duplicate because stored releases its own reference later.
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(stored.p));
        }
        if (containerMade) {
            HCRYPTPROV ignored = 0;
            // With CRYPT_DELETEKEYSET the call deletes the container and yields no handle that
            // needs releasing. Name, provider, type and scope repeat those of the creation, or
            // another container would be meant.
            CryptAcquireContextW(&ignored, container.c_str(), provider.name.c_str(), provider.type,
                                 CRYPT_DELETEKEYSET | keysetFlag);
        }
        throw;
    }
    // Runs after the rollback block, so an error from here on no longer undoes the import.
    std::printf("%s\t%s\n", Thumbprint(stored.p).c_str(), Subject(stored.p).c_str());
    return 0;
}

int List(const Options& options) {
    Store store(options, CERT_STORE_READONLY_FLAG);
    PCCERT_CONTEXT context = nullptr;
    // Passing the last context back both continues the search and releases that context, so the
    // loop has no release of its own. Null ends it.
    while ((context = CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_ANY,
                                                 nullptr, context)) != nullptr) {
        std::printf("%s\t%s\n", Thumbprint(context).c_str(), Subject(context).c_str());
    }
    return 0;
}

int Remove(const Options& options) {
    std::string thumbprint;
    for (char c : options.Get("thumbprint")) {
        // Spaces are dropped, so a thumbprint copied in groups such as "AB CD" is accepted.
        if (c != ' ') thumbprint.push_back(c);
    }
    std::vector<BYTE> hash;
    // A length other than 40 skips the loop and a bad digit stops it, so the single size check
    // below catches both cases.
    for (std::size_t i = 0; i + 1 < thumbprint.size() && thumbprint.size() == 40; i += 2) {
        // Checked by hand because std::stoul is more lenient: it would read "+5" as 5.
        if (!std::isxdigit(static_cast<unsigned char>(thumbprint[i])) ||
            !std::isxdigit(static_cast<unsigned char>(thumbprint[i + 1]))) {
            break;
        }
        hash.push_back(static_cast<BYTE>(std::stoul(thumbprint.substr(i, 2), nullptr, 16)));
    }
    if (hash.size() != 20) throw UsageError("--thumbprint must be 40 hexadecimal digits");
    // Opening only an existing store keeps a mistyped name from creating an empty one.
    Store store(options, CERT_STORE_OPEN_EXISTING_FLAG);
    PCCERT_CONTEXT context = FindByHash(store.Get(), hash.data());
    if (context == nullptr) {
        throw Failure("no certificate with thumbprint " + thumbprint + " in store '" +
                      store.Name() + "'");
    }
    // This call releases the context whether or not it succeeds, so nothing is released
    // afterwards.
    if (!CertDeleteCertificateFromStore(context)) ThrowLastError("cannot remove the certificate");
    return 0;
}

// Checks the command, the option names and their pairing. Whether required options are present is
// left to the commands, which ask through Get or Find.
Options Parse(int argc, char** argv) {
    if (argc < 2) throw UsageError("no command");
    Options options;
    options.command = argv[1];
    static const std::map<std::string, std::vector<std::string>> kAllowed = {
        {"import", {"location", "store", "cert", "key", "pfx", "password-file"}},
        {"list", {"location", "store"}},
        {"remove", {"location", "store", "thumbprint"}},
    };
    const auto allowed = kAllowed.find(options.command);
    if (allowed == kAllowed.end()) throw UsageError("unknown command '" + options.command + "'");
    // Arguments are read in pairs of option and value. The value is taken as it stands, even if it
    // begins with dashes: "--store --cert" names a store "--cert".
    for (int i = 2; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option.compare(0, 2, "--") != 0) throw UsageError("unexpected '" + option + "'");
        const std::string name = option.substr(2);
        if (std::find(allowed->second.begin(), allowed->second.end(), name) ==
            allowed->second.end()) {
            throw UsageError("unknown option " + option + " for " + options.command);
        }
        if (i + 1 >= argc) throw UsageError(option + " needs a value");
        // emplace does not overwrite an existing entry but reports it, which is how a repeated
        // option is noticed.
        if (!options.values.emplace(name, argv[i + 1]).second) {
            throw UsageError(option + " given twice");
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    tesmar::win32::detail::EnsureOpenSsl();  // GOST keys and certificates need the engine
    try {
        const Options options = Parse(argc, argv);
        if (options.command == "import") return Import(options);
        if (options.command == "list") return List(options);
        // Parse admits only three commands, so what is left here is remove. A command added to its
        // table needs a branch above this line.
        return Remove(options);
    } catch (const UsageError& e) {
        // This handler must come before the one for std::exception, which would also catch a
        // UsageError and leave out the usage text.
        std::fprintf(stderr, "tesmar-certmgr: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tesmar-certmgr: %s\n", e.what());
        return 1;
    }
}
