#include "common/crypt/CryptMsg.h"

#include <utility>

#include "common/Check.h"
#include "common/crypt/Crypt.h"

namespace qz::Crypt {

std::size_t MessageCapacity(std::size_t content, const std::vector<X509Certificate>& certificates) {
    // A piece of content is never shorter than 512 bytes and its header never longer than
    // 8: OpenSSL writes pieces of 4 KiB with 4-byte headers, the platform one per block.
    std::size_t capacity = content + content / 64 + 1024;
    for (const X509Certificate& certificate : certificates) {
        capacity += 3 * std::size_t{certificate.Get()->cbCertEncoded} + 256;
    }
    return capacity;
}

CryptMsg::CryptMsg(CryptMsg&& other) noexcept
    : m_hCryptMsg(std::exchange(other.m_hCryptMsg, nullptr)) {}

CryptMsg& CryptMsg::operator=(CryptMsg&& other) noexcept {
    if (this != &other) {
        Close();
        m_hCryptMsg = std::exchange(other.m_hCryptMsg, nullptr);
    }
    return *this;
}

CryptMsg::~CryptMsg() { Close(); }

void CryptMsg::Close() noexcept {
    if (m_hCryptMsg != nullptr) {
        CryptMsgClose(m_hCryptMsg);
        m_hCryptMsg = nullptr;
    }
}

void CryptMsg::MsgOpenToEncode(DWORD dwFlags, DWORD dwMsgType, const void* pvMsgEncodeInfo,
                               PCMSG_STREAM_INFO pStreamInfo) {
    Close();
    // clang-format off
    LE_CHECK_THROW(m_hCryptMsg = CryptMsgOpenToEncode( X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, dwFlags, dwMsgType, pvMsgEncodeInfo, 0, pStreamInfo ));
    // clang-format on
}

void CryptMsg::MsgOpenToDecode(DWORD dwFlags, DWORD dwMsgType, PCMSG_STREAM_INFO pStreamInfo) {
    Close();
    // clang-format off
    LE_CHECK_THROW(m_hCryptMsg = CryptMsgOpenToDecode( X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, dwFlags, dwMsgType, 0, 0, pStreamInfo ));
    // clang-format on
}

}  // namespace qz::Crypt
