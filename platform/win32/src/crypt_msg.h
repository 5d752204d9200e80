#pragma once
// Cryptographic messages: the objects behind HCRYPTMSG and what they share.

#include "crypt_der.h"
#include "crypt_internal.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tesmar::win32::detail {

using der::Bytes;

// Where a message's output goes: the caller's stream callback, or a buffer kept for
// CMSG_CONTENT_PARAM.
class Sink {
public:
    explicit Sink(const CMSG_STREAM_INFO* stream)
        : callback_(stream ? stream->pfnStreamOutput : nullptr),
          arg_(stream ? stream->pvArg : nullptr) {}

    bool Streaming() const { return callback_ != nullptr; }
    // False when the callback refused; the last error is the callback's.
    bool Write(const BYTE* data, std::size_t size, bool final) {
        return Write(data, size, nullptr, 0, final);
    }
    // Two pieces that go out as one.
    bool Write(const BYTE* first, std::size_t firstSize, const BYTE* second, std::size_t secondSize,
               bool final);
    const Bytes& Kept() const { return kept_; }

private:
    PFN_CMSG_STREAM_OUTPUT callback_;
    void* arg_;
    Bytes kept_;
    Bytes scratch_;
};

class Message {
public:
    virtual ~Message() = default;
    virtual BOOL Update(const BYTE* data, DWORD size, BOOL final) = 0;
    virtual BOOL GetParam(DWORD type, DWORD index, void* data, DWORD* size) = 0;
    virtual BOOL Control(DWORD flags, DWORD type, const void* para) = 0;
};

// Null with the last error set when the encoding information is not usable.
std::unique_ptr<Message> NewSignedEncoder(DWORD flags, const CMSG_SIGNED_ENCODE_INFO& info,
                                          const CMSG_STREAM_INFO* stream);
std::unique_ptr<Message> NewEnvelopedEncoder(const CMSG_ENVELOPED_ENCODE_INFO& info,
                                             const CMSG_STREAM_INFO* stream);
// Decoders of a message whose type is known from its first bytes; they are handed those
// bytes again with the first update.
std::unique_ptr<Message> NewSignedDecoder(const CMSG_STREAM_INFO* stream);
std::unique_ptr<Message> NewEnvelopedDecoder(const CMSG_STREAM_INFO* stream);

// The parameters of an enveloped message's content-encryption algorithm, and a key
// transport recipient (its KeyTransRecipientInfo), checked before OpenSSL reads them:
// S_OK, or the error that fits what is wrong.
HRESULT CheckContentEncryptionParameters(const std::string& oid, const Bytes& parameters);
HRESULT CheckKeyTransportRecipient(const der::Element& recipient);

// The size-query convention for a value of known bytes.
BOOL DeliverBytes(const BYTE* bytes, std::size_t size, void* data, DWORD* cbData);
BOOL DeliverDword(DWORD value, void* data, DWORD* cbData);

// A structure and the data it points to in one buffer, as CryptMsgGetParam hands them out.
// Pointer fields are recorded as offsets and set when the buffer is delivered.
class Layout {
public:
    explicit Layout(std::size_t headSize);
    // Room for size bytes (zeroed), aligned; returns its offset.
    std::size_t Reserve(std::size_t size);
    std::size_t Add(const void* bytes, std::size_t size);
    std::size_t AddText(const std::string& text);
    template <class T>
    void Put(std::size_t offset, const T& value) {
        std::memcpy(image_.data() + offset, &value, sizeof value);
    }
    // The pointer at slot points at target.
    void Point(std::size_t slot, std::size_t target) { pointers_.push_back({slot, target}); }
    // A blob at slot with these bytes (a null pointer when there are none).
    void PutBlob(std::size_t slot, const Bytes& bytes);
    void PutAlgorithm(std::size_t slot, const std::string& oid, const Bytes& parameters);
    BOOL Deliver(void* data, DWORD* cbData) const;

private:
    Bytes image_;
    std::vector<std::pair<std::size_t, std::size_t>> pointers_;
};

// An X509 that carries only what the encoders need of a certificate: issuer, serial
// number and public key, as the CERT_INFO gives them. Null when they do not decode.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
X509Ptr CertificateOfInfo(const CERT_INFO& info);

// IssuerAndSerialNumber of a certificate.
bool EncodeIssuerSerial(const CERT_INFO& info, Bytes& out);

// The attribute's DER; false with the last error set.
BOOL EncodeAttribute(const CRYPT_ATTRIBUTE& attribute, Bytes& out);

// The hash algorithm of an OID, or 0 with CRYPT_E_UNKNOWN_ALGO set.
ALG_ID HashAlgorithmOfOid(const char* oid);

}  // namespace tesmar::win32::detail
