// The algorithm parameters of an enveloped message, read here before OpenSSL gets them.
// The GOST engine trusts their structure: malformed content-encryption parameters make it
// dereference a null pointer, and key-transport fields of the wrong size stop the process
// on an assertion. So every field the engine reads is checked for tag, length and value.

#include "crypt_msg.h"

#include <initializer_list>
#include <string>

namespace tesmar::win32::detail {
namespace {

// The elements of a constructed contents, one after the other; each read gives the error
// that fits what is found instead.
class Fields {
public:
    Fields(const BYTE* begin, std::size_t size) : p_(begin), end_(begin + size) {}
    explicit Fields(const der::Element& e) : Fields(e.content, e.contentSize) {}
    explicit Fields(const Bytes& bytes) : Fields(bytes.data(), bytes.size()) {}

    bool At(BYTE tag) const { return p_ != end_ && *p_ == tag; }

    HRESULT Take(BYTE tag, der::Element& element) {
        if (p_ == end_) return CRYPT_E_ASN1_EOD;
        if (*p_ != tag) return CRYPT_E_ASN1_BADTAG;
        return TakeAny(element);
    }

    HRESULT TakeAny(der::Element& element) {
        if (p_ == end_) return CRYPT_E_ASN1_EOD;
        switch (der::ReadElement(p_, static_cast<std::size_t>(end_ - p_), element)) {
            case der::Read::ok:
                p_ = element.end();
                return S_OK;
            case der::Read::more:
                return CRYPT_E_ASN1_EOD;
            case der::Read::bad:
                break;
        }
        return CRYPT_E_ASN1_CORRUPT;
    }

    // A primitive OCTET STRING of exactly this many octets.
    HRESULT TakeOctets(std::size_t size) {
        der::Element e;
        if (const HRESULT hr = Take(0x04, e)) return hr;
        return e.contentSize == size ? S_OK : CRYPT_E_ASN1_CONSTRAINT;
    }

    HRESULT TakeOid(std::string& text) {
        der::Element e;
        if (const HRESULT hr = Take(0x06, e)) return hr;
        text = der::OidText(e);
        return text.empty() ? CRYPT_E_ASN1_CORRUPT : S_OK;
    }

    HRESULT End() const { return p_ == end_ ? S_OK : CRYPT_E_ASN1_CORRUPT; }

private:
    const BYTE* p_;
    const BYTE* end_;
};

bool OneOf(const std::string& oid, std::initializer_list<const char*> list) {
    for (const char* entry : list) {
        if (oid == entry) return true;
    }
    return false;
}

// The GOST 28147-89 parameter sets that the engine has S-boxes for.
bool KnownGost28147ParamSet(const std::string& oid) {
    return OneOf(oid, {"1.2.643.2.2.31.0", "1.2.643.2.2.31.1", "1.2.643.2.2.31.2",
                       "1.2.643.2.2.31.3", "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1"});
}

// Gost28147-89-Parameters ::= SEQUENCE { iv OCTET STRING (SIZE (8)),
//                                        encryptionParamSet OBJECT IDENTIFIER }
HRESULT CheckGost28147(Fields& parameters) {
    der::Element sequence;
    if (const HRESULT hr = parameters.Take(0x30, sequence)) return hr;
    Fields fields(sequence);
    if (const HRESULT hr = fields.TakeOctets(8)) return hr;
    std::string paramSet;
    if (const HRESULT hr = fields.TakeOid(paramSet)) return hr;
    if (const HRESULT hr = fields.End()) return hr;
    return KnownGost28147ParamSet(paramSet) ? S_OK : CRYPT_E_UNKNOWN_ALGO;
}

// GostR3412-15-Encryption-Parameters ::= SEQUENCE { ukm OCTET STRING }
HRESULT CheckGost3412(Fields& parameters, std::size_t ukmSize) {
    der::Element sequence;
    if (const HRESULT hr = parameters.Take(0x30, sequence)) return hr;
    Fields fields(sequence);
    if (const HRESULT hr = fields.TakeOctets(ukmSize)) return hr;
    return fields.End();
}

// SubjectPublicKeyInfo, as far as its structure goes: the engine reads the key itself.
HRESULT CheckPublicKeyInfo(const der::Element& info) {
    Fields fields(info);
    der::Element algorithm, key;
    if (const HRESULT hr = fields.Take(0x30, algorithm)) return hr;
    Fields id(algorithm);
    std::string oid;
    if (const HRESULT hr = id.TakeOid(oid)) return hr;
    if (const HRESULT hr = fields.Take(0x03, key)) return hr;
    if (key.contentSize == 0 || key.content[0] > 7) return CRYPT_E_ASN1_CORRUPT;
    return fields.End();
}

// GostR3410-KeyTransport ::= SEQUENCE {
//     sessionEncryptedKey SEQUENCE { encryptedKey OCTET STRING (SIZE (32)),
//                                    macKey OCTET STRING (SIZE (4)) },
//     transportParameters [0] IMPLICIT SEQUENCE {
//         encryptionParamSet OBJECT IDENTIFIER,
//         ephemeralPublicKey [0] IMPLICIT SubjectPublicKeyInfo OPTIONAL,
//         ukm OCTET STRING (SIZE (8)) } }
// as the engine reads it: it takes no mask key and needs the transport parameters.
HRESULT CheckGostKeyTransport(const Bytes& encryptedKey) {
    Fields whole(encryptedKey);
    der::Element transport;
    if (const HRESULT hr = whole.Take(0x30, transport)) return hr;
    if (const HRESULT hr = whole.End()) return hr;
    Fields fields(transport);

    der::Element session;
    if (const HRESULT hr = fields.Take(0x30, session)) return hr;
    Fields key(session);
    if (const HRESULT hr = key.TakeOctets(32)) return hr;
    if (const HRESULT hr = key.TakeOctets(4)) return hr;
    if (const HRESULT hr = key.End()) return hr;

    der::Element parameters;
    if (const HRESULT hr = fields.Take(0xA0, parameters)) return hr;
    if (const HRESULT hr = fields.End()) return hr;
    Fields transportFields(parameters);
    std::string paramSet;
    if (const HRESULT hr = transportFields.TakeOid(paramSet)) return hr;
    if (!KnownGost28147ParamSet(paramSet)) return CRYPT_E_UNKNOWN_ALGO;
    if (transportFields.At(0xA0)) {
        der::Element ephemeral;
        if (const HRESULT hr = transportFields.Take(0xA0, ephemeral)) return hr;
        if (const HRESULT hr = CheckPublicKeyInfo(ephemeral)) return hr;
    }
    if (const HRESULT hr = transportFields.TakeOctets(8)) return hr;
    return transportFields.End();
}

}  // namespace

HRESULT CheckContentEncryptionParameters(const std::string& oid, const Bytes& parameters) {
    Fields fields(parameters);
    HRESULT hr = S_OK;
    if (OneOf(oid,
              {"2.16.840.1.101.3.4.1.2", "2.16.840.1.101.3.4.1.22", "2.16.840.1.101.3.4.1.42"})) {
        hr = fields.TakeOctets(16);  // the IV of AES in CBC mode
    } else if (oid == "1.2.643.2.2.21") {
        hr = CheckGost28147(fields);
    } else if (OneOf(oid, {"1.2.643.7.1.1.5.1.1", "1.2.643.7.1.1.5.1.2"})) {
        hr = CheckGost3412(fields, 12);  // Magma: half a block of IV and 8 octets of seed
    } else if (OneOf(oid, {"1.2.643.7.1.1.5.2.1", "1.2.643.7.1.1.5.2.2"})) {
        hr = CheckGost3412(fields, 16);  // Kuznyechik
    } else {
        return S_OK;  // OpenSSL's own ciphers read their parameters with care
    }
    return hr != S_OK ? hr : fields.End();
}

HRESULT CheckKeyTransportRecipient(const der::Element& recipient) {
    // KeyTransRecipientInfo ::= SEQUENCE { version, rid, keyEncryptionAlgorithm,
    //                                      encryptedKey OCTET STRING }
    if (recipient.header.tag != 0x30) return CRYPT_E_ASN1_BADTAG;
    Fields fields(recipient);
    der::Element version, id, algorithm, encryptedKey;
    if (const HRESULT hr = fields.Take(0x02, version)) return hr;
    if (const HRESULT hr = fields.TakeAny(id)) return hr;
    if (const HRESULT hr = fields.Take(0x30, algorithm)) return hr;
    if (const HRESULT hr = fields.TakeAny(encryptedKey)) return hr;
    if ((encryptedKey.header.tag & 0xDF) != 0x04) return CRYPT_E_ASN1_BADTAG;
    std::string oid;
    Bytes parameters, key;
    if (!der::DecodeAlgorithm(algorithm, oid, parameters) ||
        !der::CollectOctets(encryptedKey, key)) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    // Named by a GOST R 34.10 key, the key transport is a GostR3410-KeyTransport. The
    // engine does not read the algorithm's parameters: its key has them.
    if (OneOf(oid,
              {"1.2.643.2.2.19", "1.2.643.2.2.98", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2"})) {
        return CheckGostKeyTransport(key);
    }
    return S_OK;
}

}  // namespace tesmar::win32::detail
