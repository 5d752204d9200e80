#pragma once
// Owners of the CryptoAPI handles the system works with, one handle each, released in the
// destructor; every platform call stands in a check macro, so failures are exceptions
// (boost::system::system_error with the Win32 error or HRESULT).

#include <windows.h>

#include <string>
#include <vector>

#include <atlcrypt.h>

namespace qz::Crypt {

// The encoding of every certificate, object and message call.
constexpr DWORD Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A certificate context. Move-only: the system never duplicates a context.
class X509Certificate {
public:
    X509Certificate() noexcept = default;
    // DER bytes.
    explicit X509Certificate(const std::vector<BYTE>& data);
    // Base64 text (as it comes from the page) or DER bytes: CreateCertificateContext.
    X509Certificate(const BYTE* data, DWORD size);
    // Takes over a context the platform handed out (null: empty).
    explicit X509Certificate(PCCERT_CONTEXT context) noexcept : _context(context) {}
    X509Certificate(X509Certificate&& other) noexcept;
    X509Certificate& operator=(X509Certificate&& other) noexcept;
    X509Certificate(const X509Certificate&) = delete;
    X509Certificate& operator=(const X509Certificate&) = delete;
    ~X509Certificate();

    PCCERT_CONTEXT Get() const noexcept { return _context; }

    // Frees the held context; takes the bytes as base64 text and, when that is not base64,
    // as the encoded certificate.
    void CreateCertificateContext(DWORD dwCertEncodingType, const BYTE* data, DWORD size);
    // Nothing found throws the platform's error (CRYPT_E_NOT_FOUND).
    void FindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                DWORD dwFindType, const void* pvFindPara,
                                PCCERT_CONTEXT pPrevCertContext);

private:
    void Free() noexcept;

    PCCERT_CONTEXT _context = nullptr;
};

class CertificateStore {
public:
    CertificateStore() noexcept = default;
    CertificateStore(CertificateStore&& other) noexcept;
    CertificateStore& operator=(CertificateStore&& other) noexcept;
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;
    ~CertificateStore();

    HCERTSTORE Get() const noexcept { return m_CertStore; }

    // A store already held is closed first.
    void Open(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
              DWORD dwFlags, const void* pvPara);
    void AddCertificateLinkToStore(PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                   PCCERT_CONTEXT* ppStoreContext);

private:
    void Close() noexcept;

    HCERTSTORE m_CertStore = nullptr;
};

// A provider handle. Each Initialize releases the held handle first; a release that
// fails throws before anything is acquired.
class CryptProv : public ATL::CCryptProv {
public:
    CryptProv() noexcept = default;
    CryptProv(CryptProv&& other) noexcept;
    CryptProv& operator=(CryptProv&& other) noexcept;
    ~CryptProv() = default;  // the base releases, the result ignored

    // The certificate's private key (flags 0: a CryptoAPI handle, never a CNG key);
    // KeySpec receives AT_KEYEXCHANGE or AT_SIGNATURE. The handle is always released by
    // this object.
    void Initialize(PCCERT_CONTEXT Certificate, DWORD Flags, DWORD* KeySpec);
    void Initialize(DWORD dwProviderType, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwFlags);
    // The default provider of the first provider type, in the platform's order, that
    // offers a hash algorithm with this OID; none: 0x80090008.
    void Initialize(const std::string& AlgorithmOID);
};

class CryptHash {
public:
    CryptHash(HCRYPTPROV hCryptProv, ALG_ID AlgID);
    CryptHash(HCRYPTPROV hCryptProv, ALG_ID AlgID, const BYTE* Data, DWORD DataLength);
    CryptHash(CryptHash&& other) noexcept;
    CryptHash& operator=(CryptHash&& other) noexcept;
    CryptHash(const CryptHash&) = delete;
    CryptHash& operator=(const CryptHash&) = delete;
    ~CryptHash();

    HCRYPTHASH Get() const noexcept { return m_hCryptHash; }

    void HashData(const BYTE* Data, DWORD DataLength);
    // HP_HASHVAL and the like; one call for any value up to 512 bytes.
    std::vector<BYTE> GetHashParam(DWORD dwParam, DWORD dwFlags);

private:
    HCRYPTHASH m_hCryptHash = 0;
};

// Base64 with or without PEM header and footer, line breaks allowed (every caller passes
// CRYPT_STRING_BASE64_ANY). Invalid text: ERROR_INVALID_DATA.
std::vector<BYTE> FromBase64(const std::wstring& s64, DWORD dwFlags = CRYPT_STRING_BASE64_ANY);
// Each byte taken as one character.
std::vector<BYTE> FromBase64(const std::string& text);
std::vector<BYTE> FromBase64(const BYTE* text, std::size_t length);

// The certificate with this SHA-1 thumbprint (hexadecimal, already checked) in a system
// store; the store is closed again, the certificate keeps what it needs.
X509Certificate FindCertificateByThumbprint(DWORD storeLocation, const std::wstring& storeName,
                                            const std::wstring& thumbprint);

// CryptoAPI's stream output callback: appends the bytes to the std::vector<BYTE> that pvArg
// points to, the output collector, which then holds every byte in the order written and
// is the operation's result. Never fails.
BOOL WINAPI StreamOutputCallback(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);

}  // namespace qz::Crypt
