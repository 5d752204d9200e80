// Signed messages. They are put together here from their pieces, so that the content
// streams through with indefinite lengths, a detached message never holds its content,
// and signers and certificates keep the order they were given in. Decoding takes a
// message back into the same pieces, so that signers can be taken out and put back.

#include "crypt_msg.h"

#include <algorithm>

namespace tesmar::win32::detail {
namespace {

// Encoded once, on the first call, and kept for the life of the process, so the reference handed
// out stays valid.
const Bytes& SignedDataOid() {
    static const Bytes oid = der::Oid(szOID_RSA_signedData);
    return oid;
}

// The encoder names its content with this type, both in the message and in a content-type
// attribute it adds itself. The decoder takes other types too.
const Bytes& DataOid() {
    static const Bytes oid = der::Oid(szOID_RSA_data);
    return oid;
}

// A non-negative DER INTEGER in the fewest octets. Leading zero octets are skipped, except the
// last, so 0 becomes 02 01 00. A first octet with its top bit set would read as negative and gets
// a zero before it: 128 becomes 02 02 00 80.
Bytes Integer(DWORD value) {
    Bytes content;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<BYTE>(value >> shift);
        if (content.empty() && b == 0 && shift != 0) continue;
        if (content.empty() && (b & 0x80)) content.push_back(0);
        content.push_back(b);
    }
    return der::Tlv(0x02, content);
}

// Takes one to four content octets with the top bit of the first one clear, so the largest value
// is 0x7FFFFFFF. The contents 01 00 give 256; negative or longer integers are refused and leave
// value untouched.
bool SmallInteger(const der::Element& integer, DWORD& value) {
    if (integer.header.tag != 0x02 || integer.contentSize == 0 || integer.contentSize > 4 ||
        (integer.content[0] & 0x80)) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < integer.contentSize; ++i) value = (value << 8) | integer.content[i];
    return true;
}

// Copies the element with its header, so the result outlives the buffer that the element points
// into.
Bytes Raw(const der::Element& e) { return Bytes(e.begin, e.end()); }

// The elements of a constructed element, each as encoded.
bool Children(const der::Element& parent, std::vector<Bytes>& out) {
    // Appends to out without clearing it, and on failure the children read so far stay there. A
    // caller that fails here must not try again with the same vector.
    der::Reader reader(parent);
    der::Element child;
    while (!reader.AtEnd()) {
        if (!reader.Next(child)) return false;
        out.push_back(Raw(child));
    }
    return true;
}

// An Attribute with a single value. The value must be encoded already, as it becomes the contents
// of the SET just as it is.
Bytes Attribute(const char* oid, const Bytes& value) {
    return der::Constructed(0x30, {der::Oid(oid), der::Tlv(0x31, value)});
}

// Lets the context be freed on the early returns as well.
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// ---- Encoding -----------------------------------------------------------------------

class SignedEncoder : public Message {
public:
    // Leaves the encoder without signers. Init has to succeed before the first Update, because a
    // digest set up later would miss content.
    SignedEncoder(bool detached, const CMSG_STREAM_INFO* stream)
        : detached_(detached), sink_(stream) {}

    bool Init(const CMSG_SIGNED_ENCODE_INFO& info) {
        EnsureOpenSsl();
        // No signers at all is allowed: the message then has an empty set of signer infos and may
        // still carry certificates and CRLs.
        if (info.cSigners != 0 && info.rgSigners == nullptr) return Fail(Code(E_INVALIDARG));
        for (DWORD i = 0; i < info.cSigners; ++i) {
            if (!AddSigner(info.rgSigners[i])) return false;
        }
        return Blobs(info.cCertEncoded, info.rgCertEncoded, certificates_) &&
               Blobs(info.cCrlEncoded, info.rgCrlEncoded, crls_);
    }

    // Content goes into the running digests first, then to the sink or into content_. The final
    // call finishes the digests, signs, and writes what follows the content. Data may come with
    // the final call, and an empty final call is fine.
    BOOL Update(const BYTE* data, DWORD size, BOOL final) override {
        if (finished_) return Fail(Code(CRYPT_E_MSG_ERROR));
        // Detached content is hashed as well: the signatures cover it although the message does
        // not hold it.
        for (Digest& digest : digests_) {
            if (size != 0 && EVP_DigestUpdate(digest.context.get(), data, size) != 1) {
                ClearOpenSslErrors();
                return Fail(Code(NTE_FAIL));
            }
        }
        if (sink_.Streaming()) {
            // The prefix goes out with the first call even if that call brings no data, so an
            // empty message still begins correctly.
            if (!started_) {
                started_ = true;
                const Bytes prefix = Prefix();
                if (!sink_.Write(prefix.data(), prefix.size(), false)) return FALSE;
            }
            // The prefix left a constructed OCTET STRING open, and a non-empty piece becomes one
            // primitive OCTET STRING inside it. Five octets go out as 04 05 and then the five, so
            // the total length need not be known beforehand.
            if (!detached_ && size != 0) {
                Bytes header;
                der::AppendHeader(header, 0x04, size);
                if (!sink_.Write(header.data(), header.size(), data, size, false)) return FALSE;
            }
        } else if (!detached_) {
            der::Append(content_, data, size);
        }
        if (!final) return TRUE;
        finished_ = true;
        std::vector<Bytes> signerInfos;
        if (!SignerInfos(signerInfos)) return FALSE;
        if (!sink_.Streaming()) {
            encoded_ = Whole(signerInfos);
            // The content is now part of encoded_, so this copy is released.
            content_ = Bytes();
            return TRUE;
        }
        // Two zero octets end one indefinite length. The attached content must be closed before
        // the certificates, which are its siblings within the signed data. The number of zeros
        // here and at the end has to match what Prefix opened: three levels outside, and three
        // more around attached content.
        Bytes suffix;
        if (!detached_) suffix.assign(6, 0);  // the octet strings, [0] and the content info
        if (!certificates_.empty()) der::Append(suffix, der::Constructed(0xA0, certificates_));
        if (!crls_.empty()) der::Append(suffix, der::Constructed(0xA1, crls_));
        der::Append(suffix, der::Constructed(0x31, signerInfos));
        suffix.insert(suffix.end(), 6, 0);  // signed data, [0], content info
        return sink_.Write(suffix.data(), suffix.size(), true) ? TRUE : FALSE;
    }

    // The type can be asked for at any time, the encoded message only after the final Update and
    // without a stream.
    BOOL GetParam(DWORD type, DWORD /*index*/, void* data, DWORD* size) override {
        switch (type) {
            case CMSG_TYPE_PARAM:
                return DeliverDword(CMSG_SIGNED, data, size);
            case CMSG_CONTENT_PARAM:
                if (sink_.Streaming()) return Fail(Code(E_INVALIDARG));  // it went out already
                if (!finished_) return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
                return DeliverBytes(encoded_.data(), encoded_.size(), data, size);
            default:
                return Fail(Code(E_INVALIDARG));
        }
    }

    BOOL Control(DWORD, DWORD, const void*) override { return Fail(Code(CRYPT_E_CONTROL_TYPE)); }

private:
    // One running hash of the content, shared by the signers whose digest algorithm has the same
    // encoding. The value is empty until SignerInfos finishes the hash.
    struct Digest {
        Bytes algorithm;  // the AlgorithmIdentifier
        const EVP_MD* md = nullptr;
        MdContextPtr context;
        Bytes value;
    };

    // What is needed to sign at the final Update, copied from the caller's structure, which is not
    // looked at again after Init.
    struct Signer {
        // The handle is stored as given, with no reference added, and is used again for signing.
        // The caller must keep it open until the final Update has returned.
        HCRYPTPROV provider = 0;
        DWORD keySpec = 0;
        ALG_ID algId = 0;
        // An index into digests_ and not a pointer, as adding another digest may move the
        // elements.
        std::size_t digest = 0;
        Bytes id, signatureAlgorithm;
        bool withAttributes = false;
        std::vector<Bytes> attributes, unauthenticated;
        // The OIDs of the attributes the caller gave, by which SignerInfos sees whether it has to
        // add the content type or the message digest.
        std::vector<std::string> attributeOids;
    };

    // Checks and encodes all it can at once, so that a wrong algorithm or a missing key shows when
    // the message is opened and not after the content has passed through.
    bool AddSigner(const CMSG_SIGNER_ENCODE_INFO& in) {
        if (in.cbSize < sizeof in || in.pCertInfo == nullptr ||
            (in.cAuthAttr != 0 && in.rgAuthAttr == nullptr) ||
            (in.cUnauthAttr != 0 && in.rgUnauthAttr == nullptr)) {
            return Fail(Code(E_INVALIDARG));
        }
        Signer signer;
        signer.provider = in.hCryptProv;
        signer.keySpec = in.dwKeySpec;
        signer.algId = HashAlgorithmOfOid(in.HashAlgorithm.pszObjId);
        if (signer.algId == 0) return false;
        const EVP_MD* md = DigestOf(signer.algId);
        if (md == nullptr) return Fail(Code(NTE_BAD_ALGID));
        // The provider must hash with this algorithm and hold the key, as it will sign.
        HCRYPTHASH probe = 0;
        // The hash object is a trial and is destroyed at once; the content itself is hashed by
        // OpenSSL.
        if (!CryptCreateHash(signer.provider, signer.algId, 0, 0, &probe)) return false;
        CryptDestroyHash(probe);
        if (!ProviderKey(signer.provider, signer.keySpec)) return false;

        Bytes algorithm;
        if (!der::EncodeAlgorithm(in.HashAlgorithm, algorithm)) return Fail(Code(E_INVALIDARG));
        // The comparison is on the encoded identifier, parameters included. Two signers with equal
        // encodings share one hash, while identifiers that encode differently get one apiece, even
        // for the same hash function.
        auto found = std::find_if(digests_.begin(), digests_.end(),
                                  [&](const Digest& d) { return d.algorithm == algorithm; });
        if (found == digests_.end()) {
            Digest digest;
            digest.algorithm = algorithm;
            digest.md = md;
            digest.context.reset(EVP_MD_CTX_new());
            if (!digest.context || EVP_DigestInit_ex(digest.context.get(), md, nullptr) != 1) {
                ClearOpenSslErrors();
                return Fail(Code(NTE_FAIL));
            }
            digests_.push_back(std::move(digest));
            // The push_back may have moved the vector and made the old iterator invalid, so it is
            // taken anew.
            found = digests_.end() - 1;
        }
        signer.digest = static_cast<std::size_t>(found - digests_.begin());

        // Only the OID of the signer's public key is copied, without the key's parameters. The
        // signature algorithm in the message is thus the key's algorithm, not a combined hash and
        // signature one.
        CRYPT_ALGORITHM_IDENTIFIER keyAlgorithm{};
        keyAlgorithm.pszObjId = in.pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
        if (!EncodeIssuerSerial(*in.pCertInfo, signer.id) ||
            !der::EncodeAlgorithm(keyAlgorithm, signer.signatureAlgorithm)) {
            return Fail(Code(E_INVALIDARG));
        }
        // One authenticated attribute from the caller is enough to make the signature cover
        // attributes; with none, it covers the content's digest directly.
        signer.withAttributes = in.cAuthAttr != 0;
        for (DWORD i = 0; i < in.cAuthAttr; ++i) {
            Bytes attribute;
            if (!EncodeAttribute(in.rgAuthAttr[i], attribute)) return false;
            signer.attributes.push_back(std::move(attribute));
            signer.attributeOids.emplace_back(in.rgAuthAttr[i].pszObjId);
        }
        for (DWORD i = 0; i < in.cUnauthAttr; ++i) {
            Bytes attribute;
            if (!EncodeAttribute(in.rgUnauthAttr[i], attribute)) return false;
            signer.unauthenticated.push_back(std::move(attribute));
        }
        // Added once everything has succeeded, so signers_ never holds a half-filled entry.
        signers_.push_back(std::move(signer));
        return true;
    }

    // Copies certificates or CRLs in the order given. A blob must be exactly one element: 30 03 02
    // 01 05 passes with a size of 5, but with a sixth octet behind it is refused, since that octet
    // would corrupt the set it is put into.
    static bool Blobs(DWORD count, const CRYPT_DATA_BLOB* blobs, std::vector<Bytes>& out) {
        if (count != 0 && blobs == nullptr) return Fail(Code(E_INVALIDARG));
        for (DWORD i = 0; i < count; ++i) {
            der::Element element;
            if (blobs[i].pbData == nullptr ||
                der::ReadElement(blobs[i].pbData, blobs[i].cbData, element) != der::Read::ok ||
                element.size != blobs[i].cbData) {
                return Fail(Code(CRYPT_E_ASN1_BADTAG));
            }
            out.emplace_back(blobs[i].pbData, blobs[i].pbData + blobs[i].cbData);
        }
        return true;
    }

    // One entry for each distinct algorithm, in the order in which the signers first brought them.
    Bytes DigestAlgorithms() const {
        std::vector<Bytes> algorithms;
        for (const Digest& digest : digests_) algorithms.push_back(digest.algorithm);
        return der::Constructed(0x31, algorithms);
    }

    // Everything up to the first content octet. A length octet of 0x80 means an indefinite length,
    // which the suffix in Update must end. Detached, the inner content info is complete with its
    // type alone, so nothing of it stays open.
    Bytes Prefix() const {
        Bytes out{0x30, 0x80};
        der::Append(out, SignedDataOid());
        der::Append(out, Bytes{0xA0, 0x80, 0x30, 0x80});
        der::Append(out, Integer(1));
        der::Append(out, DigestAlgorithms());
        if (detached_) {
            der::Append(out, der::Constructed(0x30, {DataOid()}));
        } else {
            der::Append(out, Bytes{0x30, 0x80});
            der::Append(out, DataOid());
            der::Append(out, Bytes{0xA0, 0x80, 0x24, 0x80});
        }
        return out;
    }

    // The same message as the streamed one, but with definite lengths and the content in a single
    // OCTET STRING. Empty attached content still appears, as A0 02 04 00, whereas a detached
    // message leaves the [0] out.
    Bytes Whole(const std::vector<Bytes>& signerInfos) const {
        Bytes encapsulated =
            detached_
                ? der::Constructed(0x30, {DataOid()})
                : der::Constructed(0x30, {DataOid(), der::Tlv(0xA0, der::Tlv(0x04, content_))});
        std::vector<Bytes> parts{Integer(1), DigestAlgorithms(), std::move(encapsulated)};
        if (!certificates_.empty()) parts.push_back(der::Constructed(0xA0, certificates_));
        if (!crls_.empty()) parts.push_back(der::Constructed(0xA1, crls_));
        parts.push_back(der::Constructed(0x31, signerInfos));
        return der::Constructed(0x30,
                                {SignedDataOid(), der::Tlv(0xA0, der::Constructed(0x30, parts))});
    }

    // Finishes all content digests first, then builds one SignerInfo per signer in the order they
    // were added. Signing happens here, so errors from the provider come out of the final Update.
    bool SignerInfos(std::vector<Bytes>& out) {
        for (Digest& digest : digests_) {
            // The hash is finished on a copy, which leaves the running context as it was.
            MdContextPtr copy(EVP_MD_CTX_new());
            unsigned int length = 0;
            digest.value.resize(EVP_MAX_MD_SIZE);
            if (!copy || EVP_MD_CTX_copy_ex(copy.get(), digest.context.get()) != 1 ||
                EVP_DigestFinal_ex(copy.get(), digest.value.data(), &length) != 1) {
                ClearOpenSslErrors();
                return Fail(Code(NTE_FAIL));
            }
            // The buffer had room for the largest digest; a SHA-256 value, for example, is cut
            // back to 32 octets.
            digest.value.resize(length);
        }
        for (const Signer& signer : signers_) {
            const Digest& digest = digests_[signer.digest];
            Bytes toSign = digest.value;
            Bytes signedAttributes;
            if (signer.withAttributes) {
                std::vector<Bytes> attributes = signer.attributes;
                const auto has = [&](const char* oid) {
                    return std::find(signer.attributeOids.begin(), signer.attributeOids.end(),
                                     oid) != signer.attributeOids.end();
                };
                // CMS wants the content type and the message digest among signed attributes
                // whenever there are any. They are added only if missing, and the caller's own are
                // kept as given.
                if (!has(szOID_RSA_contentType)) {
                    attributes.push_back(Attribute(szOID_RSA_contentType, DataOid()));
                }
                if (!has(szOID_RSA_messageDigest)) {
                    attributes.push_back(
                        Attribute(szOID_RSA_messageDigest, der::Tlv(0x04, digest.value)));
                }
                // The signature covers the DER of the SET OF; the message carries it as [0].
                signedAttributes = der::SetOf(0x31, std::move(attributes));
                unsigned int length = 0;
                // From here toSign holds the hash of the attributes. The content's digest is still
                // covered, through the message-digest attribute.
                toSign.resize(EVP_MAX_MD_SIZE);
                if (EVP_Digest(signedAttributes.data(), signedAttributes.size(), toSign.data(),
                               &length, digest.md, nullptr) != 1) {
                    ClearOpenSslErrors();
                    return Fail(Code(NTE_FAIL));
                }
                toSign.resize(length);
                // The implicit [0] replaces just the tag octet, 0x31 by 0xA0; length and contents
                // stay the same. It must come after the hash, which is defined over the SET tag.
                signedAttributes[0] = 0xA0;
            }
            Bytes signature;
            if (!Sign(signer, toSign, signature)) return false;
            std::vector<Bytes> parts{Integer(1), signer.id, digest.algorithm};
            // The order of the parts is fixed by the SignerInfo syntax: signed attributes before
            // the signature algorithm, unsigned ones after the signature.
            if (!signedAttributes.empty()) parts.push_back(std::move(signedAttributes));
            parts.push_back(signer.signatureAlgorithm);
            parts.push_back(der::Tlv(0x04, signature));
            if (!signer.unauthenticated.empty()) {
                parts.push_back(der::SetOf(0xA1, signer.unauthenticated));
            }
            out.push_back(der::Constructed(0x30, parts));
        }
        return true;
    }

    // Through the signer's provider, as CryptoAPI signs; its byte order turned back.
    static bool Sign(const Signer& signer, const Bytes& hashValue, Bytes& signature) {
        // This hash object gets no data. It takes over the value computed by OpenSSL, whose length
        // fits because the digest was chosen from the same algId.
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(signer.provider, signer.algId, 0, 0, &hash)) return false;
        DWORD size = 0;
        bool ok = CryptSetHashParam(hash, HP_HASHVAL, hashValue.data(), 0) &&
                  CryptSignHashW(hash, signer.keySpec, nullptr, 0, nullptr, &size);
        if (ok) {
            signature.resize(size);
            ok = CryptSignHashW(hash, signer.keySpec, nullptr, 0, signature.data(), &size);
        }
        // Read before CryptDestroyHash, which could replace the error of the call that failed.
        const DWORD error = GetLastError();
        CryptDestroyHash(hash);
        if (!ok) return Fail(error);
        signature.resize(size);
        std::reverse(signature.begin(), signature.end());
        return true;
    }

    bool detached_;
    Sink sink_;
    bool started_ = false;
    bool finished_ = false;
    // Signers refer to these by position, so entries may be appended but not removed or reordered.
    std::vector<Digest> digests_;
    std::vector<Signer> signers_;
    std::vector<Bytes> certificates_, crls_;
    Bytes content_;  // attached, without a stream
    // The finished message when there is no stream, filled by the final Update.
    Bytes encoded_;
};

// ---- Decoding -----------------------------------------------------------------------

struct DecodedAttribute {
    std::string oid;
    std::vector<Bytes> values;
};

// The caller has already matched the tag, so one function serves the signed [0] and the unsigned
// [1]. An attribute must be exactly an OID and a SET; the SET may be empty, but anything after it
// is refused.
bool DecodeAttributes(const der::Element& set, std::vector<DecodedAttribute>& out) {
    der::Reader reader(set);
    der::Element attribute, oid, values;
    while (!reader.AtEnd()) {
        if (!reader.Next(0x30, attribute)) return false;
        der::Reader fields(attribute);
        if (!fields.Next(0x06, oid) || !fields.Next(0x31, values) || !fields.AtEnd()) return false;
        DecodedAttribute decoded;
        decoded.oid = der::OidText(oid);
        if (decoded.oid.empty() || !Children(values, decoded.values)) return false;
        out.push_back(std::move(decoded));
    }
    return true;
}

// Fills the CRYPT_ATTRIBUTES at offset slot, with its arrays and texts placed elsewhere in the
// same layout. The second attribute, for example, lies at array plus one sizeof(CRYPT_ATTRIBUTE).
// With an empty list the count is 0 and no pointer is written.
void PutAttributes(Layout& layout, std::size_t slot, const std::vector<DecodedAttribute>& list) {
    layout.Put(slot + offsetof(CRYPT_ATTRIBUTES, cAttr), static_cast<DWORD>(list.size()));
    if (list.empty()) return;
    const std::size_t array = layout.Reserve(list.size() * sizeof(CRYPT_ATTRIBUTE));
    layout.Point(slot + offsetof(CRYPT_ATTRIBUTES, rgAttr), array);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::size_t at = array + i * sizeof(CRYPT_ATTRIBUTE);
        layout.Point(at + offsetof(CRYPT_ATTRIBUTE, pszObjId), layout.AddText(list[i].oid));
        layout.Put(at + offsetof(CRYPT_ATTRIBUTE, cValue),
                   static_cast<DWORD>(list[i].values.size()));
        if (list[i].values.empty()) continue;
        const std::size_t values = layout.Reserve(list[i].values.size() * sizeof(CRYPT_ATTR_BLOB));
        layout.Point(at + offsetof(CRYPT_ATTRIBUTE, rgValue), values);
        for (std::size_t j = 0; j < list[i].values.size(); ++j) {
            layout.PutBlob(values + j * sizeof(CRYPT_ATTR_BLOB), list[i].values[j]);
        }
    }
}

// CMSG_CMS_SIGNER_INFO of one SignerInfo.
bool SignerInfoLayout(const Bytes& encoded, Layout& layout) {
    // The fields are read in the order of the syntax and most are laid out after the last has been
    // accepted. The signer identifier is written earlier, so on failure the layout is partly
    // filled and must be dropped, as GetParam does.
    der::Element info, version, id, digest, attributes, signatureAlgorithm, signature, unsigned_;
    if (der::ReadElement(encoded.data(), encoded.size(), info) != der::Read::ok) return false;
    der::Reader fields(info);
    DWORD versionValue = 0;
    if (!fields.Next(0x02, version) || !SmallInteger(version, versionValue) || !fields.Next(id)) {
        return false;
    }
    const std::size_t signerId = offsetof(CMSG_CMS_SIGNER_INFO, SignerId);
    // The tag tells the two forms apart: a SEQUENCE is issuer and serial number, 0x80 a subject
    // key identifier.
    if (id.header.tag == 0x30) {
        der::Reader parts(id);
        der::Element issuer, serial;
        if (!parts.Next(0x30, issuer) || !parts.Next(0x02, serial) || !parts.AtEnd()) return false;
        const std::size_t at = signerId + offsetof(CERT_ID, IssuerSerialNumber);
        layout.Put(signerId + offsetof(CERT_ID, dwIdChoice), DWORD{CERT_ID_ISSUER_SERIAL_NUMBER});
        layout.PutBlob(at + offsetof(CERT_ISSUER_SERIAL_NUMBER, Issuer), Raw(issuer));
        // CryptoAPI keeps integers with the lowest octet first, so a serial number encoded as 01
        // 02 becomes 02 01.
        layout.PutBlob(at + offsetof(CERT_ISSUER_SERIAL_NUMBER, SerialNumber),
                       der::LittleEndianOfInteger(serial));
    } else if (id.header.tag == 0x80) {
        layout.Put(signerId + offsetof(CERT_ID, dwIdChoice), DWORD{CERT_ID_KEY_IDENTIFIER});
        layout.PutBlob(signerId + offsetof(CERT_ID, KeyId),
                       Bytes(id.content, id.content + id.contentSize));
    } else {
        return false;
    }
    std::string digestOid, signatureOid;
    Bytes digestParameters, signatureParameters, signatureValue;
    std::vector<DecodedAttribute> authenticated, unauthenticated;
    if (!fields.Next(0x30, digest) || !der::DecodeAlgorithm(digest, digestOid, digestParameters)) {
        return false;
    }
    // If the attributes are absent the list stays empty and the structure gets a count of 0.
    if (fields.Optional(0xA0, attributes) && !DecodeAttributes(attributes, authenticated)) {
        return false;
    }
    if (!fields.Next(0x30, signatureAlgorithm) ||
        !der::DecodeAlgorithm(signatureAlgorithm, signatureOid, signatureParameters) ||
        !fields.Next(signature) || (signature.header.tag & 0xDF) != 0x04 ||
        !der::CollectOctets(signature, signatureValue)) {
        return false;
    }
    if (fields.Optional(0xA1, unsigned_) && !DecodeAttributes(unsigned_, unauthenticated)) {
        return false;
    }
    if (!fields.AtEnd()) return false;
    layout.Put(offsetof(CMSG_CMS_SIGNER_INFO, dwVersion), versionValue);
    layout.PutAlgorithm(offsetof(CMSG_CMS_SIGNER_INFO, HashAlgorithm), digestOid, digestParameters);
    layout.PutAlgorithm(offsetof(CMSG_CMS_SIGNER_INFO, HashEncryptionAlgorithm), signatureOid,
                        signatureParameters);
    layout.PutBlob(offsetof(CMSG_CMS_SIGNER_INFO, EncryptedHash), signatureValue);
    PutAttributes(layout, offsetof(CMSG_CMS_SIGNER_INFO, AuthAttrs), authenticated);
    PutAttributes(layout, offsetof(CMSG_CMS_SIGNER_INFO, UnauthAttrs), unauthenticated);
    return true;
}

// The attributes in the order given: a signature made over them must stay valid.
BOOL EncodeAttributes(BYTE tag, const CRYPT_ATTRIBUTES& attributes, Bytes& out) {
    if (attributes.cAttr != 0 && attributes.rgAttr == nullptr) return Fail(Code(E_INVALIDARG));
    std::vector<Bytes> parts;
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
        Bytes attribute;
        if (!EncodeAttribute(attributes.rgAttr[i], attribute)) return FALSE;
        parts.push_back(std::move(attribute));
    }
    out = der::Constructed(tag, parts);
    return TRUE;
}

// The way back from SignerInfoLayout. The signature is taken over as given, not made anew. The
// digest algorithm is also returned by itself, because the message lists it a second time outside
// the signer info.
BOOL EncodeSignerInfo(const CMSG_CMS_SIGNER_INFO& in, Bytes& out, Bytes& digestAlgorithm) {
    Bytes id;
    if (in.SignerId.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        // A certificate with nothing but issuer and serial number filled in, to share the encoding
        // that AddSigner uses.
        CERT_INFO certificate{};
        certificate.Issuer = in.SignerId.IssuerSerialNumber.Issuer;
        certificate.SerialNumber = in.SignerId.IssuerSerialNumber.SerialNumber;
        if (!EncodeIssuerSerial(certificate, id)) return Fail(Code(CRYPT_E_ASN1_BADTAG));
    } else if (in.SignerId.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
        id = der::Tlv(0x80, in.SignerId.KeyId.pbData, in.SignerId.KeyId.cbData);
    } else {
        return Fail(Code(E_INVALIDARG));
    }
    Bytes signatureAlgorithm;
    if (!der::EncodeAlgorithm(in.HashAlgorithm, digestAlgorithm) ||
        !der::EncodeAlgorithm(in.HashEncryptionAlgorithm, signatureAlgorithm) ||
        (in.EncryptedHash.cbData != 0 && in.EncryptedHash.pbData == nullptr)) {
        return Fail(Code(E_INVALIDARG));
    }
    std::vector<Bytes> parts{Integer(in.dwVersion), id, digestAlgorithm};
    // With no attributes the whole [0] is left out instead of being written empty; the same goes
    // for the [1] below.
    if (in.AuthAttrs.cAttr != 0) {
        Bytes attributes;
        if (!EncodeAttributes(0xA0, in.AuthAttrs, attributes)) return FALSE;
        parts.push_back(std::move(attributes));
    }
    parts.push_back(signatureAlgorithm);
    parts.push_back(der::Tlv(0x04, in.EncryptedHash.pbData, in.EncryptedHash.cbData));
    if (in.UnauthAttrs.cAttr != 0) {
        Bytes attributes;
        if (!EncodeAttributes(0xA1, in.UnauthAttrs, attributes)) return FALSE;
        parts.push_back(std::move(attributes));
    }
    out = der::Constructed(0x30, parts);
    return TRUE;
}

// Gathers the message until the final Update, then splits it once into encoded pieces. GetParam
// reads these pieces, Control removes or adds signers among them, and Encode joins them again. No
// signature is verified here: Control answers such a request with CRYPT_E_CONTROL_TYPE.
class SignedDecoder : public Message {
public:
    explicit SignedDecoder(const CMSG_STREAM_INFO* stream) : sink_(stream) {}

    BOOL Update(const BYTE* data, DWORD size, BOOL final) override {
        if (finished_ || broken_) return Fail(Code(CRYPT_E_MSG_ERROR));
        der::Append(bytes_, data, size);
        if (!final) return TRUE;
        if (!Parse()) {
            // A failed Parse may have filled some of the vectors, and a second run would append to
            // them, so further updates are refused.
            broken_ = true;
            return FALSE;
        }
        finished_ = true;
        // The pieces are copies by now, so the gathered input can go.
        bytes_ = Bytes();
        // A stream gets the content in one final write after the whole message has been parsed,
        // not piece by piece. For a detached message that write is empty.
        if (sink_.Streaming() && !sink_.Write(content_.data(), content_.size(), true)) return FALSE;
        return TRUE;
    }

    BOOL GetParam(DWORD type, DWORD index, void* data, DWORD* size) override {
        if (type == CMSG_TYPE_PARAM) return DeliverDword(CMSG_SIGNED, data, size);
        // These belong to enveloped messages and are refused by type, whether or not the message
        // is complete.
        if (type == CMSG_ENVELOPE_ALGORITHM_PARAM || type == CMSG_RECIPIENT_COUNT_PARAM ||
            type == CMSG_RECIPIENT_INFO_PARAM) {
            return Fail(Code(CRYPT_E_INVALID_MSG_TYPE));
        }
        if (!finished_) return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
        switch (type) {
            case CMSG_CONTENT_PARAM:
                return DeliverBytes(content_.data(), content_.size(), data, size);
            case CMSG_CMS_SIGNER_INFO_PARAM: {
                if (index >= signerInfos_.size()) return Fail(Code(CRYPT_E_INVALID_INDEX));
                Layout layout(sizeof(CMSG_CMS_SIGNER_INFO));
                if (!SignerInfoLayout(signerInfos_[index], layout)) {
                    return Fail(Code(CRYPT_E_ASN1_BADTAG));
                }
                return layout.Deliver(data, size);
            }
            case CMSG_ENCODED_MESSAGE: {
                // Encoded anew on each call, so it shows the signers as they are now. A size asked
                // for before a Control call may no longer fit after it.
                const Bytes encoded = Encode();
                return DeliverBytes(encoded.data(), encoded.size(), data, size);
            }
            default:
                return Fail(Code(E_INVALIDARG));
        }
    }

    BOOL Control(DWORD /*flags*/, DWORD type, const void* para) override {
        if (type == CMSG_CTRL_DECRYPT) return Fail(Code(CRYPT_E_INVALID_MSG_TYPE));
        if (type != CMSG_CTRL_DEL_SIGNER && type != CMSG_CTRL_ADD_CMS_SIGNER_INFO) {
            return Fail(Code(CRYPT_E_CONTROL_TYPE));
        }
        if (!finished_) return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
        if (para == nullptr) return Fail(Code(E_INVALIDARG));
        if (type == CMSG_CTRL_DEL_SIGNER) {
            const DWORD index = *static_cast<const DWORD*>(para);
            if (index >= signerInfos_.size()) return Fail(Code(CRYPT_E_INVALID_INDEX));
            // Later signers move down by one: after deleting index 0, the former signer 1 is found
            // at 0. Digest algorithms, certificates and the version stay as they were.
            signerInfos_.erase(signerInfos_.begin() + index);
            return TRUE;
        }
        const auto& in = *static_cast<const CMSG_CMS_SIGNER_INFO*>(para);
        Bytes encoded, digestAlgorithm;
        if (!EncodeSignerInfo(in, encoded, digestAlgorithm)) return FALSE;
        signerInfos_.push_back(std::move(encoded));
        // The set of digest algorithms must name the new signer's one, but an identifier with the
        // same encoding is not listed twice. Putting back a signer deleted before therefore adds
        // nothing here.
        if (std::find(digestAlgorithms_.begin(), digestAlgorithms_.end(), digestAlgorithm) ==
            digestAlgorithms_.end()) {
            digestAlgorithms_.push_back(std::move(digestAlgorithm));
        }
        // The version can rise but not fall: adding a signer info of version 3 to a message of
        // version 1 gives 3.
        version_ = std::max(version_, in.dwVersion);
        return TRUE;
    }

private:
    // The elements point into bytes_, so whatever must last is copied into members before Update
    // releases that buffer.
    bool Parse() {
        der::Element info, type, explicit_, signedData, version, algorithms, encapsulated, inner,
            certificates, crls, signerInfos;
        const der::Read read = der::ReadElement(bytes_.data(), bytes_.size(), info);
        // Input that ends too early gets an error of its own, apart from malformed input; octets
        // after the message count as malformed.
        if (read == der::Read::more) return Fail(Code(CRYPT_E_STREAM_INSUFFICIENT_DATA));
        if (read != der::Read::ok || info.size != bytes_.size()) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        der::Reader top(info);
        if (!top.Next(0x06, type) || der::OidText(type) != szOID_RSA_signedData ||
            !top.Next(0xA0, explicit_)) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        der::Reader wrapper(explicit_);
        if (!wrapper.Next(0x30, signedData)) return Fail(Code(CRYPT_E_ASN1_BADTAG));
        der::Reader fields(signedData);
        if (!fields.Next(0x02, version) || !SmallInteger(version, version_) ||
            !fields.Next(0x31, algorithms) || !Children(algorithms, digestAlgorithms_) ||
            !fields.Next(0x30, encapsulated)) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        // Kept exactly as encoded, so that Encode gives back the content info unchanged, including
        // any indefinite lengths inside it.
        encapsulated_ = Raw(encapsulated);
        der::Reader content(encapsulated);
        der::Element contentType, octets;
        if (!content.Next(0x06, contentType)) return Fail(Code(CRYPT_E_ASN1_BADTAG));
        // Without the [0] the message is detached: content_ stays empty and parsing goes on.
        if (content.Optional(0xA0, inner)) {
            der::Reader value(inner);
            if (!value.Next(octets) || !der::CollectOctets(octets, content_)) {
                return Fail(Code(CRYPT_E_ASN1_BADTAG));
            }
        }
        // Certificates and CRLs may be missing, but the set of signer infos must be there, even if
        // empty, and must come last.
        if ((fields.Optional(0xA0, certificates) && !Children(certificates, certificates_)) ||
            (fields.Optional(0xA1, crls) && !Children(crls, crls_)) ||
            !fields.Next(0x31, signerInfos) || !Children(signerInfos, signerInfos_) ||
            !fields.AtEnd()) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        return true;
    }

    // The outer levels are built new with definite lengths while the pieces inside go in as
    // stored, so a message that was streamed with indefinite lengths can come back with different
    // octets.
    Bytes Encode() const {
        std::vector<Bytes> parts{Integer(version_), der::Constructed(0x31, digestAlgorithms_),
                                 encapsulated_};
        if (!certificates_.empty()) parts.push_back(der::Constructed(0xA0, certificates_));
        if (!crls_.empty()) parts.push_back(der::Constructed(0xA1, crls_));
        parts.push_back(der::Constructed(0x31, signerInfos_));
        return der::Constructed(0x30,
                                {SignedDataOid(), der::Tlv(0xA0, der::Constructed(0x30, parts))});
    }

    Sink sink_;
    Bytes bytes_;
    bool finished_ = false;
    bool broken_ = false;
    DWORD version_ = 1;
    // Each entry is one complete element with its header, in message order; signers added later
    // come at the end.
    std::vector<Bytes> digestAlgorithms_, certificates_, crls_, signerInfos_;
    // The first is the encoded content info for Encode, the second the bare content octets for the
    // caller.
    Bytes encapsulated_, content_;
};

}  // namespace

std::unique_ptr<Message> NewSignedEncoder(DWORD flags, const CMSG_SIGNED_ENCODE_INFO& info,
                                          const CMSG_STREAM_INFO* stream) {
    auto encoder = std::make_unique<SignedEncoder>((flags & CMSG_DETACHED_FLAG) != 0, stream);
    // If Init fails the encoder is destroyed and the caller gets null, with the reason left as the
    // last error.
    if (!encoder->Init(info)) return nullptr;
    return encoder;
}

// Nothing is read yet, so a malformed message shows at the final Update and not here.
std::unique_ptr<Message> NewSignedDecoder(const CMSG_STREAM_INFO* stream) {
    return std::make_unique<SignedDecoder>(stream);
}

}  // namespace tesmar::win32::detail
