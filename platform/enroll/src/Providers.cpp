// Provider queries, key containers, requests made in them and certificate installation.
#include "Providers.h"

#include <Ordal.EnrollUtils.h>
#include <crypt_standin.h>
#include <wincrypt.h>

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Request.h"

using namespace enroll;

namespace enroll {

namespace {

const struct {
    LONG code;
    const wchar_t* name;
} kCodes[] = {
    {1, L"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"},
    {2, L"Crypto-Pro GOST R 34.10-2001 KC1 CSP"},
    {0x1002, L"Crypto-Pro GOST R 34.10-2001 KC2 CSP"},
    {4, L"LISSI-CSP"},
    {8, L"Infotecs Cryptographic Service Provider"},
    {16, L"RusCryptography GOST R 34.10-2001 Cryptographic Service Provider"},
    {16, L"RCSP GOST R 34.10-2001"},
};

}  // namespace

LONG CodeOfName(const std::wstring& name) {
    for (const auto& entry : kCodes)
        if (name == entry.name) return entry.code;
    return 0;
}

// Owns one provider handle.
class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (m_handle) CryptReleaseContext(m_handle, 0);
    }
    // FALSE with the last error set, as CryptAcquireContextW.
    BOOL Acquire(const wchar_t* container, const wchar_t* provider, DWORD type, DWORD flags) {
        return CryptAcquireContextW(&m_handle, container, provider, type, flags);
    }
    HCRYPTPROV get() const { return m_handle; }

private:
    HCRYPTPROV m_handle = 0;
};

std::vector<Provider> InstalledProviders() {
    std::vector<Provider> providers;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        if (!CryptEnumProviderTypesW(index, nullptr, 0, &type, nullptr, &size)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) FailLastError();
            break;
        }
        Context context;
        if (!context.Acquire(nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) continue;
        DWORD length = 0;
        if (!CryptGetProvParam(context.get(), PP_NAME, nullptr, &length, 0)) continue;
        std::string name(length, '\0');
        if (!CryptGetProvParam(context.get(), PP_NAME, reinterpret_cast<BYTE*>(name.data()),
                               &length, 0))
            continue;
        name.resize(std::strlen(name.c_str()));
        providers.push_back({type, Wide(name)});
    }
    return providers;
}

Provider ProviderOfCode(LONG csp) {
    const std::vector<Provider> providers = InstalledProviders();
    for (const Provider& provider : providers)
        if (csp == 0 || CodeOfName(provider.name) == csp) return provider;
    Fail(NTE_PROV_TYPE_NOT_DEF);
}

}  // namespace enroll

namespace {

// The algorithms of a provider type, in its own order.
std::vector<ALG_ID> Algorithms(HCRYPTPROV provider) {
    std::vector<ALG_ID> algorithms;
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        PROV_ENUMALGS entry{};
        DWORD size = sizeof entry;
        if (!CryptGetProvParam(provider, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &size,
                               flags))
            break;
        algorithms.push_back(entry.aiAlgid);
    }
    return algorithms;
}

// What a key algorithm needs: how to make a key, the hash and the signature algorithm.
struct KeyKind {
    const char* keyOid;
    int nid;  // for key generation; 0 for RSA
    ALG_ID hash;
    SignatureAlgorithm signature;
};

const KeyKind kRsa{"1.2.840.113549.1.1.1", 0, CALG_SHA_256, {"1.2.840.113549.1.1.11", true}};
const KeyKind kGost256{"1.2.643.7.1.1.1.1",
                       NID_id_GostR3410_2012_256,
                       CALG_GR3411_2012_256,
                       {"1.2.643.7.1.1.3.2", false}};
const KeyKind kGost512{"1.2.643.7.1.1.1.2",
                       NID_id_GostR3410_2012_512,
                       CALG_GR3411_2012_512,
                       {"1.2.643.7.1.1.3.3", false}};
const KeyKind kGost2001{
    "1.2.643.2.2.19", NID_id_GostR3410_2001, CALG_GR3411, {"1.2.643.2.2.3", false}};

const KeyKind* KindOfAlgorithm(ALG_ID id) {
    switch (id) {
        case CALG_RSA_SIGN:
        case CALG_RSA_KEYX:
            return &kRsa;
        case CALG_GR3410_12_256:
        case CALG_DH_GR3410_12_256_SF:
            return &kGost256;
        case CALG_GR3410_12_512:
        case CALG_DH_GR3410_12_512_SF:
            return &kGost512;
        case CALG_GR3410EL:
        case CALG_DH_EL_SF:
            return &kGost2001;
        default:
            return nullptr;
    }
}

const KeyKind& KindOfKeyOid(const std::string& oid) {
    for (const KeyKind* kind : {&kRsa, &kGost256, &kGost512, &kGost2001})
        if (oid == kind->keyOid) return *kind;
    Fail(NTE_BAD_ALGID);
}

// The container's public key under keySpec as a SubjectPublicKeyInfo, and its OID; false
// when the container holds no such key.
bool ExportPublicKey(HCRYPTPROV provider, DWORD keySpec, Bytes& der, std::string& oid) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider, keySpec, X509_ASN_ENCODING, nullptr, &size)) {
        if (GetLastError() == static_cast<DWORD>(NTE_NO_KEY)) return false;
        FailLastError();
    }
    std::vector<uint64_t> buffer((size + 7) / 8);  // aligned for the structure
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    if (!CryptExportPublicKeyInfo(provider, keySpec, X509_ASN_ENCODING, info, &size))
        FailLastError();
    oid = info->Algorithm.pszObjId;
    Bytes algorithm = DerOid(oid);
    algorithm.insert(algorithm.end(), info->Algorithm.Parameters.pbData,
                     info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData);
    Bytes bits{static_cast<BYTE>(info->PublicKey.cUnusedBits)};
    bits.insert(bits.end(), info->PublicKey.pbData,
                info->PublicKey.pbData + info->PublicKey.cbData);
    Bytes content = Der(0x30, algorithm);
    const Bytes bitString = Der(0x03, bits);
    content.insert(content.end(), bitString.begin(), bitString.end());
    der = Der(0x30, content);
    return true;
}

// Signs with the container's key through the stand-in; CryptoAPI's byte order reversed.
Bytes SignWithContainer(HCRYPTPROV provider, DWORD keySpec, ALG_ID hashAlgorithm,
                        const Bytes& data) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, hashAlgorithm, 0, 0, &hash)) FailLastError();
    struct HashOwner {
        HCRYPTHASH h;
        ~HashOwner() { CryptDestroyHash(h); }
    } owner{hash};
    if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0)) FailLastError();
    DWORD size = 0;
    if (!CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &size)) FailLastError();
    Bytes signature(size);
    if (!CryptSignHashW(hash, keySpec, nullptr, 0, signature.data(), &size)) FailLastError();
    signature.resize(size);
    std::reverse(signature.begin(), signature.end());
    return signature;
}

EvpPkeyPtr GenerateKey(const KeyKind& kind, LONG genKeyFlags) {
    EnsureOpenSsl();
    EVP_PKEY_CTX* context = kind.nid == 0 ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)
                                          : EVP_PKEY_CTX_new_id(kind.nid, nullptr);
    Require(context != nullptr, NTE_BAD_ALGID);
    std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> owner(context);
    Require(EVP_PKEY_keygen_init(context) == 1, NTE_BAD_ALGID);
    if (kind.nid == 0) {
        const unsigned bits = static_cast<uint32_t>(genKeyFlags) >> 16;
        Require(bits == 0 || (bits >= 1024 && bits <= 16384 && bits % 8 == 0), NTE_BAD_FLAGS);
        Require(
            EVP_PKEY_CTX_set_rsa_keygen_bits(context, bits ? static_cast<int>(bits) : 2048) == 1,
            NTE_BAD_FLAGS);
    } else {
        Require(EVP_PKEY_CTX_ctrl_str(context, "paramset", "A") > 0, NTE_BAD_ALGID);
    }
    EVP_PKEY* key = nullptr;
    Require(EVP_PKEY_keygen(context, &key) == 1, NTE_FAIL);
    return EvpPkeyPtr(key);
}

Bytes Pkcs8(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    Require(info != nullptr, NTE_BAD_KEY);
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    Require(n > 0, NTE_BAD_KEY);
    Bytes out(der, der + n);
    OPENSSL_cleanse(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

std::wstring NewGuid() {
    BYTE b[16];
    Require(RAND_bytes(b, sizeof b) == 1, NTE_FAIL);
    b[6] = static_cast<BYTE>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<BYTE>((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return Wide(text);
}

// The certificate's key among the keys of the location's containers of that name.
struct KeyLink {
    Provider provider;
    DWORD keySpec;
};
enum class Search { found, noContainer, noMatchingKey };

Search FindKey(const std::wstring& container, bool machine, EVP_PKEY* certificateKey,
               KeyLink& link) {
    bool sawContainer = false;
    for (const Provider& provider : InstalledProviders()) {
        Context context;
        if (!context.Acquire(container.c_str(), provider.name.c_str(), provider.type,
                             machine ? CRYPT_MACHINE_KEYSET : 0)) {
            if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET)) continue;
            FailLastError();
        }
        sawContainer = true;
        for (const DWORD keySpec : {DWORD(AT_KEYEXCHANGE), DWORD(AT_SIGNATURE)}) {
            Bytes der;
            std::string oid;
            if (!ExportPublicKey(context.get(), keySpec, der, oid)) continue;
            const EvpPkeyPtr key = DecodePublicKey(der);
            if (EVP_PKEY_eq(key.get(), certificateKey) == 1) {
                link = {provider, keySpec};
                return Search::found;
            }
        }
    }
    return sawContainer ? Search::noMatchingKey : Search::noContainer;
}

// Adds the certificate to the location's system store, tied to the key when one is given.
void AddToStore(const X509Ptr& certificate, const std::wstring& storeName, bool machine,
                const std::wstring& container, const KeyLink* link) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    Require(length > 0);
    const Bytes encoded(der, der + length);
    OPENSSL_free(der);

    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER,
                      storeName.c_str());
    if (store == nullptr) FailLastError();
    struct StoreOwner {
        HCERTSTORE h;
        ~StoreOwner() { CertCloseStore(h, 0); }
    } storeOwner{store};
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, encoded.data(),
                                          static_cast<DWORD>(encoded.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added))
        FailLastError();
    struct ContextOwner {
        PCCERT_CONTEXT p;
        ~ContextOwner() { CertFreeCertificateContext(p); }
    } contextOwner{added};
    if (link == nullptr) return;
    std::wstring containerName = container, providerName = link->provider.name;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = containerName.data();
    info.pwszProvName = providerName.data();
    info.dwProvType = link->provider.type;
    info.dwFlags = machine ? CRYPT_MACHINE_KEYSET : 0;
    info.dwKeySpec = link->keySpec;
    if (!CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        FailLastError();
}

// A key container this call has made: removed again, key and all, unless the call
// keeps it, so that a failed request leaves nothing that a retry would run into.
class NewContainer {
public:
    NewContainer() = default;
    NewContainer(const NewContainer&) = delete;
    NewContainer& operator=(const NewContainer&) = delete;
    ~NewContainer() {
        if (m_made && !m_kept) {
            HCRYPTPROV ignored = 0;
            CryptAcquireContextW(&ignored, m_name.c_str(), m_provider.name.c_str(), m_provider.type,
                                 CRYPT_DELETEKEYSET | m_machine);
        }
    }
    void Made(const std::wstring& name, const Provider& provider, DWORD machine) {
        m_name = name;
        m_provider = provider;
        m_machine = machine;
        m_made = true;
    }
    void Keep() { m_kept = true; }

private:
    std::wstring m_name;
    Provider m_provider{};
    DWORD m_machine = 0;
    bool m_made = false;
    bool m_kept = false;
};

EvpPkeyPtr CertificateKey(const X509Ptr& certificate) {
    EvpPkeyPtr key(X509_get_pubkey(certificate.get()));
    if (!key) Fail(NTE_BAD_KEY);
    return key;
}

}  // namespace

HRESULT WINAPI GenerateGuid(LONG, BSTR* oid) {
    return Guard([&] {
        Require(oid != nullptr, E_POINTER);
        SetText(oid, L"{" + NewGuid() + L"}");
        return S_OK;
    });
}

HRESULT WINAPI ProbeCSP(LONG, LONG* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        LONG codes = 0;
        for (const Provider& provider : InstalledProviders()) codes |= CodeOfName(provider.name);
        *result = codes;
        return S_OK;
    });
}

HRESULT WINAPI ProbeCSPByRegistry(LONG, LONG* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        static const struct {
            LONG flag;
            const wchar_t* name;
        } kFlags[] = {
            {0x1, L"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider"},
            {0x2, L"Crypto-Pro GOST R 34.10-2001 KC1 CSP"},
            {0x4, L"LISSI-CSP"},
            {0x8, L"Infotecs Cryptographic Service Provider"},
            {0x10, L"RusCryptography GOST R 34.10-2001 Cryptographic Service Provider"},
            {0x10, L"RCSP GOST R 34.10-2001"},
            {0x10000, L"Crypto-Pro GOST R 34.10-2001 KC2 CSP"},
            {0x20000, L"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
            {0x40000, L"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider"},
            {0x80000, L"Crypto-Pro GOST R 34.10-2012 KC1 CSP"},
            {0x100000, L"Crypto-Pro GOST R 34.10-2012 KC2 CSP"},
        };
        // The installed providers are those of the stand-in's table, as ProbeCSP reads them
        // (the list that Windows keeps under the registry's Defaults\Provider key).
        LONG flags = 0;
        for (const Provider& provider : InstalledProviders())
            for (const auto& entry : kFlags)
                if (provider.name == entry.name) flags |= entry.flag;
        *result = flags;
        return S_OK;
    });
}

HRESULT WINAPI GetCSPName(LONG, LONG csp, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        SetText(result, ProviderOfCode(csp).name);
        return S_OK;
    });
}

HRESULT WINAPI GetUniqueContainerName(LONG, const WCHAR* containerName, LONG csp, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring base = TextArgument(containerName);
        if (base.empty()) {
            SetText(result, NewGuid());
            return S_OK;
        }
        const Provider provider = ProviderOfCode(csp);
        for (unsigned n = 1; n <= 10000; ++n) {
            const std::wstring name = n == 1 ? base : base + L"-" + std::to_wstring(n);
            Context context;
            if (!context.Acquire(name.c_str(), provider.name.c_str(), provider.type, 0)) {
                if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET)) FailLastError();
                SetText(result, name);
                return S_OK;
            }
        }
        Fail(NTE_EXISTS);
    });
}

HRESULT WINAPI CreateCertificateRequestEx(LONG, const WCHAR* subject, const WCHAR* attributesJson,
                                          LONG useExistingKeySet, const WCHAR* userPin,
                                          VARIANT* container, LONG providerFlags, LONG keySpec,
                                          LONG genKeyFlags, LONG algorithm, LONG csp,
                                          BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring subjectText = TextArgument(subject);
        const std::wstring attributesText = TextArgument(attributesJson);
        Require(userPin != nullptr);  // the containers here need no PIN: never copied
        const std::wstring containerName = VariantText(container);
        Require(!containerName.empty());
        Require(keySpec == 0 || keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE);
        const DWORD spec = keySpec == 0 ? DWORD(AT_KEYEXCHANGE) : static_cast<DWORD>(keySpec);
        Require(
            (static_cast<DWORD>(providerFlags) & ~DWORD(CRYPT_MACHINE_KEYSET | CRYPT_SILENT)) == 0,
            NTE_BAD_FLAGS);
        CheckRequestTexts(subjectText, attributesText);

        // The provider: by code, else by the key algorithm, else the first one.
        Provider provider{};
        std::vector<ALG_ID> offered;
        if (csp != 0 || algorithm == 0) {
            provider = ProviderOfCode(csp);
        } else {
            bool found = false;
            for (const Provider& candidate : InstalledProviders()) {
                Context verify;
                if (!verify.Acquire(nullptr, candidate.name.c_str(), candidate.type,
                                    CRYPT_VERIFYCONTEXT))
                    continue;
                const std::vector<ALG_ID> list = Algorithms(verify.get());
                if (std::find(list.begin(), list.end(), static_cast<ALG_ID>(algorithm)) !=
                    list.end()) {
                    provider = candidate;
                    found = true;
                    break;
                }
            }
            Require(found, NTE_BAD_ALGID);
        }
        const DWORD machine = static_cast<DWORD>(providerFlags) & CRYPT_MACHINE_KEYSET;

        // Declared first, so that the context is released before the container goes.
        NewContainer made;
        Context context;
        const KeyKind* kind = nullptr;
        if (useExistingKeySet != 0) {
            if (!context.Acquire(containerName.c_str(), provider.name.c_str(), provider.type,
                                 machine))
                FailLastError();
        } else {
            {
                Context verify;
                if (!verify.Acquire(nullptr, provider.name.c_str(), provider.type,
                                    CRYPT_VERIFYCONTEXT))
                    FailLastError();
                offered = Algorithms(verify.get());
            }
            if (algorithm != 0) {
                Require(std::find(offered.begin(), offered.end(), static_cast<ALG_ID>(algorithm)) !=
                            offered.end(),
                        NTE_BAD_ALGID);
                kind = KindOfAlgorithm(static_cast<ALG_ID>(algorithm));
            } else {
                for (const ALG_ID id : offered)
                    if ((kind = KindOfAlgorithm(id)) != nullptr) break;
            }
            Require(kind != nullptr, NTE_BAD_ALGID);
            const EvpPkeyPtr key = GenerateKey(*kind, genKeyFlags);
            if (!context.Acquire(containerName.c_str(), provider.name.c_str(), provider.type,
                                 CRYPT_NEWKEYSET | machine))
                FailLastError();
            made.Made(containerName, provider, machine);
            Bytes pkcs8 = Pkcs8(key.get());
            const BOOL imported = tesmar::win32::ImportPrivateKey(context.get(), spec, pkcs8.data(),
                                                                  static_cast<DWORD>(pkcs8.size()));
            OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
            if (!imported) Fail(HRESULT_FROM_WIN32(GetLastError()));
        }

        Bytes publicKey;
        std::string oid;
        Require(ExportPublicKey(context.get(), spec, publicKey, oid), NTE_NO_KEY);
        const KeyKind& signing = KindOfKeyOid(oid);
        const EvpPkeyPtr key = DecodePublicKey(publicKey);
        const Bytes request = MakeRequest(
            subjectText, attributesText, key.get(), signing.signature, [&](const Bytes& tbs) {
                return SignWithContainer(context.get(), spec, signing.hash, tbs);
            });
        SetText(result, ToBase64(request));
        made.Keep();
        return S_OK;
    });
}

HRESULT WINAPI InstallCertificateInContainer(LONG, const WCHAR* certificate64, const WCHAR* pin,
                                             VARIANT* container) {
    return Guard([&] {
        const X509Ptr certificate = DecodeCertificate(TextArgument(certificate64));
        Require(pin != nullptr);  // the containers here need no PIN: never copied
        const std::wstring containerName = VariantText(container);
        Require(!containerName.empty());
        const EvpPkeyPtr key = CertificateKey(certificate);
        Search outcome = Search::noContainer;
        for (const bool machine : {false, true}) {
            KeyLink link{};
            const Search search = FindKey(containerName, machine, key.get(), link);
            if (search == Search::found) {
                AddToStore(certificate, L"My", machine, containerName, &link);
                return S_OK;
            }
            if (search == Search::noMatchingKey) outcome = search;
        }
        Fail(outcome == Search::noMatchingKey ? NTE_BAD_KEY : NTE_BAD_KEYSET);
    });
}

HRESULT WINAPI InstallCertificateInStore(LONG, const WCHAR* certificate64,
                                         const WCHAR* containerName, const WCHAR* storeName,
                                         LONG useLocalMachine) {
    return Guard([&] {
        const X509Ptr certificate = DecodeCertificate(TextArgument(certificate64));
        const std::wstring container = TextArgument(containerName);
        const std::wstring store = TextArgument(storeName);
        Require(!store.empty());
        const bool machine = useLocalMachine != 0;
        if (container.empty()) {
            AddToStore(certificate, store, machine, container, nullptr);
            return S_OK;
        }
        const EvpPkeyPtr key = CertificateKey(certificate);
        KeyLink link{};
        const Search search = FindKey(container, machine, key.get(), link);
        Require(search != Search::noContainer, NTE_BAD_KEYSET);
        Require(search == Search::found, NTE_BAD_KEY);
        AddToStore(certificate, store, machine, container, &link);
        return S_OK;
    });
}
