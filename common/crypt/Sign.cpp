/*
 * Produces a signed message by streaming the data through one platform message with a signer per
 * certificate. Sign first builds the signer and certificate records, then opens the message over
 * them and feeds it block by block, while the stream callback appends the encoded output to
 * collector. A failed call or a cancelling Progress leaves by exception, and the partial output is
 * dropped.
 */
#include "common/crypt/Sign.h"

#include <algorithm>

#include "common/Check.h"
#include "common/crypt/CryptAlgorithmIdentifier.h"
#include "common/crypt/CryptMsg.h"

namespace qz::Crypt {

std::vector<BYTE> Sign(const BYTE* Data, DWORD DataLen,
                       const std::vector<X509Certificate>& Certificates, bool detached,
                       ProgressCallback Progress) {
    CHECK_THROW(Data, ERROR_INVALID_PARAMETER);
    CHECK_THROW(Certificates.size(), ERROR_INVALID_PARAMETER);

    // The signer records point into the providers and identifiers, which therefore must not
    // move until the message is closed.
    std::vector<CryptProv> providers;
    std::vector<CryptAlgorithmIdentifier> identifiers;
    std::vector<CMSG_SIGNER_ENCODE_INFO> signers;
    providers.reserve(Certificates.size());
    identifiers.reserve(Certificates.size());
    for (const X509Certificate& certificate : Certificates) {
        CMSG_SIGNER_ENCODE_INFO signer{};
        signer.cbSize = sizeof signer;
        signer.pCertInfo = certificate.Get()->pCertInfo;
        // The provider is opened in its final place in the vector. Initialize also writes the key
        // spec into signer, so the record is copied into signers only once it is complete.
        providers.emplace_back();
        providers.back().Initialize(certificate.Get(), 0, &signer.dwKeySpec);
        signer.hCryptProv = providers.back().m_hProv;
        identifiers.emplace_back(certificate.Get(), CRYPT_HASH_ALG_OID_GROUP_ID);
        signer.HashAlgorithm = identifiers.back();
        signers.push_back(signer);
    }
    std::vector<CERT_BLOB> certificateBlobs;
    for (const X509Certificate& certificate : Certificates) {
        certificateBlobs.push_back(
            CERT_BLOB{certificate.Get()->cbCertEncoded, certificate.Get()->pbCertEncoded});
    }
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = static_cast<DWORD>(signers.size());
    // signers has no reserved room and may move while it grows, so its address is taken only after
    // the loop.
    info.rgSigners = signers.data();
    info.cCertEncoded = static_cast<DWORD>(certificateBlobs.size());
    info.rgCertEncoded = certificateBlobs.data();

    std::vector<BYTE> collector;
    collector.reserve(MessageCapacity(detached ? 0 : DataLen, Certificates));
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &collector};
    // Declared last, so it is closed before the collector, records and providers it refers to are
    // destroyed, also when an exception leaves the function.
    CryptMsg msg;
    msg.MsgOpenToEncode(detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info, &stream);

    const BYTE* position = Data;
    const BYTE* const end = Data + DataLen;
    // Empty data still needs one pass, since the final update is what completes the message. For
    // 150000 bytes the blocks are 65536, 65536 and 18928, and Progress gets 0, 43, 87 and 100.
    do {
        const DWORD size = static_cast<DWORD>(std::min<std::ptrdiff_t>(end - position, BlockSize));
        const BOOL final = position + size == end;
        // clang-format off
        LE_CHECK_THROW(CryptMsgUpdate( msg.Get(), position, size, final ));
        // clang-format on
        // The percentage in 64 bits: past 42 MB the offset times 100 does not fit in 32.
        // clang-format off
        if (DataLen != 0) CHECK_THROW(Progress( (int)(((ULONGLONG)(position - Data) * 100) / DataLen) ), ERROR_CANCELLED);
        // clang-format on
        position += size;
    } while (position != end);
    // clang-format off
    CHECK_THROW(Progress( 100 ), ERROR_CANCELLED);
    // clang-format on
    return collector;
}

}  // namespace qz::Crypt
