#include "common/crypt/CryptMsg.h"

#include <utility>

#include "common/Check.h"

namespace qz::Crypt {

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
