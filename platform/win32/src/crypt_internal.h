#pragma once
// Shared inside the CryptoAPI stand-in; not part of the Windows API. The message layer
// reaches certificates, keys and digests through these.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tesmar::win32::detail {

// Sets the last error and returns FALSE (or a null of any pointer type).
inline BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}
inline DWORD Code(HRESULT hr) { return static_cast<DWORD>(hr); }

// ---- OpenSSL ------------------------------------------------------------------------

// Loads the GOST engine once per process, without any configuration file, and makes it
// the default for what it implements. Safe to call from any thread, every time.
void EnsureOpenSsl();
bool GostEngineLoaded();

// Drops what OpenSSL queued for this thread after a failure, so that it does not surface
// in a later, unrelated call.
void ClearOpenSslErrors();

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// ---- Algorithms ---------------------------------------------------------------------

enum class AlgorithmKind { hash, cipher, signature, keyExchange };

struct Algorithm {
    ALG_ID id;
    const char* macro;  // its name in wincrypt.h, as the provider table writes it
    const char* name;   // PROV_ENUMALGS name
    DWORD bits;
    AlgorithmKind kind;
    const char* openssl;  // digest name (hashes), key type (signature / key exchange)
};

const Algorithm* FindAlgorithm(ALG_ID id);
const Algorithm* FindAlgorithmByMacro(const std::string& macro);
// The digest of a hash algorithm, or null (unknown, or its engine is missing).
const EVP_MD* DigestOf(ALG_ID id);

// ---- Files --------------------------------------------------------------------------

// <root>/user or <root>/machine.
std::string LocationDirectory(bool machine);
// Percent-encoding of a UTF-8 name for a file name; lowerAscii folds A-Z first.
std::string EncodeFileName(const std::string& utf8, bool lowerAscii);
bool DecodeFileName(const std::string& encoded, std::string& utf8);
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// The Win32 code for an errno value of a file operation.
DWORD FileErrorCode(int error);
// Creates the directory and its parents (mode 0700). Sets the last error on failure.
bool MakeDirectories(const std::string& path);
// Whole-file read. false with the last error set; ERROR_FILE_NOT_FOUND when absent.
bool ReadWholeFile(const std::string& path, std::vector<BYTE>& data);
// Writes a temporary file beside the target, flushes it and renames it over the target,
// so that readers see the old or the new content, never a part.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size,
                         unsigned mode = 0600);
// Absent already counts as removed.
bool RemoveFile(const std::string& path);
// Names of the directory's entries, sorted; an absent directory has none.
bool ListDirectory(const std::string& path, std::vector<std::string>& names);

// ---- Certificates and keys ------------------------------------------------------------

// The context's certificate (borrowed: valid while the context is).
X509* CertificateX509(PCCERT_CONTEXT context);
// The SHA-1 hash of the context's encoding.
const BYTE* CertificateSha1(PCCERT_CONTEXT context);

// The provider's key for dwKeySpec, with a reference for the caller; null with the last
// error set (NTE_BAD_UID, NTE_NO_KEY).
EvpPkeyPtr ProviderKey(HCRYPTPROV provider, DWORD keySpec);
// Whether the provider's type offers the algorithm.
bool ProviderOffers(HCRYPTPROV provider, ALG_ID id);

// ---- Time ---------------------------------------------------------------------------

// 100-nanosecond intervals since 1601 for a UTC calendar time (no range check).
uint64_t FileTimeFromCivil(int64_t year, unsigned month, unsigned day, unsigned hour,
                           unsigned minute, unsigned second);

}  // namespace tesmar::win32::detail
