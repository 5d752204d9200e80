#include "common/crypt/CryptAlgorithmIdentifier.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/Check.h"
#include "common/crypt/Crypt.h"

namespace qz::Crypt {
namespace {

using Providers = std::vector<std::shared_ptr<CryptProv>>;

// A verify context of every provider type that can be opened; a type that cannot is
// skipped, its record written. The enumeration's last error is left for the caller's check.
Providers OpenProviderTypes() {
    Providers providers;
    for (DWORD index = 0;; ++index) {
        DWORD dwProvType = 0;
        DWORD size = 0;
        if (!CryptEnumProviderTypesW(index, nullptr, 0, &dwProvType, nullptr, &size)) break;
        auto provider = std::make_shared<CryptProv>();
        try {
            provider->Initialize(dwProvType, nullptr, nullptr, CRYPT_VERIFYCONTEXT);
            providers.push_back(std::move(provider));
        } catch (const std::exception&) {
        }
    }
    return providers;
}

// Calls visit for each algorithm of the provider, in its order, until visit returns
// true; a provider whose list cannot be read has none.
bool FindAlgorithm(HCRYPTPROV provider, const std::function<bool(ALG_ID)>& visit) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, PP_ENUMALGS, nullptr, &size, CRYPT_FIRST)) return false;
    std::vector<BYTE> buffer(std::max<std::size_t>(size, sizeof(PROV_ENUMALGS)));
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (!CryptGetProvParam(provider, PP_ENUMALGS, buffer.data(), &length, flags)) return false;
        ALG_ID algId = 0;
        std::memcpy(&algId, buffer.data(), sizeof algId);
        if (visit(algId)) return true;
    }
}

PCCRYPT_OID_INFO EntryOf(ALG_ID algId, DWORD group) {
    return CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algId, group);
}

}  // namespace

CryptAlgorithmIdentifier::CryptAlgorithmIdentifier(const std::string& AlgorithmOID)
    : CRYPT_ALGORITHM_IDENTIFIER{} {
    Point();
    CHECK_THROW(AlgorithmOID, ERROR_INVALID_PARAMETER);
    Providers providers = OpenProviderTypes();
    LE_CHECK_THROW(GetLastError() == ERROR_NO_MORE_ITEMS);
    const auto offered = [&](ALG_ID algId) {
        PCCRYPT_OID_INFO entry = EntryOf(algId, CRYPT_HASH_ALG_OID_GROUP_ID);
        return entry != nullptr && AlgorithmOID == entry->pszOID;
    };
    // A provider is listed once for each of its algorithms that matches.
    Providers list;
    for (const std::shared_ptr<CryptProv>& provider : providers) {
        FindAlgorithm(provider->m_hProv, [&](ALG_ID algId) {
            if (offered(algId)) list.push_back(provider);
            return false;
        });
    }
    providers.clear();
    for (const std::shared_ptr<CryptProv>& provider : list) {
        const bool taken = FindAlgorithm(provider->m_hProv, [&](ALG_ID algId) {
            if (!offered(algId)) return false;
            PCCRYPT_OID_INFO entry = EntryOf(algId, CRYPT_HASH_ALG_OID_GROUP_ID);
            Take(entry->Algid, entry->pszOID);
            return true;
        });
        if (taken) return;
    }
    LE_SET_CHECK_THROW(NTE_BAD_ALGID);
}

CryptAlgorithmIdentifier::CryptAlgorithmIdentifier(PCCERT_CONTEXT Certificate, DWORD dwGroupId)
    : CRYPT_ALGORITHM_IDENTIFIER{} {
    Point();
    CHECK_THROW(Certificate, ERROR_INVALID_PARAMETER);
    const std::string keyOid = Certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    Providers providers = OpenProviderTypes();
    LE_CHECK_THROW(GetLastError() == ERROR_NO_MORE_ITEMS);
    Providers list;
    for (const std::shared_ptr<CryptProv>& provider : providers) {
        FindAlgorithm(provider->m_hProv, [&](ALG_ID algId) {
            PCCRYPT_OID_INFO entry = EntryOf(algId, CRYPT_PUBKEY_ALG_OID_GROUP_ID);
            if (entry != nullptr && keyOid == entry->pszOID) list.push_back(provider);
            return false;
        });
    }
    providers.clear();
    for (const std::shared_ptr<CryptProv>& provider : list) {
        const bool taken = FindAlgorithm(provider->m_hProv, [&](ALG_ID algId) {
            PCCRYPT_OID_INFO entry = EntryOf(algId, dwGroupId);
            if (entry == nullptr) return false;
            Take(entry->Algid, entry->pszOID);
            return true;
        });
        if (taken) return;
    }
    LE_SET_CHECK_THROW(NTE_BAD_ALGID);
}

CryptAlgorithmIdentifier::CryptAlgorithmIdentifier(const CryptAlgorithmIdentifier& other)
    : CRYPT_ALGORITHM_IDENTIFIER{}, m_AlgId(other.m_AlgId), m_Oid(other.m_Oid) {
    Point();
}

CryptAlgorithmIdentifier& CryptAlgorithmIdentifier::operator=(
    const CryptAlgorithmIdentifier& other) {
    m_AlgId = other.m_AlgId;
    m_Oid = other.m_Oid;
    Point();
    return *this;
}

CryptAlgorithmIdentifier::CryptAlgorithmIdentifier(CryptAlgorithmIdentifier&& other) noexcept
    : CRYPT_ALGORITHM_IDENTIFIER{}, m_AlgId(other.m_AlgId), m_Oid(std::move(other.m_Oid)) {
    Point();
    other.Point();
}

CryptAlgorithmIdentifier& CryptAlgorithmIdentifier::operator=(
    CryptAlgorithmIdentifier&& other) noexcept {
    m_AlgId = other.m_AlgId;
    m_Oid = std::move(other.m_Oid);
    Point();
    other.Point();
    return *this;
}

void CryptAlgorithmIdentifier::Take(ALG_ID algId, const char* oid) {
    m_AlgId = algId;
    m_Oid = oid;
    Point();
}

// A short text lives inside the object itself, so the pointer is taken afresh whenever the
// text may have moved.
void CryptAlgorithmIdentifier::Point() noexcept {
    pszObjId = m_Oid.data();
    Parameters.cbData = 0;
    Parameters.pbData = nullptr;
}

}  // namespace qz::Crypt
