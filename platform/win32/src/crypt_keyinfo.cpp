// CryptExportPublicKeyInfo: the SubjectPublicKeyInfo of a container's key, taken apart.
#include <cstring>

#include <openssl/x509.h>

#include "crypt_internal.h"

using namespace tesmar::win32::detail;

// Exports a provider key as a CERT_PUBLIC_KEY_INFO by letting OpenSSL encode it as a
// SubjectPublicKeyInfo and copying out the algorithm OID, its parameters and the key bits. The
// result is one block: the structure, the OID text with its terminator, the parameters, then the
// bits, with the structure's pointers leading into that same buffer. A null pInfo only gets the
// size, and a buffer that is too small gets the size together with ERROR_MORE_DATA.
BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                              DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo) {
    if (pcbInfo == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    const EvpPkeyPtr key = ProviderKey(hCryptProvOrNCryptKey, dwKeySpec);
    if (!key) return FALSE;

    X509_PUBKEY* publicKey = nullptr;
    if (!X509_PUBKEY_set(&publicKey, key.get())) {
        ClearOpenSslErrors();
        return Fail(Code(NTE_BAD_KEY));
    }
    std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> owner(publicKey, X509_PUBKEY_free);
    ASN1_OBJECT* object = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* algorithm = nullptr;
    // The get0 call only lends pointers into publicKey, so owner has to stay alive until the last
    // memcpy of this function.
    X509_PUBKEY_get0_param(&object, &bits, &bitsLength, &algorithm, publicKey);

    char oid[128];
    const int oidLength = OBJ_obj2txt(oid, sizeof oid, object, 1);
    // OBJ_obj2txt returns the length the whole text needs even when it had to cut it, so a result
    // of 128 or more means truncated text.
    if (oidLength <= 0 || oidLength >= static_cast<int>(sizeof oid)) return Fail(Code(NTE_BAD_KEY));

    // The parameters as one DER value (NULL for RSA, a SEQUENCE of OIDs for GOST).
    int parameterType = V_ASN1_UNDEF;
    const void* parameterValue = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameterValue, algorithm);
    std::vector<BYTE> parameters;
    if (parameterType != V_ASN1_UNDEF) {
        ASN1_TYPE* type = ASN1_TYPE_new();
        if (type == nullptr ||
            !ASN1_TYPE_set1(type, parameterType,
                            parameterType == V_ASN1_NULL ? nullptr : parameterValue)) {
            ASN1_TYPE_free(type);
            return Fail(Code(NTE_NO_MEMORY));
        }
        unsigned char* der = nullptr;
        const int length = i2d_ASN1_TYPE(type, &der);
        ASN1_TYPE_free(type);
        if (length <= 0) return Fail(Code(NTE_BAD_KEY));
        parameters.assign(der, der + length);
        OPENSSL_free(der);
    }

    // For an RSA key the OID text 1.2.840.113549.1.1.1 takes 20 characters and a terminator and
    // the NULL parameter two bytes, so 23 bytes lie between the structure and the key bits.
    const DWORD needed = static_cast<DWORD>(sizeof(CERT_PUBLIC_KEY_INFO) + oidLength + 1 +
                                            parameters.size() + bitsLength);
    if (pInfo == nullptr) {
        *pcbInfo = needed;
        return TRUE;
    }
    if (*pcbInfo < needed) {
        *pcbInfo = needed;
        return Fail(ERROR_MORE_DATA);
    }
    BYTE* at = reinterpret_cast<BYTE*>(pInfo + 1);
    pInfo->Algorithm.pszObjId = reinterpret_cast<LPSTR>(at);
    std::memcpy(at, oid, oidLength + 1);
    at += oidLength + 1;
    pInfo->Algorithm.Parameters.cbData = static_cast<DWORD>(parameters.size());
    pInfo->Algorithm.Parameters.pbData = parameters.empty() ? nullptr : at;
    if (!parameters.empty()) std::memcpy(at, parameters.data(), parameters.size());
    at += parameters.size();
    pInfo->PublicKey.cbData = static_cast<DWORD>(bitsLength);
    pInfo->PublicKey.pbData = at;
    pInfo->PublicKey.cUnusedBits = 0;
    std::memcpy(at, bits, bitsLength);
    *pcbInfo = needed;
    return TRUE;
}
