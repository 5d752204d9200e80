#pragma once
// The message owner, and what the streaming operations share.

#include <windows.h>

#include <cstddef>
#include <vector>

namespace qz::Crypt {

class X509Certificate;

// The streaming operations hand their input to the platform in blocks of this size.
constexpr DWORD BlockSize = 65536;

// Room enough for a signed or enveloped message around content bytes for these
// certificates, so that its output collector is reserved once and never grows: the content
// in pieces (a few header bytes each), every certificate, and for each a signer or
// recipient information no longer than twice its certificate (an issuer name and serial,
// a signature or an encrypted key no longer than the key's modulus).
std::size_t MessageCapacity(std::size_t content, const std::vector<X509Certificate>& certificates);

// A cryptographic message handle. Move-only.
class CryptMsg {
public:
    CryptMsg() noexcept = default;
    CryptMsg(CryptMsg&& other) noexcept;
    CryptMsg& operator=(CryptMsg&& other) noexcept;
    CryptMsg(const CryptMsg&) = delete;
    CryptMsg& operator=(const CryptMsg&) = delete;
    ~CryptMsg();

    HCRYPTMSG Get() const noexcept { return m_hCryptMsg; }

    // The inner content is always data. A message already held is closed first.
    void MsgOpenToEncode(DWORD dwFlags, DWORD dwMsgType, const void* pvMsgEncodeInfo,
                         PCMSG_STREAM_INFO pStreamInfo);
    // dwMsgType 0: the type is read from the message.
    void MsgOpenToDecode(DWORD dwFlags, DWORD dwMsgType, PCMSG_STREAM_INFO pStreamInfo);

private:
    void Close() noexcept;

    HCRYPTMSG m_hCryptMsg = nullptr;
};

}  // namespace qz::Crypt
