// The OID table: hash, content-encryption and public-key algorithms with their ALG_IDs.

#include "crypt_internal.h"

#include <cstring>
#include <cwctype>

namespace {

// Answers algorithm lookups from a constant table that ties an OID, a name and an ALG_ID together
// within a group. CryptFindOIDInfo scans the table from the top, skips entries outside the wanted
// group and compares the one field the key type selects. It hands out a pointer into the table
// itself, so the result stays valid for the life of the process and is not the caller's to free.
// There is no mutable state, so lookups need no lock.
constexpr DWORD kSize = sizeof(CRYPT_OID_INFO);

// Within a group, the first entry for an ALG_ID is the one a lookup by ALG_ID finds.
const CRYPT_OID_INFO kOidTable[] = {
    {kSize, "1.3.14.3.2.26", L"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, {CALG_SHA1}, {0, nullptr}},
    {kSize,
     "2.16.840.1.101.3.4.2.1",
     L"sha256",
     CRYPT_HASH_ALG_OID_GROUP_ID,
     {CALG_SHA_256},
     {0, nullptr}},
    {kSize,
     "2.16.840.1.101.3.4.2.2",
     L"sha384",
     CRYPT_HASH_ALG_OID_GROUP_ID,
     {CALG_SHA_384},
     {0, nullptr}},
    {kSize,
     "2.16.840.1.101.3.4.2.3",
     L"sha512",
     CRYPT_HASH_ALG_OID_GROUP_ID,
     {CALG_SHA_512},
     {0, nullptr}},
    {kSize,
     "1.2.643.2.2.9",
     L"GOST R 34.11-94",
     CRYPT_HASH_ALG_OID_GROUP_ID,
     {CALG_GR3411},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.2.2",
     L"GOST R 34.11-2012 256",
     CRYPT_HASH_ALG_OID_GROUP_ID,
     {CALG_GR3411_2012_256},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.2.3",
     L"GOST R 34.11-2012 512",
     CRYPT_HASH_ALG_OID_GROUP_ID,
     {CALG_GR3411_2012_512},
     {0, nullptr}},

    {kSize,
     "2.16.840.1.101.3.4.1.2",
     L"aes128",
     CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
     {CALG_AES_128},
     {0, nullptr}},
    {kSize,
     "2.16.840.1.101.3.4.1.22",
     L"aes192",
     CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
     {CALG_AES_192},
     {0, nullptr}},
    {kSize,
     "2.16.840.1.101.3.4.1.42",
     L"aes256",
     CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
     {CALG_AES_256},
     {0, nullptr}},
    {kSize,
     "1.2.643.2.2.21",
     L"GOST 28147-89",
     CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
     {CALG_G28147},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.5.1",
     L"GOST R 34.12-2015 Magma",
     CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
     {CALG_GR3412_2015_M},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.5.2",
     L"GOST R 34.12-2015 Kuznyechik",
     CRYPT_ENCRYPT_ALG_OID_GROUP_ID,
     {CALG_GR3412_2015_K},
     {0, nullptr}},

    {kSize,
     "1.2.840.113549.1.1.1",
     L"RSA",
     CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     {CALG_RSA_KEYX},
     {0, nullptr}},
    {kSize,
     "1.2.643.2.2.19",
     L"GOST R 34.10-2001",
     CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     {CALG_GR3410EL},
     {0, nullptr}},
    {kSize,
     "1.2.643.2.2.98",
     L"GOST R 34.10-2001 DH",
     CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     {CALG_DH_EL_SF},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.1.1",
     L"GOST R 34.10-2012 256",
     CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     {CALG_GR3410_12_256},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.1.2",
     L"GOST R 34.10-2012 512",
     CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     {CALG_GR3410_12_512},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.6.1",
     L"GOST R 34.10-2012 256 DH",
     CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     {CALG_DH_GR3410_12_256_SF},
     {0, nullptr}},
    {kSize,
     "1.2.643.7.1.1.6.2",
     L"GOST R 34.10-2012 512 DH",
     CRYPT_PUBKEY_ALG_OID_GROUP_ID,
     {CALG_DH_GR3410_12_512_SF},
     {0, nullptr}},
};

// Walks both strings until one ends or a pair differs. Folding uses towlower and so follows the
// current C locale.
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) {
            return false;
        }
    }
    // True only when both strings ended together: for "sha1" and "sha10" the loop stops at the
    // zero of the first, and that zero differs from the remaining '0'.
    return *a == *b;
}

}  // namespace

PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
    // The key is dereferenced in all three supported cases, so null is turned away before the
    // scan.
    if (pvKey == nullptr) return nullptr;
    // Iterating by reference matters: the address of the entry is returned, and a copy would be
    // gone by then.
    for (const CRYPT_OID_INFO& entry : kOidTable) {
        // Group 0 searches all groups, and then table order decides between groups too.
        if (dwGroupId != 0 && entry.dwGroupId != dwGroupId) continue;
        bool match = false;
        switch (dwKeyType) {
            case CRYPT_OID_INFO_OID_KEY:
                // The key type also fixes what pvKey points to: narrow text for an OID, wide text
                // for a name, an ALG_ID value for an identifier. The OID must match exactly.
                match = std::strcmp(entry.pszOID, static_cast<const char*>(pvKey)) == 0;
                break;
            case CRYPT_OID_INFO_NAME_KEY:
                match = EqualsIgnoringCase(entry.pwszName, static_cast<const wchar_t*>(pvKey));
                break;
            case CRYPT_OID_INFO_ALGID_KEY:
                match = entry.Algid == *static_cast<const ALG_ID*>(pvKey);
                break;
            default:
                // An unsupported key type can match no entry, so the scan ends at once.
                return nullptr;
        }
        if (match) return &entry;
    }
    // No last error is set here; null is the only sign that nothing matched.
    return nullptr;
}
