#pragma once
// An algorithm identifier chosen by asking the installed providers and the platform's OID
// table, never named by the system itself.

#include <windows.h>

#include <string>

namespace qz::Crypt {

// Usable wherever the platform takes a CRYPT_ALGORITHM_IDENTIFIER; pszObjId always points
// at the object's own OID text, also after a copy or a move. Parameters are empty.
class CryptAlgorithmIdentifier : public CRYPT_ALGORITHM_IDENTIFIER {
public:
    // The hash algorithm with this OID, as the first provider type offering it lists it.
    explicit CryptAlgorithmIdentifier(const std::string& AlgorithmOID);
    // The first algorithm of group dwGroupId (CRYPT_HASH_ALG_OID_GROUP_ID,
    // CRYPT_ENCRYPT_ALG_OID_GROUP_ID, ...) that the first provider type offering the
    // certificate's key algorithm lists.
    CryptAlgorithmIdentifier(PCCERT_CONTEXT Certificate, DWORD dwGroupId);

    CryptAlgorithmIdentifier(const CryptAlgorithmIdentifier& other);
    CryptAlgorithmIdentifier& operator=(const CryptAlgorithmIdentifier& other);
    CryptAlgorithmIdentifier(CryptAlgorithmIdentifier&& other) noexcept;
    CryptAlgorithmIdentifier& operator=(CryptAlgorithmIdentifier&& other) noexcept;
    ~CryptAlgorithmIdentifier() = default;

    ALG_ID AlgId() const noexcept { return m_AlgId; }
    const std::string& Oid() const noexcept { return m_Oid; }

private:
    void Take(ALG_ID algId, const char* oid);
    void Point() noexcept;

    ALG_ID m_AlgId = 0;
    std::string m_Oid;
};

}  // namespace qz::Crypt
