#include "common/crypt/Crypt.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/system/system_error.hpp>

#include "common/Check.h"
#include "common/Convert.h"

namespace qz::Crypt {

// ---- X509Certificate ------------------------------------------------------------------

X509Certificate::X509Certificate(const std::vector<BYTE>& data) {
    // clang-format off
    LE_CHECK_THROW(_context = ::CertCreateCertificateContext( Encoding, data.data(), (DWORD)data.size() ));
    // clang-format on
}

X509Certificate::X509Certificate(const BYTE* data, DWORD size) {
    CreateCertificateContext(Encoding, data, size);
}

X509Certificate::X509Certificate(X509Certificate&& other) noexcept
    : _context(std::exchange(other._context, nullptr)) {}

X509Certificate& X509Certificate::operator=(X509Certificate&& other) noexcept {
    if (this != &other) {
        Free();
        _context = std::exchange(other._context, nullptr);
    }
    return *this;
}

X509Certificate::~X509Certificate() { Free(); }

void X509Certificate::Free() noexcept {
    if (_context != nullptr) {
        CertFreeCertificateContext(_context);
        _context = nullptr;
    }
}

void X509Certificate::CreateCertificateContext(DWORD dwCertEncodingType, const BYTE* data,
                                               DWORD size) {
    Free();
    std::vector<BYTE> decoded;
    try {
        decoded = FromBase64(data, size);
    } catch (const boost::system::system_error& e) {
        // Not base64: the bytes are the encoding itself. The failed attempt's record stays.
        if (e.code().value() != ERROR_INVALID_DATA) throw;
        if (data != nullptr) decoded.assign(data, data + size);
    }
    // clang-format off
    LE_CHECK_THROW(_context = CertCreateCertificateContext( dwCertEncodingType, decoded.data(), (DWORD)decoded.size() ));
    // clang-format on
}

void X509Certificate::FindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             DWORD dwFindFlags, DWORD dwFindType,
                                             const void* pvFindPara,
                                             PCCERT_CONTEXT pPrevCertContext) {
    // The search frees the previous context itself; any other held one is freed here.
    if (_context != pPrevCertContext) Free();
    _context = nullptr;
    // clang-format off
    LE_CHECK_THROW(_context = CertFindCertificateInStore( hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara, pPrevCertContext ));
    // clang-format on
}

// ---- CertificateStore -----------------------------------------------------------------

CertificateStore::CertificateStore(CertificateStore&& other) noexcept
    : m_CertStore(std::exchange(other.m_CertStore, nullptr)) {}

CertificateStore& CertificateStore::operator=(CertificateStore&& other) noexcept {
    if (this != &other) {
        Close();
        m_CertStore = std::exchange(other.m_CertStore, nullptr);
    }
    return *this;
}

CertificateStore::~CertificateStore() { Close(); }

void CertificateStore::Close() noexcept {
    if (m_CertStore != nullptr) {
        CertCloseStore(m_CertStore, 0);
        m_CertStore = nullptr;
    }
}

void CertificateStore::Open(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                            HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara) {
    Close();
    // clang-format off
    LE_CHECK_THROW(m_CertStore = CertOpenStore( lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara ));
    // clang-format on
}

void CertificateStore::AddCertificateLinkToStore(PCCERT_CONTEXT pCertContext,
                                                 DWORD dwAddDisposition,
                                                 PCCERT_CONTEXT* ppStoreContext) {
    // clang-format off
    LE_CHECK_THROW(CertAddCertificateLinkToStore(m_CertStore, pCertContext, dwAddDisposition, ppStoreContext));
    // clang-format on
}

// ---- CryptProv ----------------------------------------------------------------------

CryptProv::CryptProv(CryptProv&& other) noexcept { m_hProv = std::exchange(other.m_hProv, 0); }

CryptProv& CryptProv::operator=(CryptProv&& other) noexcept {
    if (this != &other) {
        Release();
        m_hProv = std::exchange(other.m_hProv, 0);
    }
    return *this;
}

void CryptProv::Initialize(PCCERT_CONTEXT Certificate, DWORD Flags, DWORD* KeySpec) {
    HR_CHECK_THROW(Release());
    BOOL fCallerFreeProvOrNCryptKey = FALSE;
    // clang-format off
    LE_CHECK_THROW(CryptAcquireCertificatePrivateKey( Certificate, Flags, 0, &m_hProv, KeySpec, &fCallerFreeProvOrNCryptKey ));
    // clang-format on
}

void CryptProv::Initialize(DWORD dwProviderType, LPCWSTR szContainer, LPCWSTR szProvider,
                           DWORD dwFlags) {
    HR_CHECK_THROW(Release());
    // clang-format off
    HR_CHECK_THROW(ATL::CCryptProv::Initialize( dwProviderType, szContainer, szProvider, dwFlags ));
    // clang-format on
}

void CryptProv::Initialize(const std::string& AlgorithmOID) {
    CHECK_THROW(AlgorithmOID, ERROR_INVALID_PARAMETER);
    HR_CHECK_THROW(Release());
    for (DWORD index = 0;; ++index) {
        DWORD dwProvType = 0;
        DWORD size = 0;
        if (!CryptEnumProviderTypesW(index, nullptr, 0, &dwProvType, nullptr, &size)) {
            LE_CHECK_THROW(GetLastError() == ERROR_NO_MORE_ITEMS);
            LE_SET_CHECK_THROW(NTE_BAD_ALGID);
        }
        // A type that cannot be opened or read is skipped; its records stay written.
        try {
            CryptProv prov;
            // clang-format off
            HR_CHECK_THROW(prov.InitVerifyContext( dwProvType, 0 ));
            // clang-format on
            std::vector<BYTE> record =
                CALL_ALLOC_LE(CryptGetProvParam, prov.m_hProv, PP_ENUMALGS, CRYPT_FIRST);
            for (;;) {
                PROV_ENUMALGS algorithm{};
                std::memcpy(&algorithm, record.data(), std::min(record.size(), sizeof algorithm));
                PCCRYPT_OID_INFO info = CryptFindOIDInfo(
                    CRYPT_OID_INFO_ALGID_KEY, &algorithm.aiAlgid, CRYPT_HASH_ALG_OID_GROUP_ID);
                if (info != nullptr && AlgorithmOID == info->pszOID) {
                    m_hProv = std::exchange(prov.m_hProv, 0);
                    return;
                }
                DWORD length = static_cast<DWORD>(record.size());
                if (!CryptGetProvParam(prov.m_hProv, PP_ENUMALGS, record.data(), &length, 0)) {
                    break;
                }
            }
        } catch (const std::exception&) {
        }
    }
}

// ---- CryptHash ----------------------------------------------------------------------

CryptHash::CryptHash(HCRYPTPROV hCryptProv, ALG_ID AlgID) {
    CHECK_THROW(hCryptProv, ERROR_INVALID_PARAMETER);
    // clang-format off
    LE_CHECK_THROW(CryptCreateHash( hCryptProv, AlgID, 0, 0, &m_hCryptHash ));
    // clang-format on
}

CryptHash::CryptHash(HCRYPTPROV hCryptProv, ALG_ID AlgID, const BYTE* Data, DWORD DataLength) {
    CHECK_THROW(hCryptProv, ERROR_INVALID_PARAMETER);
    CHECK_THROW(Data, ERROR_INVALID_PARAMETER);
    // clang-format off
    LE_CHECK_THROW(CryptCreateHash( hCryptProv, AlgID, 0, 0, &m_hCryptHash ));
    // clang-format on
    // clang-format off
    LE_CHECK_THROW(CryptHashData( m_hCryptHash, Data, DataLength, 0 ));
    // clang-format on
}

CryptHash::CryptHash(CryptHash&& other) noexcept
    : m_hCryptHash(std::exchange(other.m_hCryptHash, 0)) {}

CryptHash& CryptHash::operator=(CryptHash&& other) noexcept {
    if (this != &other) {
        if (m_hCryptHash != 0) CryptDestroyHash(m_hCryptHash);
        m_hCryptHash = std::exchange(other.m_hCryptHash, 0);
    }
    return *this;
}

CryptHash::~CryptHash() {
    if (m_hCryptHash != 0) {
        CryptDestroyHash(m_hCryptHash);
        m_hCryptHash = 0;
    }
}

void CryptHash::HashData(const BYTE* Data, DWORD DataLength) {
    CHECK_THROW(Data, ERROR_INVALID_PARAMETER);
    // clang-format off
    LE_CHECK_THROW(CryptHashData( m_hCryptHash, Data, DataLength, 0 ));
    // clang-format on
}

std::vector<BYTE> CryptHash::GetHashParam(DWORD dwParam, DWORD dwFlags) {
    std::vector<BYTE> result(512);
    DWORD size = static_cast<DWORD>(result.size());
    if (!CryptGetHashParam(m_hCryptHash, dwParam, result.data(), &size, dwFlags)) {
        LE_CHECK_THROW(GetLastError() == ERROR_MORE_DATA);
        result.resize(size);
        // clang-format off
        LE_CHECK_THROW(CryptGetHashParam( m_hCryptHash, dwParam, result.data(), &size, dwFlags ));
        // clang-format on
    }
    result.resize(size);
    return result;
}

// ---- Free functions -----------------------------------------------------------------

std::vector<BYTE> FromBase64(const std::wstring& s64, DWORD dwFlags) {
    DWORD size = 0;
    // clang-format off
    LE_CHECK_THROW(::CryptStringToBinaryW( s64.c_str(), (DWORD)s64.size(), (DWORD)dwFlags, 0, &size, 0, 0 ));
    // clang-format on
    std::vector<BYTE> result(size);
    // clang-format off
    LE_CHECK_THROW(::CryptStringToBinaryW( s64.c_str(), (DWORD)s64.size(), (DWORD)dwFlags, result.data(), &size, 0, 0 ));
    // clang-format on
    result.resize(size);
    return result;
}

std::vector<BYTE> FromBase64(const BYTE* text, std::size_t length) {
    const std::wstring data(text, text + (text ? length : 0));
    const DWORD dwFlags = CRYPT_STRING_BASE64_ANY;
    DWORD size = 0;
    // clang-format off
    LE_CHECK_THROW(::CryptStringToBinaryW( data.data(), (DWORD)data.size(), (DWORD)dwFlags, 0, &size, 0, 0 ));
    // clang-format on
    std::vector<BYTE> result(size);
    // clang-format off
    LE_CHECK_THROW(::CryptStringToBinaryW( data.data(), (DWORD)data.size(), (DWORD)dwFlags, result.data(), &size, 0, 0 ));
    // clang-format on
    result.resize(size);
    return result;
}

std::vector<BYTE> FromBase64(const std::string& text) {
    return FromBase64(reinterpret_cast<const BYTE*>(text.data()), text.size());
}

X509Certificate FindCertificateByThumbprint(DWORD storeLocation, const std::wstring& storeName,
                                            const std::wstring& thumbprint) {
    CertificateStore store;
    store.Open(CERT_STORE_PROV_SYSTEM_W, 0, 0, storeLocation, storeName.c_str());
    std::vector<BYTE> hash = qz::FromHex(thumbprint);
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    X509Certificate certificate;
    certificate.FindCertificateInStore(store.Get(), Encoding, 0, CERT_FIND_SHA1_HASH, &blob,
                                       nullptr);
    return certificate;
}

BOOL WINAPI StreamOutputCallback(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL /*fFinal*/) {
    auto* collector = static_cast<std::vector<BYTE>*>(const_cast<void*>(pvArg));
    if (cbData != 0) collector->insert(collector->end(), pbData, pbData + cbData);
    return TRUE;
}

}  // namespace qz::Crypt
