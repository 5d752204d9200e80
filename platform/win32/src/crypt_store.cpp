// Certificate contexts, their properties, memory stores and system stores kept as files.
//
// A context is an element of at most one store and is reference counted; the store holds
// one reference on each element while it is open. Every live element holds a reference on
// its store object (not on its handle), so contexts stay usable after the store is closed.

#include "crypt_internal.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <sys/stat.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

namespace tesmar::win32::detail {
namespace {

// ---- DER ----------------------------------------------------------------------------

struct Tlv {
    // The pointers lead into the buffer being parsed, so a Tlv is valid only as long as that
    // buffer is. For the bytes 30 03 02 01 05, tag is 0x30, content is begin + 2, length is 3 and
    // size() is 5.
    unsigned tag;
    const BYTE* begin;    // the whole element
    const BYTE* content;  // its contents
    std::size_t length;   // of the contents
    const BYTE* end() const { return content + length; }
    std::size_t size() const { return static_cast<std::size_t>(end() - begin); }
};

// One element with a one-byte tag and a definite length.
bool ReadTlv(const BYTE*& p, const BYTE* end, Tlv& out) {
    // Tag and first length byte must both be there. This also rejects p == end, so callers can
    // probe for an optional element at the end of a sequence.
    if (end - p < 2) return false;
    out.begin = p;
    out.tag = p[0];
    std::size_t length = p[1];
    const BYTE* q = p + 2;
    // With the high bit set, the low seven bits give the number of length bytes that follow, most
    // significant first. 82 01 0A means two bytes, and the loop builds 0x01 and then 0x010A, so
    // the length is 266. A count of 0 would be the indefinite form, which DER does not have, and
    // the limit of 4 keeps the shift within a 32-bit value.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || static_cast<std::size_t>(end - q) < count) return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | *q++;
    }
    // Comparing against the bytes left, rather than forming q + length first, keeps a huge length
    // from producing a pointer beyond the buffer. p moves only after this check, so a failed read
    // leaves it where it was.
    if (static_cast<std::size_t>(end - q) < length) return false;
    out.content = q;
    out.length = length;
    p = q + length;
    return true;
}

// Reads an element only when it has the given tag. The work is done on a copy of p, so a mismatch
// consumes nothing; DecodeInfo relies on this to test for optional fields and then go on with the
// next one from the same place. out may be overwritten even when the result is false.
bool ReadTlv(const BYTE*& p, const BYTE* end, unsigned tag, Tlv& out) {
    const BYTE* q = p;
    if (!ReadTlv(q, end, out) || out.tag != tag) return false;
    p = q;
    return true;
}

// Gives the dotted form of an object identifier, or an empty string on failure. d2i_ASN1_OBJECT
// expects the tag and length too, which is why begin and size() are passed and not the contents.
std::string OidText(const Tlv& oid) {
    const unsigned char* p = oid.begin;
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.size()));
    if (object == nullptr) return {};
    char text[128];
    // The last argument asks for numbers instead of a name, such as 2.5.29.15. The return value is
    // the full length of the text even if it did not fit, so the test against the buffer size
    // below turns a truncated identifier into an empty string.
    const int n = OBJ_obj2txt(text, sizeof text, object, 1);
    ASN1_OBJECT_free(object);
    return n > 0 && static_cast<std::size_t>(n) < sizeof text ? std::string(text, n)
                                                              : std::string();
}

// Converts either of the two X.509 time forms, UTCTime or GeneralizedTime, to a 64-bit FILETIME
// value. An element with another tag or unparsable text gives nullopt, and DecodeInfo then refuses
// the certificate.
std::optional<uint64_t> TimeOf(const Tlv& time) {
    const unsigned char* p = time.begin;
    ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(time.size()));
    if (t == nullptr) return std::nullopt;
    struct tm tm {};
    const int ok = ASN1_TIME_to_tm(t, &tm);
    ASN1_TIME_free(t);
    if (!ok) return std::nullopt;
    // struct tm counts years from 1900 and months from 0: March 2024 arrives as tm_year 124 and
    // tm_mon 2 and is passed on as 2024 and 3.
    return FileTimeFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                             static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                             static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
}

// ---- Decoded certificate --------------------------------------------------------------

struct CertData {
    // Own copy of the certificate bytes, so the caller's buffer may go away after decoding.
    // CERT_CONTEXT::pbCertEncoded points here.
    std::vector<BYTE> encoded;
    X509* x509 = nullptr;
    BYTE sha1[20] = {};
    // Its pointers lead into the members below, which therefore must not be changed once
    // DecodeInfo has filled it in. The shared objects are handed around as const for that reason.
    CERT_INFO info{};

    std::vector<BYTE> serial;  // least significant byte first
    std::string signatureOid;
    std::vector<BYTE> signatureParameters;
    std::vector<BYTE> issuer, subject;
    std::string keyOid;
    std::vector<BYTE> keyParameters, keyBits;
    std::vector<BYTE> issuerUid, subjectUid;
    std::vector<std::string> extensionOids;
    std::vector<std::vector<BYTE>> extensionValues;
    std::vector<CERT_EXTENSION> extensions;

    CertData() = default;
    // A copy would have an info that still points into the source object, and both destructors
    // would free the same X509.
    CertData(const CertData&) = delete;
    CertData& operator=(const CertData&) = delete;
    ~CertData() { X509_free(x509); }
};

// Points a blob at the vector's storage without copying, so the vector must neither grow nor die
// while the blob is in use. An empty vector gives a null pointer and a count of 0.
void SetBlob(CRYPT_INTEGER_BLOB& blob, std::vector<BYTE>& bytes) {
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = bytes.empty() ? nullptr : bytes.data();
}

// Splits an AlgorithmIdentifier. Whatever follows the identifier is kept undecoded as the
// parameters, headers included: an explicit NULL stays as the two bytes 05 00, and absent
// parameters leave the vector empty.
bool ReadAlgorithm(const Tlv& sequence, std::string& oid, std::vector<BYTE>& parameters) {
    const BYTE* p = sequence.content;
    Tlv id;
    if (!ReadTlv(p, sequence.end(), 0x06, id)) return false;
    oid = OidText(id);
    parameters.assign(p, sequence.end());
    return !oid.empty();
}

// The first content byte of a BIT STRING tells how many low bits of the last byte are padding,
// from 0 to 7. Contents 07 80 give unused = 7 and the single byte 80. Empty contents lack that
// count and are refused.
bool ReadBitString(const Tlv& bits, std::vector<BYTE>& bytes, DWORD& unused) {
    if (bits.length < 1 || bits.content[0] > 7) return false;
    unused = bits.content[0];
    bytes.assign(bits.content + 1, bits.end());
    return true;
}

// The fields of the to-be-signed certificate, exactly as encoded. OpenSSL has accepted
// the whole certificate already; this walk only picks the pieces out.
bool DecodeInfo(CertData& cert) {
    const BYTE* p = cert.encoded.data();
    const BYTE* end = p + cert.encoded.size();
    Tlv certificate, tbs, item;
    if (!ReadTlv(p, end, 0x30, certificate)) return false;
    p = certificate.content;
    if (!ReadTlv(p, certificate.end(), 0x30, tbs)) return false;
    p = tbs.content;
    const BYTE* tbsEnd = tbs.end();
    CERT_INFO& info = cert.info;

    // The version is left out of the encoding when it has its default value, so version 1 is
    // assumed until the [0] wrapper is found. The encoded number is zero-based, as are the CERT_V
    // constants, and is stored unchanged.
    info.dwVersion = CERT_V1;
    if (ReadTlv(p, tbsEnd, 0xA0, item)) {
        const BYTE* q = item.content;
        Tlv version;
        if (!ReadTlv(q, item.end(), 0x02, version) || version.length != 1) return false;
        info.dwVersion = version.content[0];
    }
    if (!ReadTlv(p, tbsEnd, 0x02, item)) return false;
    cert.serial.assign(item.content, item.end());
    // DER stores integers with the most significant byte first, while CryptoAPI wants the least
    // significant first: 01 A2 becomes A2 01. Matches compares serial numbers in this reversed
    // form.
    std::reverse(cert.serial.begin(), cert.serial.end());
    if (!ReadTlv(p, tbsEnd, 0x30, item) ||
        !ReadAlgorithm(item, cert.signatureOid, cert.signatureParameters)) {
        return false;
    }
    if (!ReadTlv(p, tbsEnd, 0x30, item)) return false;
    // Names are kept with their SEQUENCE header, because a CryptoAPI name blob is the complete
    // encoded name. The serial number above, in contrast, is taken without its header.
    cert.issuer.assign(item.begin, item.end());
    Tlv validity, notBefore, notAfter;
    if (!ReadTlv(p, tbsEnd, 0x30, validity)) return false;
    const BYTE* v = validity.content;
    // The tag is left open here because either time form may appear, even one of each in the same
    // certificate. TimeOf sorts out which one it is.
    if (!ReadTlv(v, validity.end(), notBefore) || !ReadTlv(v, validity.end(), notAfter)) {
        return false;
    }
    const std::optional<uint64_t> from = TimeOf(notBefore), to = TimeOf(notAfter);
    if (!from || !to) return false;
    // FILETIME holds the low half first: the cast to DWORD keeps the low 32 bits, and the shift
    // brings down the high ones.
    info.NotBefore = FILETIME{static_cast<DWORD>(*from), static_cast<DWORD>(*from >> 32)};
    info.NotAfter = FILETIME{static_cast<DWORD>(*to), static_cast<DWORD>(*to >> 32)};
    if (!ReadTlv(p, tbsEnd, 0x30, item)) return false;
    cert.subject.assign(item.begin, item.end());

    Tlv spki, algorithm, key;
    if (!ReadTlv(p, tbsEnd, 0x30, spki)) return false;
    const BYTE* s = spki.content;
    if (!ReadTlv(s, spki.end(), 0x30, algorithm) ||
        !ReadAlgorithm(algorithm, cert.keyOid, cert.keyParameters) ||
        !ReadTlv(s, spki.end(), 0x03, key) ||
        !ReadBitString(key, cert.keyBits, info.SubjectPublicKeyInfo.PublicKey.cUnusedBits)) {
        return false;
    }
    // The two unique identifiers are optional. Their tags replace the BIT STRING tag instead of
    // wrapping it, so the contents go straight to ReadBitString. If the tag is absent, p stays put
    // and the next test sees the same element.
    if (ReadTlv(p, tbsEnd, 0x81, item) &&
        !ReadBitString(item, cert.issuerUid, info.IssuerUniqueId.cUnusedBits)) {
        return false;
    }
    if (ReadTlv(p, tbsEnd, 0x82, item) &&
        !ReadBitString(item, cert.subjectUid, info.SubjectUniqueId.cUnusedBits)) {
        return false;
    }
    // This tag wraps the extension list, so there are two layers to open before the first
    // extension: the [3] element and the SEQUENCE inside it.
    if (ReadTlv(p, tbsEnd, 0xA3, item)) {
        const BYTE* e = item.content;
        Tlv list;
        if (!ReadTlv(e, item.end(), 0x30, list)) return false;
        e = list.content;
        std::vector<BOOL> critical;
        while (e < list.end()) {
            Tlv extension, id, flag, value;
            if (!ReadTlv(e, list.end(), 0x30, extension)) return false;
            const BYTE* x = extension.content;
            if (!ReadTlv(x, extension.end(), 0x06, id)) return false;
            // The critical flag defaults to false and is normally left out of the encoding in that
            // case, so a missing BOOLEAN is no error.
            BOOL isCritical = FALSE;
            if (ReadTlv(x, extension.end(), 0x01, flag)) {
                isCritical = flag.length == 1 && flag.content[0] != 0;
            }
            if (!ReadTlv(x, extension.end(), 0x04, value)) return false;
            cert.extensionOids.push_back(OidText(id));
            // The value is stored without its OCTET STRING header; CERT_EXTENSION::Value is
            // expected to start with the extension's own encoding.
            cert.extensionValues.emplace_back(value.content, value.end());
            critical.push_back(isCritical);
        }
        // Pointers are taken once the vectors no longer grow.
        for (std::size_t i = 0; i < cert.extensionOids.size(); ++i) {
            // Growing extensionOids could move the strings, and a short string keeps its
            // characters inside the string object itself, so a pointer taken in the loop above
            // could be left dangling.
            CERT_EXTENSION extension{};
            extension.pszObjId = cert.extensionOids[i].data();
            extension.fCritical = critical[i];
            SetBlob(extension.Value, cert.extensionValues[i]);
            cert.extensions.push_back(extension);
        }
    }

    // From here on the public structure is wired to the owned members. This comes last because the
    // vectors and strings have their final contents now; a later assignment to one of them would
    // invalidate the matching pointer in info.
    SetBlob(info.SerialNumber, cert.serial);
    info.SignatureAlgorithm.pszObjId = cert.signatureOid.data();
    SetBlob(info.SignatureAlgorithm.Parameters, cert.signatureParameters);
    SetBlob(info.Issuer, cert.issuer);
    SetBlob(info.Subject, cert.subject);
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = cert.keyOid.data();
    SetBlob(info.SubjectPublicKeyInfo.Algorithm.Parameters, cert.keyParameters);
    info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(cert.keyBits.size());
    info.SubjectPublicKeyInfo.PublicKey.pbData =
        cert.keyBits.empty() ? nullptr : cert.keyBits.data();
    info.IssuerUniqueId.cbData = static_cast<DWORD>(cert.issuerUid.size());
    info.IssuerUniqueId.pbData = cert.issuerUid.empty() ? nullptr : cert.issuerUid.data();
    info.SubjectUniqueId.cbData = static_cast<DWORD>(cert.subjectUid.size());
    info.SubjectUniqueId.pbData = cert.subjectUid.empty() ? nullptr : cert.subjectUid.data();
    // rgExtension points at the extensions vector, which was completed above. With no extensions
    // the count is 0 and the pointer null.
    info.cExtension = static_cast<DWORD>(cert.extensions.size());
    info.rgExtension = cert.extensions.empty() ? nullptr : cert.extensions.data();
    return true;
}

// Null with the last error set when the bytes are not exactly one certificate.
std::shared_ptr<const CertData> DecodeCertificate(const BYTE* data, DWORD size) {
    EnsureOpenSsl();
    if (data == nullptr || size == 0) {
        SetLastError(Code(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    auto cert = std::make_shared<CertData>();
    const unsigned char* p = data;
    cert->x509 = d2i_X509(nullptr, &p, static_cast<long>(size));
    // d2i_X509 moves p past what it has read. If p does not end exactly at data + size, there are
    // trailing bytes and the input is refused. The X509 is already owned by cert at this point, so
    // returning releases it.
    if (cert->x509 == nullptr || p != data + size) {
        ClearOpenSslErrors();
        SetLastError(Code(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    cert->encoded.assign(data, data + size);
    // DecodeInfo reads from cert->encoded and leaves pointers into the object, so the copy above
    // has to be made first and the object must stay at its address, which make_shared provides.
    if (!DecodeInfo(*cert)) {
        SetLastError(Code(CRYPT_E_ASN1_BADTAG));
        return nullptr;
    }
    unsigned int length = 0;
    // The hash covers the whole encoding, signature included. It serves as the SHA-1 property, as
    // the identity in SameCertificate and as the file name in a system store.
    EVP_Digest(cert->encoded.data(), cert->encoded.size(), cert->sha1, &length, EVP_sha1(),
               nullptr);
    return cert;
}

// ---- Key-provider information ---------------------------------------------------------

struct KeyProvParam {
    DWORD param, flags;
    std::vector<BYTE> data;
};

// An owned copy of a CRYPT_KEY_PROV_INFO. Once attached to an element it is not modified, only
// replaced by another one, so a reader that has copied the shared_ptr can go on using it without a
// lock.
struct KeyProvInfo {
    std::wstring container, provider;
    DWORD type = 0, flags = 0, keySpec = 0;
    std::vector<KeyProvParam> params;
};

std::wstring WideOrEmpty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Copies everything the caller's structure points to, so the caller may free it afterwards. Null
// names become empty strings, and a null parameter array counts as no parameters whatever
// cProvParam says.
std::shared_ptr<const KeyProvInfo> FromStructure(const CRYPT_KEY_PROV_INFO& in) {
    auto info = std::make_shared<KeyProvInfo>();
    info->container = WideOrEmpty(in.pwszContainerName);
    info->provider = WideOrEmpty(in.pwszProvName);
    info->type = in.dwProvType;
    info->flags = in.dwFlags;
    info->keySpec = in.dwKeySpec;
    for (DWORD i = 0; i < in.cProvParam && in.rgProvParam; ++i) {
        const CRYPT_KEY_PROV_PARAM& p = in.rgProvParam[i];
        info->params.push_back(KeyProvParam{
            p.dwParam, p.dwFlags,
            p.pbData ? std::vector<BYTE>(p.pbData, p.pbData + p.cbData) : std::vector<BYTE>()});
    }
    return info;
}

// Rounds up to a multiple of 8: 13 becomes 20 and then, with the low three bits cleared, 16; 16
// stays 16. It keeps each part of the buffer built by ToStructure aligned for the pointers and
// integers in it.
constexpr std::size_t Align(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// The structure with everything it points to, in one buffer as CryptoAPI hands it out.
std::vector<BYTE> ToStructure(const KeyProvInfo& info) {
    // The parts follow one another in this order: the structure, the parameter array, the
    // container name, the provider name, then the data of the parameters. Since each size is
    // rounded up, each part starts at an aligned offset. The + 1 makes room for the terminating
    // zero of the names.
    const std::size_t head = Align(sizeof(CRYPT_KEY_PROV_INFO));
    const std::size_t params = Align(sizeof(CRYPT_KEY_PROV_PARAM) * info.params.size());
    const std::size_t container = Align((info.container.size() + 1) * sizeof(wchar_t));
    const std::size_t provider = Align((info.provider.size() + 1) * sizeof(wchar_t));
    std::size_t total = head + params + container + provider;
    for (const KeyProvParam& p : info.params) total += Align(p.data.size());
    std::vector<BYTE> buffer(total);
    BYTE* base = buffer.data();
    auto* out = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(base);
    auto* outParams = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(base + head);
    auto* outContainer = reinterpret_cast<wchar_t*>(base + head + params);
    auto* outProvider = reinterpret_cast<wchar_t*>(base + head + params + container);
    BYTE* data = base + head + params + container + provider;
    std::memcpy(outContainer, info.container.c_str(),
                (info.container.size() + 1) * sizeof(wchar_t));
    std::memcpy(outProvider, info.provider.c_str(), (info.provider.size() + 1) * sizeof(wchar_t));
    // These are absolute addresses within this buffer. They survive returning the vector, but a
    // byte-wise copy elsewhere would still point back here; CertGetCertificateContextProperty
    // corrects them for that reason.
    out->pwszContainerName = outContainer;
    out->pwszProvName = outProvider;
    out->dwProvType = info.type;
    out->dwFlags = info.flags;
    out->dwKeySpec = info.keySpec;
    out->cProvParam = static_cast<DWORD>(info.params.size());
    out->rgProvParam = info.params.empty() ? nullptr : outParams;
    for (std::size_t i = 0; i < info.params.size(); ++i) {
        const KeyProvParam& p = info.params[i];
        outParams[i].dwParam = p.param;
        outParams[i].dwFlags = p.flags;
        outParams[i].cbData = static_cast<DWORD>(p.data.size());
        outParams[i].pbData = p.data.empty() ? nullptr : data;
        if (!p.data.empty()) std::memcpy(data, p.data.data(), p.data.size());
        // Advances by the rounded size, matching the sum used for total. An empty parameter adds 0
        // and has been given a null pointer.
        data += Align(p.data.size());
    }
    return buffer;
}

// Two upper-case digits per byte, high half first: 0x0C becomes "0C". File names in a system store
// are made with this, so a change of case would stop existing files from being found on a
// case-sensitive file system.
std::string HexOf(const std::vector<BYTE>& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Reverse of HexOf, accepting lower-case digits as well. An empty string is valid and gives no
// bytes, which is how a parameter without data comes back.
bool BytesOfHex(const std::string& hex, std::vector<BYTE>& out) {
    if (hex.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Both characters are tested beforehand because std::stoul alone is more lenient: it would
        // accept a pair such as "+1" or a leading space.
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
            return false;
        }
        out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// The .prop file: one "name=value" line per field, texts percent-encoded.
std::string SerializeKeyProvInfo(const KeyProvInfo& info) {
    std::ostringstream out;
    out << "container=" << EncodeFileName(WideToUtf8(info.container), false) << '\n'
        << "provider=" << EncodeFileName(WideToUtf8(info.provider), false) << '\n'
        << "type=" << info.type << '\n'
        << "flags=" << info.flags << '\n'
        << "keyspec=" << info.keySpec << '\n';
    for (const KeyProvParam& p : info.params) {
        // A parameter 1 with flags 0 and the bytes AB 0C is written as "param=1,0,AB0C". The line
        // is repeated for each parameter, and ParseKeyProvInfo keeps their order.
        out << "param=" << p.param << ',' << p.flags << ',' << HexOf(p.data) << '\n';
    }
    return out.str();
}

// Reads what SerializeKeyProvInfo writes. Lines without "=" and unknown names are skipped, and
// missing fields keep their defaults, but a bad number or a malformed parameter makes the whole
// result null. LoadSystemStore then loads the certificate without key-provider information.
std::shared_ptr<const KeyProvInfo> ParseKeyProvInfo(const std::vector<BYTE>& bytes) {
    auto info = std::make_shared<KeyProvInfo>();
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    try {
        while (std::getline(in, line)) {
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
            std::string text;
            if (name == "container" && DecodeFileName(value, text)) {
                info->container = Utf8ToWide(text);
            } else if (name == "provider" && DecodeFileName(value, text)) {
                info->provider = Utf8ToWide(text);
            } else if (name == "type") {
                info->type = static_cast<DWORD>(std::stoul(value));
            } else if (name == "flags") {
                info->flags = static_cast<DWORD>(std::stoul(value));
            } else if (name == "keyspec") {
                info->keySpec = static_cast<DWORD>(std::stoul(value));
            } else if (name == "param") {
                // For "1,0,AB0C" c1 is 1 and c2 is 3, so the middle field has 3 - 1 - 1 = 1
                // character. If there is no comma at all, c1 + 1 wraps to 0 and the second search
                // fails in the same way, so testing afterwards is enough.
                const std::size_t c1 = value.find(','), c2 = value.find(',', c1 + 1);
                if (c1 == std::string::npos || c2 == std::string::npos) return nullptr;
                KeyProvParam p{static_cast<DWORD>(std::stoul(value.substr(0, c1))),
                               static_cast<DWORD>(std::stoul(value.substr(c1 + 1, c2 - c1 - 1))),
                               {}};
                if (!BytesOfHex(value.substr(c2 + 1), p.data)) return nullptr;
                info->params.push_back(std::move(p));
            }
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    return info;
}

// ---- Elements and stores ------------------------------------------------------------

constexpr uint32_t kCertMagic = 0x43455254;   // "CERT"
constexpr uint32_t kStoreMagic = 0x53544F52;  // "STOR"

struct StoreObject;

// The object behind a PCCERT_CONTEXT. Its certificate data is immutable and may be shared with
// other elements; what can change is the reference count, keyProv and removed, each with its own
// protection.
struct CertObject {
    CERT_CONTEXT context;  // first: a PCCERT_CONTEXT is the object's address
    // kCertMagic while the object lives and 0 just before it is deleted; ObjectOf checks it.
    uint32_t magic;
    std::atomic<long> refs;
    // Null for a context that belongs to no store. Otherwise it holds one count in
    // StoreObject::refs, so store and its mutex can be used as long as the element exists.
    StoreObject* store;
    // Holds a reference on the target, and is never itself a link, because
    // CertAddCertificateLinkToStore resolves links before it stores one.
    CertObject* target;  // set for a link, which shares the target's properties
    std::shared_ptr<const CertData> data;
    std::mutex mutex;  // guards keyProv
    std::shared_ptr<const KeyProvInfo> keyProv;
    // Set when the element is deleted or replaced. The element then stays in its place in the list
    // but is passed over by searches.
    bool removed;  // guarded by the store's mutex
};
// Converting between the address of an object and that of its first member is defined for
// standard-layout types. A virtual function or a member with a different layout would break the
// cast in ObjectOf, and this stops the build instead.
static_assert(std::is_standard_layout_v<CertObject>);

// Two counts with different jobs: opens counts the handles given out, refs keeps the memory. With
// two elements in it, refs is 3. If a caller still holds one of them at the last close, the other
// element and the handles give up theirs, refs drops to 1, and freeing that last context deletes
// the store.
struct StoreObject {
    uint32_t magic = kStoreMagic;
    std::atomic<long> opens{1};
    std::atomic<long> refs{1};  // the open handles together count once; each element once
    std::mutex mutex;
    std::vector<CertObject*> elements;  // one reference each; removed ones stay till close
    bool persistent = false;
    bool readOnly = false;
    std::string directory;
};

// Turns the public pointer back into the object, relying on context being its first member. Null
// gives null, as does a mark that does not match, and the API functions treat both alike.
CertObject* ObjectOf(PCCERT_CONTEXT context) {
    if (context == nullptr) return nullptr;
    auto* object = reinterpret_cast<CertObject*>(const_cast<CERT_CONTEXT*>(context));
    return object->magic == kCertMagic ? object : nullptr;
}

StoreObject* StoreOf(HCERTSTORE store) {
    auto* object = static_cast<StoreObject*>(store);
    return object != nullptr && object->magic == kStoreMagic ? object : nullptr;
}

// The certificate whose properties a context shows.
CertObject* PropertyOwner(CertObject* object) { return object->target ? object->target : object; }

// Deletes the store with the last reference. By then no element refers to it, because every
// element holds a reference of its own.
void StoreRelease(StoreObject* store) {
    if (store->refs.fetch_sub(1) == 1) {
        store->magic = 0;
        delete store;
    }
}

void AddRef(CertObject* object) { object->refs.fetch_add(1); }

// Both pointers are read before the delete and used after it. The references on the target and the
// store are given back only once the object is gone. Releasing a target can delete that one too,
// but the recursion ends there, as a target has no target.
void Release(CertObject* object) {
    if (object->refs.fetch_sub(1) != 1) return;
    CertObject* target = object->target;
    StoreObject* store = object->store;
    object->magic = 0;
    delete object;
    if (target) Release(target);
    if (store) StoreRelease(store);
}

// Creates an element with one reference, which belongs to the caller: AddToStore and
// LoadSystemStore pass it to the store's list, CertCreateCertificateContext passes it to the
// application. The function takes its own references on target and store, but does not put the
// element into the list.
CertObject* NewElement(StoreObject* store, std::shared_ptr<const CertData> data, CertObject* target,
                       std::shared_ptr<const KeyProvInfo> keyProv) {
    auto* object = new CertObject{};
    object->magic = kCertMagic;
    object->refs = 1;
    object->store = store;
    object->target = target;
    object->keyProv = std::move(keyProv);
    object->removed = false;
    object->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // The context points into the shared CertData, which the element keeps alive through its data
    // member. These lines must come before data is moved from below, as the parameter is null
    // afterwards.
    object->context.pbCertEncoded = const_cast<BYTE*>(data->encoded.data());
    object->context.cbCertEncoded = static_cast<DWORD>(data->encoded.size());
    object->context.pCertInfo = const_cast<CERT_INFO*>(&data->info);
    object->context.hCertStore = store;
    object->data = std::move(data);
    if (target) AddRef(target);
    if (store) store->refs.fetch_add(1);
    return object;
}

// Copies the pointer under the lock and lets the caller work with it outside. For a link this is
// the target's information. AddToStore calls it while holding the store's mutex, so code that
// holds an element's mutex must not go on to lock a store.
std::shared_ptr<const KeyProvInfo> KeyProvOf(CertObject* object) {
    CertObject* owner = PropertyOwner(object);
    std::lock_guard<std::mutex> lock(owner->mutex);
    return owner->keyProv;
}

// The path without an extension: the directory and the 40 hex digits of the SHA-1. LoadSystemStore
// depends on this length when it picks out file names.
std::string FileBase(const StoreObject& store, const CertData& data) {
    return store.directory + "/" + HexOf(std::vector<BYTE>(data.sha1, data.sha1 + 20));
}

// Writes or removes the .prop file of a certificate of a system store.
bool PersistKeyProv(const StoreObject& store, const CertData& data, const KeyProvInfo* info) {
    const std::string path = FileBase(store, data) + ".prop";
    if (info == nullptr) return RemoveFile(path);
    const std::string text = SerializeKeyProvInfo(*info);
    return WriteFileAtomically(path, text.data(), text.size());
}

// The certificate first, then its properties: a stale .prop must not attach itself to a
// new certificate, so it goes before the certificate is written.
bool PersistCertificate(const StoreObject& store, const CertData& data, const KeyProvInfo* info) {
    const std::string base = FileBase(store, data);
    if (!RemoveFile(base + ".prop")) return false;
    // If writing stops here, the store has at worst a certificate without key-provider
    // information, not one with information left by an earlier copy.
    if (!WriteFileAtomically(base + ".cer", data.encoded.data(), data.encoded.size(), 0644)) {
        return false;
    }
    return info == nullptr || PersistKeyProv(store, data, info);
}

bool SameCertificate(const CertData& a, const CertData& b) {
    return std::memcmp(a.sha1, b.sha1, sizeof a.sha1) == 0;
}

// Common end of the three functions that add to a store. target is set for a link only. On success
// with ppStoreContext given, the caller receives a reference of its own; on failure the output is
// null.
bool AddToStore(HCERTSTORE hCertStore, std::shared_ptr<const CertData> data, CertObject* target,
                std::shared_ptr<const KeyProvInfo> keyProv, DWORD disposition,
                PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext) *ppStoreContext = nullptr;
    StoreObject* store = StoreOf(hCertStore);
    if (store == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Relies on the accepted dispositions being consecutive values, 1 to 5 in the Windows headers.
    // The "newer" dispositions lie above this range and are refused.
    if (disposition < CERT_STORE_ADD_NEW ||
        disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        return Fail(Code(E_INVALIDARG));
    }
    if (store->readOnly) return Fail(Code(E_ACCESSDENIED));

    CertObject* result = nullptr;
    {
        // Held from the search to the insertion, file access included. Otherwise two threads
        // adding the same certificate could both find nothing and both insert it.
        std::lock_guard<std::mutex> lock(store->mutex);
        CertObject* existing = nullptr;
        for (CertObject* e : store->elements) {
            if (!e->removed && SameCertificate(*e->data, *data)) {
                existing = e;
                break;
            }
        }
        if (existing && disposition == CERT_STORE_ADD_NEW) return Fail(Code(CRYPT_E_EXISTS));
        if (existing && disposition == CERT_STORE_ADD_USE_EXISTING) {
            result = existing;
        } else {
            // Properties are inherited only when the added context brings none of its own. A link
            // is left out because its properties are those of its target.
            if (existing && disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES &&
                !keyProv && !target) {
                keyProv = KeyProvOf(existing);
            }
            // A store on disk holds one file per certificate, so "always" replaces there.
            const bool replace =
                existing && (disposition != CERT_STORE_ADD_ALWAYS || store->persistent);
            // The files are written before the list changes, so a failure leaves the elements in
            // memory as they were.
            if (store->persistent && !PersistCertificate(*store, *data, keyProv.get())) {
                return FALSE;
            }
            result = NewElement(store, std::move(data), target, std::move(keyProv));
            store->elements.push_back(result);
            // The old element is only marked. It keeps its place and the store's reference, so
            // contexts that callers hold on it stay valid and FindInStore can still continue from
            // it.
            if (replace) existing->removed = true;
        }
        if (ppStoreContext) {
            // The reference from NewElement belongs to the list. Without a second one, the
            // caller's CertFreeCertificateContext would take away the store's.
            AddRef(result);
            *ppStoreContext = &result->context;
        }
    }
    return TRUE;
}

// para must not be null except for CERT_FIND_ANY; CertFindCertificateInStore sees to that. In the
// comparisons the lengths are tested first, so memcmp does not read past the shorter blob.
bool Matches(const CertObject& element, DWORD findType, const void* para) {
    const CertData& data = *element.data;
    switch (findType) {
        case CERT_FIND_ANY:
            return true;
        case CERT_FIND_SHA1_HASH: {
            const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(para);
            return hash->cbData == sizeof data.sha1 &&
                   std::memcmp(hash->pbData, data.sha1, sizeof data.sha1) == 0;
        }
        // Despite the constant's name, this compares issuer and serial number, which together
        // identify a certificate. The subject and the other fields of the CERT_INFO are ignored.
        case CERT_FIND_SUBJECT_CERT: {
            const auto* id = static_cast<const CERT_INFO*>(para);
            return id->Issuer.cbData == data.info.Issuer.cbData &&
                   std::memcmp(id->Issuer.pbData, data.info.Issuer.pbData, id->Issuer.cbData) ==
                       0 &&
                   id->SerialNumber.cbData == data.info.SerialNumber.cbData &&
                   std::memcmp(id->SerialNumber.pbData, data.info.SerialNumber.pbData,
                               id->SerialNumber.cbData) == 0;
        }
        default:
            return false;
    }
}

PCCERT_CONTEXT FindInStore(StoreObject* store, DWORD findType, const void* para,
                           CertObject* previous) {
    std::lock_guard<std::mutex> lock(store->mutex);
    std::size_t start = 0;
    // The search resumes behind the previous result: with A, B, C in the list and previous B,
    // start becomes 2 and C is tested first. A previous element that was replaced in the meantime
    // is still in the list, so the enumeration does not lose its place.
    if (previous) {
        while (start < store->elements.size() && store->elements[start] != previous) ++start;
        if (start == store->elements.size()) {
            SetLastError(Code(E_INVALIDARG));
            return nullptr;
        }
        ++start;
    }
    for (std::size_t i = start; i < store->elements.size(); ++i) {
        CertObject* e = store->elements[i];
        if (!e->removed && Matches(*e, findType, para)) {
            AddRef(e);
            return &e->context;
        }
    }
    // This is also how an enumeration ends; callers tell it from a real failure by the error code.
    SetLastError(Code(CRYPT_E_NOT_FOUND));
    return nullptr;
}

// Fills a store that no other thread can see yet, hence no lock. The elements go directly into the
// list, since AddToStore would write the files again.
bool LoadSystemStore(StoreObject& store) {
    std::vector<std::string> names;
    if (!ListDirectory(store.directory, names)) return false;
    for (const std::string& name : names) {
        // 40 hex digits plus ".cer" make 44 characters. The .prop files and anything else in the
        // directory are passed over here.
        if (name.size() != 44 || name.compare(40, 4, ".cer") != 0) continue;
        std::vector<BYTE> bytes;
        // A certificate file that cannot be read fails the whole load, unlike one that is read but
        // does not decode.
        if (!ReadWholeFile(store.directory + "/" + name, bytes)) return false;
        std::shared_ptr<const CertData> data =
            DecodeCertificate(bytes.data(), static_cast<DWORD>(bytes.size()));
        if (!data) continue;  // not a certificate: left alone, as Windows skips bad entries
        std::shared_ptr<const KeyProvInfo> keyProv;
        std::vector<BYTE> prop;
        // A missing .prop file is the normal case for a certificate without a key, so a failed
        // read just leaves keyProv null.
        if (ReadWholeFile(store.directory + "/" + name.substr(0, 40) + ".prop", prop)) {
            keyProv = ParseKeyProvInfo(prop);
        }
        store.elements.push_back(NewElement(&store, std::move(data), nullptr, std::move(keyProv)));
    }
    // Skipped entries and absent .prop files may have set the last error although the load
    // succeeded.
    SetLastError(ERROR_SUCCESS);
    return true;
}

HCERTSTORE OpenSystemStore(DWORD dwFlags, const void* pvPara) {
    const auto* name = static_cast<const wchar_t*>(pvPara);
    if (name == nullptr || *name == 0) {
        SetLastError(Code(E_INVALIDARG));
        return nullptr;
    }
    const DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE) {
        SetLastError(Code(E_INVALIDARG));
        return nullptr;
    }
    // From here on the store has one open, and failures must go through the cleanup at the end
    // instead of returning directly.
    auto* store = new StoreObject;
    store->persistent = true;
    store->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    store->directory = LocationDirectory(location == CERT_SYSTEM_STORE_LOCAL_MACHINE) + "/stores/" +
                       EncodeFileName(WideToUtf8(name), true);
    struct stat st {};
    const bool exists = ::stat(store->directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    DWORD error = ERROR_SUCCESS;
    if (exists && (dwFlags & CERT_STORE_CREATE_NEW_FLAG)) {
        error = ERROR_FILE_EXISTS;
    } else if (!exists && (dwFlags & (CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG))) {
        error = ERROR_FILE_NOT_FOUND;
    } else if (!exists && !MakeDirectories(store->directory)) {
        error = GetLastError();
    } else if (!LoadSystemStore(*store)) {
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        // Elements that were already loaded hold references on the store, so it is taken down by
        // an ordinary close. The error was saved beforehand and is set again, because the cleanup
        // may change it.
        CertCloseStore(store, 0);
        SetLastError(error);
        return nullptr;
    }
    return store;
}

}  // namespace

// The pointer is borrowed: it stays valid while the caller holds the context and must not be
// freed.
X509* CertificateX509(PCCERT_CONTEXT context) {
    CertObject* object = ObjectOf(context);
    return object ? object->data->x509 : nullptr;
}

// Points to 20 bytes inside the certificate data, borrowed in the same way as the X509.
const BYTE* CertificateSha1(PCCERT_CONTEXT context) {
    CertObject* object = ObjectOf(context);
    return object ? object->data->sha1 : nullptr;
}

}  // namespace tesmar::win32::detail

using namespace tesmar::win32::detail;

// Only the X.509 bit of the encoding type matters. The new context belongs to no store and has one
// reference, which the caller gives back with CertFreeCertificateContext.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) {
        SetLastError(Code(E_INVALIDARG));
        return nullptr;
    }
    std::shared_ptr<const CertData> data = DecodeCertificate(pbCertEncoded, cbCertEncoded);
    if (!data) return nullptr;
    return &NewElement(nullptr, std::move(data), nullptr, nullptr)->context;
}

// The copy is the same pointer with one more reference, so it must be freed once more. Properties
// set through one are seen through the other.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    CertObject* object = ObjectOf(pCertContext);
    if (object == nullptr) return nullptr;
    AddRef(object);
    return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (CertObject* object = ObjectOf(pCertContext)) Release(object);
    return TRUE;
}

// Follows the usual two-call pattern: a null pvData asks for the size, a second call fetches the
// data. If the property has grown in between, the second call fails with ERROR_MORE_DATA and
// reports the new size.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
    CertObject* object = ObjectOf(pCertContext);
    if (object == nullptr || pcbData == nullptr) return Fail(Code(E_INVALIDARG));
    std::vector<BYTE> value;
    if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
        value.assign(object->data->sha1, object->data->sha1 + 20);
    } else if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        const std::shared_ptr<const KeyProvInfo> info = KeyProvOf(object);
        if (!info) return Fail(Code(CRYPT_E_NOT_FOUND));
        value = ToStructure(*info);
    } else {
        return Fail(Code(CRYPT_E_NOT_FOUND));
    }
    const auto size = static_cast<DWORD>(value.size());
    if (pvData == nullptr) {
        *pcbData = size;
        return TRUE;
    }
    // Nothing has been written to pvData at this point, so the caller can simply repeat the call
    // with a larger buffer.
    if (*pcbData < size) {
        *pcbData = size;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(pvData, value.data(), size);
    if (dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
        // The structure points into itself: move its pointers to the caller's buffer.
        auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(pvData);
        // Keeps a pointer's distance from the start of value and applies it to pvData. With value
        // at 0x1000 and pvData at 0x5000, 0x1040 becomes 0x5040. Null stays null.
        const auto shift = [&](auto* p) {
            using T = decltype(p);
            return p ? reinterpret_cast<T>(static_cast<BYTE*>(pvData) +
                                           (reinterpret_cast<const BYTE*>(p) - value.data()))
                     : p;
        };
        info->pwszContainerName = shift(info->pwszContainerName);
        info->pwszProvName = shift(info->pwszProvName);
        // Must happen before the loop, which writes through rgProvParam. With the old pointer it
        // would change the entries in value and leave those in the caller's buffer untouched.
        info->rgProvParam = shift(info->rgProvParam);
        for (DWORD i = 0; i < info->cProvParam; ++i) {
            info->rgProvParam[i].pbData = shift(info->rgProvParam[i].pbData);
        }
    }
    *pcbData = size;
    return TRUE;
}

// Sets the key-provider information, the one property that can be changed here. A null pvData
// deletes it. On a link the change goes to the target, along with the target's store and files.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
    CertObject* object = ObjectOf(pCertContext);
    if (object == nullptr || dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
        return Fail(Code(E_INVALIDARG));
    }
    CertObject* owner = PropertyOwner(object);
    std::shared_ptr<const KeyProvInfo> info;
    if (pvData) info = FromStructure(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
    StoreObject* store = owner->store;
    // With the inhibit flag the change stays in memory, which is allowed even for a store opened
    // read-only.
    if (store && store->persistent && !(dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) {
        if (store->readOnly) return Fail(Code(E_ACCESSDENIED));
        std::lock_guard<std::mutex> lock(store->mutex);
        // A removed element must not touch the files: its replacement has the same hash and
        // therefore the same .prop file. If writing fails, the property in memory is left as it
        // was.
        if (!owner->removed && !PersistKeyProv(*store, *owner->data, info.get())) return FALSE;
    }
    // The store's mutex has been released by now. Readers that fetched the old information through
    // KeyProvOf keep their copy of the pointer.
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->keyProv = std::move(info);
    return TRUE;
}

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/,
                         HCRYPTPROV_LEGACY /*hCryptProv*/, DWORD dwFlags, const void* pvPara) {
    const auto id = reinterpret_cast<uintptr_t>(lpszStoreProvider);
    // Providers are small numbers cast to a pointer, or names.
    const bool byName = id > 0xFFFF;
    // The name is compared only when byName is true, because a small number is not an address that
    // strcasecmp could read. A null provider counts as number 0 and ends at ERROR_FILE_NOT_FOUND.
    if ((!byName && id == 2) || (byName && strcasecmp(lpszStoreProvider, "Memory") == 0)) {
        return new StoreObject;
    }
    if ((!byName && id == 10) || (byName && strcasecmp(lpszStoreProvider, "System") == 0)) {
        return OpenSystemStore(dwFlags, pvPara);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

// Returns the same handle and raises the open count, so as many CertCloseStore calls are needed as
// there were opens and duplicates.
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
    if (StoreObject* store = StoreOf(hCertStore)) store->opens.fetch_add(1);
    return hCertStore;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/) {
    StoreObject* store = StoreOf(hCertStore);
    if (store == nullptr) return TRUE;
    // Earlier closes only lower the count; the elements are let go with the last one.
    if (store->opens.fetch_sub(1) != 1) return TRUE;
    std::vector<CertObject*> elements;
    {
        std::lock_guard<std::mutex> lock(store->mutex);
        // The list is emptied under the lock, but the elements are released outside it, since
        // releasing a link can go on to release its target and that target's store.
        elements.swap(store->elements);
    }
    for (CertObject* e : elements) Release(e);
    // Gives up the reference held for the handles. If a caller still has a context from this
    // store, the store object lives on until that context is freed.
    StoreRelease(store);
    return TRUE;
}

// Takes over the caller's reference on pPrevCertContext in every case, errors included. A loop
// that passes each result back in therefore has nothing to free, except the current context if it
// leaves early.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/,
                                          DWORD /*dwFindFlags*/, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    CertObject* previous = ObjectOf(pPrevCertContext);
    StoreObject* store = StoreOf(hCertStore);
    PCCERT_CONTEXT found = nullptr;
    if (store == nullptr || (previous && previous->store != store)) {
        SetLastError(Code(E_INVALIDARG));
    } else if (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_SHA1_HASH &&
               dwFindType != CERT_FIND_SUBJECT_CERT) {
        SetLastError(Code(E_INVALIDARG));
    } else if (dwFindType != CERT_FIND_ANY && pvFindPara == nullptr) {
        SetLastError(Code(E_INVALIDARG));
    } else {
        found = FindInStore(store, dwFindType, pvFindPara, previous);
    }
    // Done after the search, which needs the previous element to find its place. The last error is
    // kept across the release because it tells the caller why the result is null.
    if (previous) {
        const DWORD error = GetLastError();
        Release(previous);
        SetLastError(error);
    }
    return found;
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                  PCERT_INFO pCertId) {
    if (pCertId == nullptr) {
        SetLastError(Code(E_INVALIDARG));
        return nullptr;
    }
    // Starts from the beginning and returns the first match, with a reference the caller has to
    // free.
    return CertFindCertificateInStore(hCertStore, dwCertEncodingType, 0, CERT_FIND_SUBJECT_CERT,
                                      pCertId, nullptr);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext) *ppCertContext = nullptr;
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) return Fail(Code(E_INVALIDARG));
    std::shared_ptr<const CertData> data = DecodeCertificate(pbCertEncoded, cbCertEncoded);
    if (!data) return FALSE;
    return AddToStore(hCertStore, std::move(data), nullptr, nullptr, dwAddDisposition,
                      ppCertContext);
}

// The new element shares the decoded certificate but is otherwise independent: it gets the
// key-provider information as it is now, and later changes on either side do not reach the other.
// A link is added as an ordinary element with its target's information.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext) *ppStoreContext = nullptr;
    CertObject* object = ObjectOf(pCertContext);
    if (object == nullptr) return Fail(Code(E_INVALIDARG));
    return AddToStore(hCertStore, object->data, nullptr, KeyProvOf(object), dwAddDisposition,
                      ppStoreContext);
}

// A link shows the properties of its target at any time, instead of a copy. Stores on disk are
// refused, as their files hold certificates and properties but have no form for a reference to
// another element.
BOOL CertAddCertificateLinkToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                   DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext) *ppStoreContext = nullptr;
    CertObject* object = ObjectOf(pCertContext);
    StoreObject* store = StoreOf(hCertStore);
    if (object == nullptr || store == nullptr || store->persistent) {
        return Fail(Code(E_INVALIDARG));
    }
    // Linking to a link goes to the original target. This keeps PropertyOwner and Release to a
    // single step.
    CertObject* target = PropertyOwner(object);
    return AddToStore(hCertStore, target->data, target, nullptr, dwAddDisposition, ppStoreContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    CertObject* object = ObjectOf(pCertContext);
    if (object == nullptr) return Fail(Code(E_INVALIDARG));
    StoreObject* store = object->store;
    DWORD error = ERROR_SUCCESS;
    if (store) {
        std::lock_guard<std::mutex> lock(store->mutex);
        if (store->readOnly) {
            error = Code(E_ACCESSDENIED);
        } else if (!object->removed) {
            const std::string base = FileBase(*store, *object->data);
            if (store->persistent && !object->target &&
                (!RemoveFile(base + ".cer") || !RemoveFile(base + ".prop"))) {
                error = GetLastError();
            } else {
                // As with a replacement, the element stays in the list with the store's reference
                // until the store is closed, and other holders can go on using it. If a file could
                // not be removed, the element stays visible.
                object->removed = true;
            }
        }
    }
    // Has to come after the lock's scope: this may be the last reference to an element of a closed
    // store, and the store would then be deleted together with its mutex.
    Release(object);  // freed in every case, as on Windows
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}
