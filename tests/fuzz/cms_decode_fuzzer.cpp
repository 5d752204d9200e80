// libFuzzer target: a message for CryptMsgOpenToDecode, fed in pieces as qz::Crypt::Decrypt
// feeds it. An enveloped message is decrypted with the key of its recipient, so that the
// parameters reach the code that reads them; a signed one has its signers read, taken out
// and put back. The keys are those of the platform root that run.sh prepares
// (TESMAR_PLATFORM_ROOT), for which its seed messages are made.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Small pieces: the header is read across many updates.
constexpr std::size_t kPiece = 61;

struct Key {
    PCCERT_CONTEXT certificate;
    HCRYPTPROV provider;
    DWORD keySpec;
};

HCERTSTORE g_store = nullptr;
std::vector<Key> g_keys;

BOOL WINAPI Discard(const void*, BYTE*, DWORD, BOOL) { return TRUE; }

std::vector<BYTE> Param(HCRYPTMSG message, DWORD type, DWORD index) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size)) return {};
    std::vector<BYTE> out(size);
    if (!CryptMsgGetParam(message, type, index, out.data(), &size)) return {};
    out.resize(size);
    return out;
}

bool Same(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// The key of the first recipient whose certificate is in the store, else the first key
// for the first recipient: the key must be tried even when the recipient's name is damaged.
void ChooseKey(HCRYPTMSG message, DWORD& index, const Key*& key) {
    index = 0;
    key = &g_keys.front();
    DWORD count = 0;
    DWORD size = sizeof count;
    if (!CryptMsgGetParam(message, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size)) return;
    for (DWORD i = 0; i < count && i < 16; ++i) {
        std::vector<BYTE> id = Param(message, CMSG_RECIPIENT_INFO_PARAM, i);
        if (id.size() < sizeof(CERT_INFO)) continue;
        PCCERT_CONTEXT found = CertGetSubjectCertificateFromStore(
            g_store, kEncoding, reinterpret_cast<PCERT_INFO>(id.data()));
        if (found == nullptr) continue;
        const Key* match = nullptr;
        for (const Key& k : g_keys) {
            if (Same(k.certificate, found)) match = &k;
        }
        CertFreeCertificateContext(found);
        if (match != nullptr) {
            index = i;
            key = match;
            return;
        }
    }
}

void Enveloped(HCRYPTMSG message, const uint8_t*& at, const uint8_t* end) {
    Param(message, CMSG_ENVELOPE_ALGORITHM_PARAM, 0);
    DWORD index = 0;
    const Key* key = nullptr;
    ChooseKey(message, index, key);
    CMSG_CTRL_DECRYPT_PARA decrypt{sizeof decrypt, key->provider, key->keySpec, index};
    if (!CryptMsgControl(message, 0, CMSG_CTRL_DECRYPT, &decrypt)) return;
    while (at != end) {
        const std::size_t n =
            std::min<std::size_t>(kPiece * 16, static_cast<std::size_t>(end - at));
        if (!CryptMsgUpdate(message, at, static_cast<DWORD>(n), at + n == end)) return;
        at += n;
    }
}

void Signed(HCRYPTMSG message) {
    Param(message, CMSG_CONTENT_PARAM, 0);
    for (DWORD i = 1; i < 8; ++i) {
        if (Param(message, CMSG_CMS_SIGNER_INFO_PARAM, i).empty()) break;
    }
    // The first signer as a structure, encoded again and put back in.
    const std::vector<BYTE> first = Param(message, CMSG_CMS_SIGNER_INFO_PARAM, 0);
    if (first.empty()) return;
    DWORD index = 0;
    CryptMsgControl(message, 0, CMSG_CTRL_ADD_CMS_SIGNER_INFO, first.data());
    CryptMsgControl(message, 0, CMSG_CTRL_DEL_SIGNER, &index);
    Param(message, CMSG_ENCODED_MESSAGE, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::getenv("TESMAR_PLATFORM_ROOT") == nullptr) {
        std::fprintf(stderr, "cms_decode_fuzzer: TESMAR_PLATFORM_ROOT is not set (run.sh)\n");
        std::exit(2);
    }
    g_store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    for (PCCERT_CONTEXT c = nullptr;
         g_store != nullptr &&
         (c = CertFindCertificateInStore(g_store, kEncoding, 0, CERT_FIND_ANY, nullptr, c));) {
        Key key{CertDuplicateCertificateContext(c), 0, 0};
        if (CryptAcquireCertificatePrivateKey(c, 0, nullptr, &key.provider, &key.keySpec,
                                              nullptr)) {
            g_keys.push_back(key);
        } else {
            CertFreeCertificateContext(key.certificate);
        }
    }
    if (g_keys.empty()) {
        std::fprintf(stderr, "cms_decode_fuzzer: no key in the store \"My\" of the root\n");
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, Discard, nullptr};
    HCRYPTMSG message = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream);
    if (message == nullptr) return 0;
    const uint8_t* at = data;
    const uint8_t* const end = data + size;
    bool ready = false;
    bool fed = true;
    // The header first, as Decrypt reads it: until the algorithm is known.
    while (at != end && !ready) {
        const std::size_t n = std::min<std::size_t>(kPiece, static_cast<std::size_t>(end - at));
        fed = CryptMsgUpdate(message, at, static_cast<DWORD>(n), at + n == end) != FALSE;
        at += n;
        if (!fed) break;
        DWORD needed = 0;
        ready = CryptMsgGetParam(message, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &needed);
    }
    DWORD type = 0;
    DWORD typeSize = sizeof type;
    if (fed && CryptMsgGetParam(message, CMSG_TYPE_PARAM, 0, &type, &typeSize)) {
        if (type == CMSG_ENVELOPED && ready) Enveloped(message, at, end);
        if (type == CMSG_SIGNED) Signed(message);
    }
    CryptMsgClose(message);
    return 0;
}
