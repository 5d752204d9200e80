/*
 * Hashes data in blocks, and builds a detached signed message from a hash that the caller already
 * has. Since the platform computes the message digest itself, SignHash lets it sign an empty
 * template, reopens that message for decoding, and replaces its signer by one that carries the
 * given hash. The same provider, key spec and hash algorithm serve both the template and the final
 * signature, so the provider stays open throughout. Most platform calls come in pairs: a size
 * query, then the call that fills the buffer.
 */
#include "common/crypt/Hash.h"

#include <algorithm>
#include <cstring>

#include "common/Check.h"
#include "common/crypt/Crypt.h"
#include "common/crypt/CryptAlgorithmIdentifier.h"
#include "common/crypt/CryptMsg.h"

namespace qz::Crypt {

std::vector<BYTE> Hash(const BYTE* Data, DWORD DataLen, const std::string& Algorithm,
                       ProgressCallback Progress) {
    CHECK_THROW(Data, ERROR_INVALID_PARAMETER);
    CHECK_THROW(Algorithm, ERROR_INVALID_PARAMETER);
    CryptProv provider;
    provider.Initialize(Algorithm);
    CryptAlgorithmIdentifier identifier(Algorithm);
    CryptHash hash(provider.m_hProv, identifier.AlgId());

    const BYTE* position = Data;
    const BYTE* const end = Data + DataLen;
    // The body runs at least once, so empty data still gives the hash of zero bytes. For 100000
    // bytes the blocks are 65536 and 34464, and Progress gets 0, 65 and then 100.
    do {
        const DWORD size = static_cast<DWORD>(std::min<std::ptrdiff_t>(end - position, BlockSize));
        hash.HashData(position, size);
        // clang-format off
        if (DataLen != 0) CHECK_THROW(Progress( (int)(((ULONGLONG)(position - Data) * 100) / DataLen) ), ERROR_CANCELLED);
        // clang-format on
        position += size;
    } while (position != end);
    // clang-format off
    CHECK_THROW(Progress( 100 ), ERROR_CANCELLED);
    // clang-format on
    return hash.GetHashParam(HP_HASHVAL, 0);
}

// The platform signs a template over empty content; its signer is taken out, given the
// real message digest, signed again here and put back.
std::vector<BYTE> SignHash(const BYTE* Hash, DWORD HashLen, PCCERT_CONTEXT Certificate) {
    CHECK_THROW(Hash, ERROR_INVALID_PARAMETER);
    CHECK_THROW(Certificate, ERROR_INVALID_PARAMETER);
    std::vector<BYTE> result;
    // Both blobs only point at the caller's memory, so Hash and Certificate must stay valid for
    // the whole call.
    CERT_BLOB certificateBlob{Certificate->cbCertEncoded, Certificate->pbCertEncoded};
    CRYPT_HASH_BLOB hashBlob{HashLen, const_cast<BYTE*>(Hash)};

    CryptProv provider;
    DWORD dwKeySpec = 0;
    provider.Initialize(Certificate, 0, &dwKeySpec);
    CryptAlgorithmIdentifier identifier(Certificate, CRYPT_HASH_ALG_OID_GROUP_ID);
    {
        // A hash of another length than the algorithm's can never verify: refuse it before
        // anything is signed.
        CryptHash probe(provider.m_hProv, identifier.AlgId());
        // The length comes back as the raw bytes of a DWORD and is copied out, bounded by both
        // sizes. For a 32-byte algorithm, a 20-byte HashLen ends here with NTE_BAD_HASH.
        const std::vector<BYTE> hashSize = probe.GetHashParam(HP_HASHSIZE, 0);
        DWORD algorithmHashLen = 0;
        std::memcpy(&algorithmHashLen, hashSize.data(),
                    std::min(hashSize.size(), sizeof algorithmHashLen));
        // clang-format off
        CHECK_THROW( HashLen == algorithmHashLen, NTE_BAD_HASH );
        // clang-format on
    }

    SYSTEMTIME systemTime{};
    GetSystemTime(&systemTime);
    FILETIME fileTime{};
    // clang-format off
    LE_CHECK_THROW(SystemTimeToFileTime( &systemTime, &fileTime ));
    // clang-format on
    DWORD size = 0;
    // clang-format off
    LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, szOID_RSA_signingTime, &fileTime, 0, &size ));
    std::vector<BYTE> signingTimeValue(size);
    LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, szOID_RSA_signingTime, &fileTime, signingTimeValue.data(), &size ));
    // clang-format on
    signingTimeValue.resize(size);
    CRYPT_ATTR_BLOB signingTimeBlob{size, signingTimeValue.data()};
    CRYPT_ATTRIBUTE signingTime{const_cast<LPSTR>(szOID_RSA_signingTime), 1, &signingTimeBlob};

    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = Certificate->pCertInfo;
    signer.hCryptProv = provider.m_hProv;
    signer.dwKeySpec = dwKeySpec;
    signer.HashAlgorithm = identifier;
    // One authenticated attribute is enough to make the platform add the content type and message
    // digest attributes itself. Without it the template would have no message digest to replace
    // below.
    signer.cAuthAttr = 1;
    signer.rgAuthAttr = &signingTime;
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certificateBlob;

    std::vector<BYTE> buff;
    {
        // This handle closes at the end of the block. The provider survives that, because
        // CMSG_CRYPT_RELEASE_CONTEXT_FLAG is not passed; it is needed again for the final
        // signature.
        CryptMsg cryptMsg;
        cryptMsg.MsgOpenToEncode(CMSG_DETACHED_FLAG, CMSG_SIGNED, &info, nullptr);
        // clang-format off
        LE_CHECK_THROW(CryptMsgUpdate( cryptMsg.Get(), 0, 0, 1 ));
        LE_CHECK_THROW(CryptMsgGetParam( cryptMsg.Get(), CMSG_CONTENT_PARAM, 0, 0, &size ));
        buff.resize(size);
        LE_CHECK_THROW(CryptMsgGetParam( cryptMsg.Get(), CMSG_CONTENT_PARAM, 0, buff.data(), &size ));
        // clang-format on
        buff.resize(size);
    }

    // Signers can be deleted and added only in a message opened for decoding, so the finished
    // template is read back in. size still holds the template's length from the last call.
    CryptMsg cryptMsg;
    cryptMsg.MsgOpenToDecode(CMSG_DETACHED_FLAG, 0, nullptr);
    // clang-format off
    LE_CHECK_THROW(CryptMsgUpdate( cryptMsg.Get(), buff.data(), size, 1 ));
    // clang-format on
    DWORD index = 0;
    // clang-format off
    LE_CHECK_THROW(CryptMsgGetParam( cryptMsg.Get(), CMSG_CMS_SIGNER_INFO_PARAM, index, 0, &size ));
    // The signer structure and the data its pointers refer to share this one buffer. It must
    // neither move nor be freed until the signer has been added back.
    std::vector<BYTE> cmsSI(size);
    LE_CHECK_THROW(CryptMsgGetParam( cryptMsg.Get(), CMSG_CMS_SIGNER_INFO_PARAM, index, cmsSI.data(), &size ));
    // The signer was copied out first; now it is removed, or the message would end up with two
    // signers, one of them over the empty content.
    LE_CHECK_THROW(CryptMsgControl( cryptMsg.Get(), 0, CMSG_CTRL_DEL_SIGNER, &index ));
    // clang-format on
    auto* pcmsg_cms_signer_info = reinterpret_cast<PCMSG_CMS_SIGNER_INFO>(cmsSI.data());

    // clang-format off
    LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, X509_OCTET_STRING, &hashBlob, 0, &size ));
    // The attribute's value is the hash wrapped as a DER OCTET STRING: a 32-byte hash becomes 34
    // bytes, 04 20 and then the hash.
    std::vector<BYTE> messageDigest(size);
    LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, X509_OCTET_STRING, &hashBlob, messageDigest.data(), &size ));
    // clang-format on
    messageDigest.resize(size);
    CRYPT_ATTR_BLOB messageDigestBlob{size, messageDigest.data()};

    // The attributes in the order the template has them, with the given message digest.
    std::vector<BYTE> attributes;
    CRYPT_ATTRIBUTES& authAttrs = pcmsg_cms_signer_info->AuthAttrs;
    for (DWORD i = 0; i < authAttrs.cAttr; ++i) {
        PCRYPT_ATTRIBUTE pcrypt_attribute = &authAttrs.rgAttr[i];
        // Only the pointer and count inside cmsSI change, so messageDigest and its blob must
        // outlive the call that adds the signer. The hash has the algorithm's length, hence this
        // attribute encodes to the same size as in the template.
        if (std::strcmp(pcrypt_attribute->pszObjId, szOID_RSA_messageDigest) == 0) {
            pcrypt_attribute->cValue = 1;
            pcrypt_attribute->rgValue = &messageDigestBlob;
        }
        // clang-format off
        LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, PKCS_ATTRIBUTE, pcrypt_attribute, 0, &size ));
        buff.resize(size);
        LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, PKCS_ATTRIBUTE, pcrypt_attribute, buff.data(), &size ));
        // clang-format on
        attributes.insert(attributes.end(), buff.begin(), buff.begin() + size);
    }
    // An OCTET STRING with the SET OF tag is the DER of the attributes as CMS signs them.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(attributes.size()), attributes.data()};
    // clang-format off
    LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, X509_OCTET_STRING, &blob, 0, &size ));
    std::vector<BYTE> encodedAttributes(size);
    LE_CHECK_THROW(CryptEncodeObject( Crypt::Encoding, X509_OCTET_STRING, &blob, encodedAttributes.data(), &size ));
    // clang-format on
    encodedAttributes.resize(size);
    // Only the tag differs between the two types; the length bytes are the same. 100 bytes of
    // attributes begin 04 64 and become 31 64.
    encodedAttributes[0] = 0x31;

    // What gets signed is the hash of the attributes, not the given hash, which is covered through
    // the message digest attribute.
    CryptHash cryptHash(provider.m_hProv, identifier.AlgId(), encodedAttributes.data(),
                        static_cast<DWORD>(encodedAttributes.size()));
    // clang-format off
    LE_CHECK_THROW(CryptSignHashW( cryptHash.Get(), dwKeySpec, 0, 0, 0, &size ));
    std::vector<BYTE> sign(size);
    LE_CHECK_THROW(CryptSignHashW( cryptHash.Get(), dwKeySpec, 0, 0, sign.data(), &size ));
    // clang-format on
    sign.resize(size);
    // The buffer has already been cut to the length actually written; otherwise unused bytes at
    // its end would become the start of the signature.
    std::reverse(sign.begin(), sign.end());  // CryptoAPI's byte order to the encoded one

    pcmsg_cms_signer_info->EncryptedHash.cbData = static_cast<DWORD>(sign.size());
    pcmsg_cms_signer_info->EncryptedHash.pbData = sign.data();
    // clang-format off
    LE_CHECK_THROW(CryptMsgControl( cryptMsg.Get(), 0, CMSG_CTRL_ADD_CMS_SIGNER_INFO, pcmsg_cms_signer_info ));
    // CMSG_ENCODED_MESSAGE encodes the message anew with the exchanged signer; the bytes fed in
    // above still hold the old one.
    LE_CHECK_THROW(CryptMsgGetParam( cryptMsg.Get(), CMSG_ENCODED_MESSAGE, 0, 0, &size ));
    result.resize(size);
    LE_CHECK_THROW(CryptMsgGetParam( cryptMsg.Get(), CMSG_ENCODED_MESSAGE, 0, result.data(), &size ));
    // clang-format on
    result.resize(size);
    return result;
}

}  // namespace qz::Crypt
