// Hash objects and signatures over hash values.

#include "crypt_provider.h"

#include <algorithm>
#include <cstring>

namespace tesmar::win32::detail {
namespace {

// One digest computation, open until finished is set. From then on value is what gets read and
// signed, and context takes no more data.
struct HashObject {
    std::shared_ptr<ProviderContext> provider;  // kept alive as long as the hash
    ALG_ID algorithm = 0;
    const EVP_MD* digest = nullptr;
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
    std::vector<BYTE> value;

    // Also runs for an object whose creation failed halfway; EVP_MD_CTX_free accepts null.
    ~HashObject() { EVP_MD_CTX_free(context); }

    // The value, finishing the digest on first use.
    bool Finish() {
        // OpenSSL allows a context to be finalized only once, so later calls must reuse the stored
        // value.
        if (finished) return true;
        value.resize(static_cast<std::size_t>(EVP_MD_get_size(digest)));
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context, value.data(), &length) != 1) {
            ClearOpenSslErrors();
            SetLastError(Code(NTE_FAIL));
            return false;
        }
        value.resize(length);
        finished = true;
        return true;
    }
};

HandleTable<HashObject>& Hashes() {
    static auto* table = new HandleTable<HashObject>;  // outlives static destruction
    return *table;
}

// The usual size protocol: a null buffer asks for the size, a short one fails with
// ERROR_MORE_DATA, and both store the size needed. pdwDataLen must not be null; callers check it
// first.
BOOL Deliver(const BYTE* value, DWORD size, BYTE* pbData, DWORD* pdwDataLen) {
    if (pbData == nullptr) {
        *pdwDataLen = size;
        return TRUE;
    }
    if (*pdwDataLen < size) {
        *pdwDataLen = size;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, value, size);
    *pdwDataLen = size;
    return TRUE;
}

}  // namespace
}  // namespace tesmar::win32::detail

using namespace tesmar::win32::detail;

// The output handle is zeroed before the other checks, so a failed call leaves 0 there. The object
// enters the table only once its digest is running, and on an earlier return the shared pointer
// frees it.
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
    if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    std::shared_ptr<ProviderContext> provider = LookupProvider(hProv);
    if (!provider) return Fail(Code(NTE_BAD_UID));
    if (hKey != 0) return Fail(Code(NTE_BAD_KEY));  // keyed hashes are not offered
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));
    const EVP_MD* digest = DigestOf(Algid);
    if (digest == nullptr || !ProviderOffers(hProv, Algid)) return Fail(Code(NTE_BAD_ALGID));
    auto hash = std::make_shared<HashObject>();
    hash->provider = std::move(provider);
    hash->algorithm = Algid;
    hash->digest = digest;
    hash->context = EVP_MD_CTX_new();
    if (hash->context == nullptr || EVP_DigestInit_ex(hash->context, digest, nullptr) != 1) {
        ClearOpenSslErrors();
        return Fail(Code(NTE_FAIL));
    }
    *phHash = Hashes().Add(std::move(hash));
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    // The shared pointer keeps the object alive for the whole call, even if its handle is
    // destroyed meanwhile.
    const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
    if (!hash) return Fail(Code(NTE_BAD_HASH));
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));
    if (pbData == nullptr && dwDataLen != 0) return Fail(ERROR_INVALID_PARAMETER);
    // Once the value has been read, signed or set, the digest cannot be extended.
    if (hash->finished) return Fail(Code(NTE_BAD_HASH_STATE));
    // Empty input succeeds without reaching OpenSSL, so a null pointer with length 0 is fine.
    if (dwDataLen != 0 && EVP_DigestUpdate(hash->context, pbData, dwDataLen) != 1) {
        ClearOpenSslErrors();
        return Fail(Code(NTE_FAIL));
    }
    return TRUE;
}

// HP_ALGID and HP_HASHSIZE can be read at any time without side effects. Fetching HP_HASHVAL into
// a large enough buffer finishes the hash, after which CryptHashData refuses more data.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
    const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
    if (!hash) return Fail(Code(NTE_BAD_HASH));
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));
    const auto size = static_cast<DWORD>(EVP_MD_get_size(hash->digest));
    switch (dwParam) {
        case HP_ALGID: {
            const DWORD algorithm = hash->algorithm;
            return Deliver(reinterpret_cast<const BYTE*>(&algorithm), sizeof algorithm, pbData,
                           pdwDataLen);
        }
        case HP_HASHSIZE:
            return Deliver(reinterpret_cast<const BYTE*>(&size), sizeof size, pbData, pdwDataLen);
        case HP_HASHVAL:
            // The size is known without finishing, so a size query leaves the hash open.
            if (pbData == nullptr) {
                *pdwDataLen = size;
                return TRUE;
            }
            // Checked before Finish, so that a buffer that is too short does not close the hash
            // and the caller may still add data.
            if (*pdwDataLen < size) {
                *pdwDataLen = size;
                return Fail(ERROR_MORE_DATA);
            }
            if (!hash->Finish()) return FALSE;
            return Deliver(hash->value.data(), static_cast<DWORD>(hash->value.size()), pbData,
                           pdwDataLen);
        default:
            return Fail(Code(NTE_BAD_TYPE));
    }
}

// Installs a digest computed elsewhere, typically so that CryptSignHashW can sign it. Anything
// hashed so far is disregarded.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
    if (!hash) return Fail(Code(NTE_BAD_HASH));
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));
    if (dwParam != HP_HASHVAL) return Fail(Code(NTE_BAD_TYPE));
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The call has no length parameter, so pbData must point to at least as many bytes as the
    // digest has: 32 for SHA-256.
    const auto size = static_cast<std::size_t>(EVP_MD_get_size(hash->digest));
    hash->value.assign(pbData, pbData + size);
    // Makes Finish return at once, so the value set here is not overwritten by the context's own
    // digest.
    hash->finished = true;
    return TRUE;
}

// Drops the table's reference; a call still holding the object on another thread keeps it until it
// returns.
BOOL CryptDestroyHash(HCRYPTHASH hHash) {
    if (!Hashes().Remove(hHash)) return Fail(Code(NTE_BAD_HASH));
    return TRUE;
}

// Signs the finished hash value with the key that dwKeySpec selects in the provider the hash was
// created with. A size query or a short buffer returns before Finish, so the hash stays open in
// both cases.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR /*szDescription*/, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen) {
    const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
    if (!hash) return Fail(Code(NTE_BAD_HASH));
    if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));
    const EvpPkeyPtr key = LoadKey(*hash->provider, dwKeySpec);
    if (!key) return FALSE;
    // This is the largest signature the key can produce. The buffer must hold that much even if
    // the actual signature, whose length is stored at the end, turns out shorter.
    const auto size = static_cast<DWORD>(EVP_PKEY_get_size(key.get()));
    if (pbSignature == nullptr) {
        *pdwSigLen = size;
        return TRUE;
    }
    if (*pdwSigLen < size) {
        *pdwSigLen = size;
        return Fail(ERROR_MORE_DATA);
    }
    if (!hash->Finish()) return FALSE;

    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    DWORD error = ERROR_SUCCESS;
    // EVP_PKEY_sign reads this as the buffer's capacity and replaces it with the length written.
    std::size_t length = size;
    if (context == nullptr || EVP_PKEY_sign_init(context) != 1) {
        // The digest must be named before signing, because EVP_PKEY_sign gets only the hash value;
        // with RSA PKCS #1 padding the digest's identifier becomes part of what is signed.
        error = Code(NTE_FAIL);
    } else if (EVP_PKEY_CTX_set_signature_md(context, hash->digest) != 1) {
        // The key does not sign with this hash (a GOST key takes only its own Streebog size).
        error = Code(NTE_BAD_ALGID);
    } else if (EVP_PKEY_sign(context, pbSignature, &length, hash->value.data(),
                             hash->value.size()) != 1) {
        error = Code(NTE_FAIL);
    }
    // Reached on success and failure alike, which is why the branches above record an error
    // instead of returning.
    EVP_PKEY_CTX_free(context);
    if (error != ERROR_SUCCESS) {
        ClearOpenSslErrors();
        return Fail(error);
    }
    // Reverses only the bytes written, not the whole buffer. OpenSSL gives an RSA signature most
    // significant byte first, so a verifier using OpenSSL has to reverse it back.
    std::reverse(pbSignature, pbSignature + length);  // CryptoAPI's byte order
    *pdwSigLen = static_cast<DWORD>(length);
    return TRUE;
}

// Hashes the encoded bytes in one step, without a hash object or a provider; the bytes are not
// parsed as a certificate.
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY /*hCryptProv*/, ALG_ID Algid, DWORD dwFlags,
                          const BYTE* pbEncoded, DWORD cbEncoded, BYTE* pbComputedHash,
                          DWORD* pcbComputedHash) {
    if (pcbComputedHash == nullptr || (pbEncoded == nullptr && cbEncoded != 0)) {
        return Fail(Code(E_INVALIDARG));
    }
    if (dwFlags != 0) return Fail(Code(NTE_BAD_FLAGS));
    // An algorithm of 0 selects SHA-1, for which a size query reports 20.
    const EVP_MD* digest = DigestOf(Algid == 0 ? CALG_SHA1 : Algid);
    if (digest == nullptr) return Fail(Code(NTE_BAD_ALGID));
    const auto size = static_cast<DWORD>(EVP_MD_get_size(digest));
    if (pbComputedHash == nullptr) {
        *pcbComputedHash = size;
        return TRUE;
    }
    if (*pcbComputedHash < size) {
        *pcbComputedHash = size;
        return Fail(ERROR_MORE_DATA);
    }
    unsigned int length = 0;
    if (EVP_Digest(pbEncoded, cbEncoded, pbComputedHash, &length, digest, nullptr) != 1) {
        ClearOpenSslErrors();
        return Fail(Code(NTE_FAIL));
    }
    *pcbComputedHash = length;
    return TRUE;
}
