#include "common/crypt/Encrypt.h"

#include <algorithm>

#include "common/Check.h"
#include "common/crypt/CryptAlgorithmIdentifier.h"
#include "common/crypt/CryptMsg.h"

namespace qz::Crypt {

std::vector<BYTE> Encrypt(const BYTE* Data, DWORD DataLen,
                          const std::vector<X509Certificate>& Certificates,
                          ProgressCallback Progress) {
    CHECK_THROW(Data, ERROR_INVALID_PARAMETER);
    CHECK_THROW(Certificates.size(), ERROR_INVALID_PARAMETER);
    CryptAlgorithmIdentifier identifier(Certificates.front().Get(), CRYPT_ENCRYPT_ALG_OID_GROUP_ID);
    std::vector<PCERT_INFO> recipients;
    for (const X509Certificate& certificate : Certificates) {
        recipients.push_back(certificate.Get()->pCertInfo);
    }
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.hCryptProv = 0;
    info.ContentEncryptionAlgorithm = identifier;
    info.pvEncryptionAuxInfo = nullptr;
    info.cRecipients = static_cast<DWORD>(recipients.size());
    info.rgpRecipients = recipients.data();

    std::vector<BYTE> collector;
    collector.reserve(MessageCapacity(DataLen, Certificates));
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &collector};
    CryptMsg msg;
    msg.MsgOpenToEncode(0, CMSG_ENVELOPED, &info, &stream);

    const BYTE* position = Data;
    const BYTE* const end = Data + DataLen;
    do {
        const DWORD size = static_cast<DWORD>(std::min<std::ptrdiff_t>(end - position, BlockSize));
        const BOOL final = position + size == end;
        // clang-format off
        LE_CHECK_THROW(CryptMsgUpdate( msg.Get(), position, size, final ));
        if (DataLen != 0) CHECK_THROW(Progress( (int)(((ULONGLONG)(position - Data) * 100) / DataLen) ), ERROR_CANCELLED);
        // clang-format on
        position += size;
    } while (position != end);
    // clang-format off
    CHECK_THROW(Progress( 100 ), ERROR_CANCELLED);
    // clang-format on
    return collector;
}

std::vector<BYTE> Decrypt(const BYTE* Message, DWORD MessageLen, HCERTSTORE CertStore,
                          ProgressCallback Progress) {
    CHECK_THROW(Message, ERROR_INVALID_PARAMETER);
    CHECK_THROW(CertStore, ERROR_INVALID_PARAMETER);
    // The content is never longer than its message.
    std::vector<BYTE> collector;
    collector.reserve(MessageLen);
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, StreamOutputCallback, &collector};
    CryptMsg msg;
    msg.MsgOpenToDecode(0, 0, &stream);

    const BYTE* position = Message;
    const BYTE* const end = Message + MessageLen;
    // The header first, with no more blocks than it takes: the key is chosen before the
    // content goes in.
    while (position != end) {
        const DWORD size = static_cast<DWORD>(std::min<std::ptrdiff_t>(end - position, BlockSize));
        const BOOL final = position + size == end;
        // clang-format off
        LE_CHECK_THROW(CryptMsgUpdate( msg.Get(), position, size, final ));
        CHECK_THROW(Progress( (int)(((ULONGLONG)(position - Message) * 100) / MessageLen) ), ERROR_CANCELLED);
        // clang-format on
        position += size;
        DWORD needed = 0;
        if (CryptMsgGetParam(msg.Get(), CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &needed)) break;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        // The HRESULT is compared as it is: it converts to the DWORD of the same bits, and the
        // record shows the constant as the platform defines it.
        // clang-format off
        LE_CHECK_THROW(GetLastError() == CRYPT_E_STREAM_MSG_NOT_READY);
        // clang-format on
#pragma GCC diagnostic pop
    }

    DWORD recipientCount = 0;
    DWORD size = sizeof recipientCount;
    // clang-format off
    LE_CHECK_THROW(CryptMsgGetParam( msg.Get(), CMSG_RECIPIENT_COUNT_PARAM, 0, &recipientCount, &size ));
    // clang-format on
    // Holds a recipient's identification, then the key-provider information.
    std::vector<BYTE> buffer(sizeof(CRYPT_KEY_PROV_INFO));
    PCCERT_CONTEXT cert_context = nullptr;
    DWORD recipientIndex = 0;
    for (; recipientIndex < recipientCount; ++recipientIndex) {
        // clang-format off
        LE_CHECK_THROW(CryptMsgGetParam( msg.Get(), CMSG_RECIPIENT_INFO_PARAM, recipientIndex, 0, &size ));
        if (size > buffer.size()) buffer.resize(size);
        LE_CHECK_THROW(CryptMsgGetParam( msg.Get(), CMSG_RECIPIENT_INFO_PARAM, recipientIndex, buffer.data(), &size ));
        // clang-format on
        cert_context = CertGetSubjectCertificateFromStore(
            CertStore, Encoding, reinterpret_cast<PCERT_INFO>(buffer.data()));
        if (cert_context) break;
    }
    {
        // Owned from here, and freed as soon as its key-provider information is read.
        const X509Certificate certificate(cert_context);
        CHECK_THROW(cert_context, CRYPT_E_RECIPIENT_NOT_FOUND);
        // clang-format off
        LE_CHECK_THROW(CertGetCertificateContextProperty( certificate.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &size ));
        if (size > buffer.size()) buffer.resize(size);
        LE_CHECK_THROW(CertGetCertificateContextProperty( certificate.Get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size ));
        // clang-format on
    }
    const auto* keyProvInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());

    CryptProv provider;
    provider.Initialize(keyProvInfo->dwProvType, keyProvInfo->pwszContainerName,
                        keyProvInfo->pwszProvName, keyProvInfo->dwFlags);
    CMSG_CTRL_DECRYPT_PARA cmsg_ctrl_decrypt_para{};
    cmsg_ctrl_decrypt_para.cbSize = sizeof cmsg_ctrl_decrypt_para;
    cmsg_ctrl_decrypt_para.hCryptProv = provider.m_hProv;
    cmsg_ctrl_decrypt_para.dwKeySpec = keyProvInfo->dwKeySpec;
    cmsg_ctrl_decrypt_para.dwRecipientIndex = recipientIndex;
    // clang-format off
    LE_CHECK_THROW(CryptMsgControl( msg.Get(), 0, CMSG_CTRL_DECRYPT, &cmsg_ctrl_decrypt_para ));
    // clang-format on

    // The rest, decrypted as it goes in.
    while (position != end) {
        const DWORD size = static_cast<DWORD>(std::min<std::ptrdiff_t>(end - position, BlockSize));
        const BOOL final = position + size == end;
        // clang-format off
        LE_CHECK_THROW(CryptMsgUpdate( msg.Get(), position, size, final ));
        CHECK_THROW(Progress( (int)(((ULONGLONG)(position - Message) * 100) / MessageLen) ), ERROR_CANCELLED);
        // clang-format on
        position += size;
    }
    return collector;
}

}  // namespace qz::Crypt
