// The CryptMsg functions: handles, the choice of encoder or decoder, and what the message
// kinds share.

#include "crypt_msg.h"
#include "crypt_provider.h"  // HandleTable

#include <openssl/x509.h>

#include <algorithm>
#include <optional>

namespace tesmar::win32::detail {
namespace {

// Implements the CryptMsg entry points as thin wrappers over Message objects kept in a
// process-wide handle table. Opening checks the arguments and registers an encoder or a Decoder;
// update, parameter and control calls look the handle up and forward to the object, and closing
// removes it from the table. Decoder collects input until the content type can be read, then
// passes everything to the signed or enveloped decoder. The remaining code serves both message
// kinds: output sinks, the size-query convention, the Layout buffer builder, and conversions from
// CERT_INFO to OpenSSL objects and DER.
constexpr std::size_t Align(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

HandleTable<Message>& Messages() {
    static auto* table = new HandleTable<Message>;  // outlives static destruction
    return *table;
}

HCRYPTMSG HandleOf(ULONG_PTR handle) { return reinterpret_cast<HCRYPTMSG>(handle); }

// The returned shared_ptr keeps the message alive for the whole call, even when its handle is
// closed meanwhile, for example from inside a stream callback.
std::shared_ptr<Message> Lookup(HCRYPTMSG handle) {
    return Messages().Find(reinterpret_cast<ULONG_PTR>(handle));
}

// Until its content type has come in, a decoded message does not know what it is; then
// the decoder of that type takes over, with the bytes seen so far.
class Decoder : public Message {
public:
    Decoder(DWORD type, const CMSG_STREAM_INFO* stream) : type_(type) {
        // The structure is copied, so the caller's CMSG_STREAM_INFO need not outlive the open
        // call; what its pvArg points at still must.
        if (stream) stream_ = *stream;
    }

    BOOL Update(const BYTE* data, DWORD size, BOOL final) override {
        // Once the inner decoder exists it handles its own errors; error_ only concerns the search
        // for the content type.
        if (inner_) return inner_->Update(data, size, final);
        if (error_ != 0) return Fail(error_);
        der::Append(start_, data, size);
        DWORD type = 0;
        if (!Sniff(final, type)) return Broken();
        // Type 0 gets here only on an update that is not final, because Sniff turns an incomplete
        // start into an error on the final one.
        if (type == 0) return TRUE;  // more bytes needed
        // A type_ of 0 means the caller named no type when opening, so either kind is accepted.
        if (type_ != 0 && type_ != type) {
            SetLastError(Code(CRYPT_E_INVALID_MSG_TYPE));
            return Broken();
        }
        inner_ = type == CMSG_SIGNED ? NewSignedDecoder(stream_ ? &*stream_ : nullptr)
                                     : NewEnvelopedDecoder(stream_ ? &*stream_ : nullptr);
        // start_ already includes this call's data, so the inner decoder sees the message from its
        // first byte, along with this call's final flag.
        Bytes start = std::move(start_);
        return inner_->Update(start.data(), static_cast<DWORD>(start.size()), final);
    }

    BOOL GetParam(DWORD type, DWORD index, void* data, DWORD* size) override {
        if (inner_) return inner_->GetParam(type, index, data, size);
        return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
    }

    BOOL Control(DWORD flags, DWORD type, const void* para) override {
        if (inner_) return inner_->Control(flags, type, para);
        return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
    }

private:
    BOOL Broken() {
        // Has to run right after the failure, before another call can change the thread's last
        // error.
        error_ = GetLastError();
        return FALSE;
    }

    // type 0: not known yet.
    bool Sniff(bool final, DWORD& type) {
        der::Header outer;
        // Two reads are tried: the outer SEQUENCE header, then the OID right behind it. With 30 80
        // 06 09 2A in hand the header is complete but the nine-byte OID is not, so the answer is
        // still open and the bytes stay in start_.
        der::Read read = der::ReadHeader(start_.data(), start_.size(), outer);
        der::Element oid;
        if (read == der::Read::ok) {
            if (outer.tag != 0x30) return Fail(Code(CRYPT_E_ASN1_BADTAG));
            read = der::ReadElement(start_.data() + outer.headerSize,
                                    start_.size() - outer.headerSize, oid);
        }
        // read holds the result of whichever read came last, so this covers both a cut outer
        // header and a cut OID.
        if (read == der::Read::more) {
            return final ? Fail(Code(CRYPT_E_STREAM_INSUFFICIENT_DATA)) : true;
        }
        if (read == der::Read::bad || oid.header.tag != 0x06) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        const std::string text = der::OidText(oid);
        if (text == szOID_RSA_signedData) {
            type = CMSG_SIGNED;
        } else if (text == szOID_RSA_envelopedData) {
            type = CMSG_ENVELOPED;
        } else {
            return Fail(Code(CRYPT_E_INVALID_MSG_TYPE));
        }
        return true;
    }

    DWORD type_;
    DWORD error_ = 0;  // once the start is known to be wrong
    std::optional<CMSG_STREAM_INFO> stream_;
    Bytes start_;
    std::unique_ptr<Message> inner_;
};

}  // namespace

bool Sink::Write(const BYTE* first, std::size_t firstSize, const BYTE* second,
                 std::size_t secondSize, bool final) {
    // Without a callback the output gathers in kept_, where the message objects fetch it for
    // CMSG_CONTENT_PARAM; the final flag has no effect there.
    if (!callback_) {
        der::Append(kept_, first, firstSize);
        der::Append(kept_, second, secondSize);
        return true;
    }
    // The callback gets a buffer of its own, which it may change.
    scratch_.clear();
    der::Append(scratch_, first, firstSize);
    der::Append(scratch_, second, secondSize);
    // An empty piece is passed as a null pointer with size 0, which is how a closing call without
    // data looks to the callback.
    return callback_(arg_, scratch_.empty() ? nullptr : scratch_.data(),
                     static_cast<DWORD>(scratch_.size()), final ? TRUE : FALSE) != FALSE;
}

BOOL DeliverBytes(const BYTE* bytes, std::size_t size, void* data, DWORD* cbData) {
    if (cbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const auto needed = static_cast<DWORD>(size);
    if (data == nullptr) {
        *cbData = needed;
        return TRUE;
    }
    // A DWORD asked for with *cbData at 2 leaves data untouched, sets *cbData to 4 and fails with
    // ERROR_MORE_DATA, so the caller can retry with the right size.
    if (*cbData < needed) {
        *cbData = needed;
        return Fail(ERROR_MORE_DATA);
    }
    // An empty value may come with a null source pointer, which memcpy must not be given even for
    // zero bytes.
    if (needed != 0) std::memcpy(data, bytes, needed);
    *cbData = needed;
    return TRUE;
}

BOOL DeliverDword(DWORD value, void* data, DWORD* cbData) {
    return DeliverBytes(reinterpret_cast<const BYTE*>(&value), sizeof value, data, cbData);
}

Layout::Layout(std::size_t headSize) : image_(Align(headSize)) {}

std::size_t Layout::Reserve(std::size_t size) {
    const std::size_t offset = image_.size();
    // Rounding up keeps each following piece at a multiple of eight: a size of 20 takes 24 bytes,
    // a size of 24 takes just 24. The resize also zeroes the new bytes, padding included.
    image_.resize(offset + Align(size));
    return offset;
}

std::size_t Layout::Add(const void* bytes, std::size_t size) {
    // Reserve may move image_ to new memory. Positions are therefore kept as offsets, and bytes
    // must not point into image_ itself.
    const std::size_t offset = Reserve(size);
    if (size != 0) std::memcpy(image_.data() + offset, bytes, size);
    return offset;
}

// The extra byte takes in the terminator that c_str guarantees.
std::size_t Layout::AddText(const std::string& text) { return Add(text.c_str(), text.size() + 1); }

void Layout::PutBlob(std::size_t slot, const Bytes& bytes) {
    Put(slot + offsetof(CRYPT_DATA_BLOB, cbData), static_cast<DWORD>(bytes.size()));
    // With no bytes no pointer is recorded, so pbData keeps the zero it got when its slot was
    // reserved.
    if (!bytes.empty())
        Point(slot + offsetof(CRYPT_DATA_BLOB, pbData), Add(bytes.data(), bytes.size()));
}

void Layout::PutAlgorithm(std::size_t slot, const std::string& oid, const Bytes& parameters) {
    Point(slot + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), AddText(oid));
    PutBlob(slot + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), parameters);
}

BOOL Layout::Deliver(void* data, DWORD* cbData) const {
    // Real addresses exist only once the caller's buffer is known, so the image goes out first and
    // the recorded pointers are then written over it. A size query also returns TRUE here, hence
    // the test for data below. image_ itself stays unchanged, so the same layout can be delivered
    // again.
    if (!DeliverBytes(image_.data(), image_.size(), data, cbData)) return FALSE;
    if (data != nullptr) {
        auto* base = static_cast<BYTE*>(data);
        for (const auto& [slot, target] : pointers_) {
            BYTE* pointer = base + target;
            std::memcpy(base + slot, &pointer, sizeof pointer);
        }
    }
    return TRUE;
}

X509Ptr CertificateOfInfo(const CERT_INFO& info) {
    EnsureOpenSsl();
    X509Ptr x509(X509_new());
    if (!x509 || info.Issuer.pbData == nullptr) return nullptr;
    // The d2i functions move the pointer they are given past what they read; p is a throwaway copy
    // that is set anew before each of the three decodes.
    const unsigned char* p = info.Issuer.pbData;
    X509_NAME* issuer = d2i_X509_NAME(nullptr, &p, static_cast<long>(info.Issuer.cbData));
    // CERT_INFO holds the serial number with its lowest byte first, while a DER INTEGER starts
    // with the highest: the bytes 34 12 become 02 02 12 34.
    const Bytes serialDer =
        der::IntegerFromLittleEndian(info.SerialNumber.pbData, info.SerialNumber.cbData);
    p = serialDer.data();
    ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(serialDer.size()));

    const CERT_PUBLIC_KEY_INFO& key = info.SubjectPublicKeyInfo;
    Bytes algorithm, spki;
    bool ok =
        issuer != nullptr && serial != nullptr && der::EncodeOid(key.Algorithm.pszObjId, algorithm);
    if (ok && key.Algorithm.Parameters.cbData != 0) {
        der::Append(algorithm, key.Algorithm.Parameters.pbData, key.Algorithm.Parameters.cbData);
    }
    // The content of a DER BIT STRING starts with the count of unused bits, so the key bytes 04 05
    // with none unused are encoded as 03 03 00 04 05.
    Bytes bits{static_cast<BYTE>(key.PublicKey.cUnusedBits)};
    der::Append(bits, key.PublicKey.pbData, key.PublicKey.cbData);
    spki = der::Constructed(0x30, {der::Tlv(0x30, algorithm), der::Tlv(0x03, bits)});
    p = spki.data();
    // The CERT_INFO parts are put together as a SubjectPublicKeyInfo, an algorithm SEQUENCE
    // followed by the BIT STRING, because that is the form d2i_PUBKEY reads. If an earlier part
    // failed, the decode is skipped and publicKey stays null.
    EVP_PKEY* publicKey = ok ? d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())) : nullptr;
    ok = publicKey != nullptr && X509_set_issuer_name(x509.get(), issuer) == 1 &&
         X509_set_serialNumber(x509.get(), serial) == 1 &&
         X509_set_pubkey(x509.get(), publicKey) == 1;
    // The X509 setters took copies or a reference of their own, so the three local objects are
    // released on success and failure alike; the free functions accept null.
    X509_NAME_free(issuer);
    ASN1_INTEGER_free(serial);
    EVP_PKEY_free(publicKey);
    if (!ok) {
        ClearOpenSslErrors();
        return nullptr;
    }
    return x509;
}

bool EncodeIssuerSerial(const CERT_INFO& info, Bytes& out) {
    der::Element issuer;
    // The issuer has to be one SEQUENCE that fills its blob exactly. Bytes left over behind it
    // would otherwise slip into the outer SEQUENCE as an extra element.
    if (info.Issuer.pbData == nullptr ||
        der::ReadElement(info.Issuer.pbData, info.Issuer.cbData, issuer) != der::Read::ok ||
        issuer.header.tag != 0x30 || issuer.size != info.Issuer.cbData) {
        return false;
    }
    out = der::Constructed(
        0x30, {Bytes(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData),
               der::IntegerFromLittleEndian(info.SerialNumber.pbData, info.SerialNumber.cbData)});
    return true;
}

ALG_ID HashAlgorithmOfOid(const char* oid) {
    // The search is limited to the hash group, so the OID of a cipher yields 0 just as an unknown
    // one does.
    PCCRYPT_OID_INFO entry = oid ? CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(oid),
                                                    CRYPT_HASH_ALG_OID_GROUP_ID)
                                 : nullptr;
    if (entry == nullptr) {
        SetLastError(Code(CRYPT_E_UNKNOWN_ALGO));
        return 0;
    }
    return entry->Algid;
}

}  // namespace tesmar::win32::detail

using namespace tesmar::win32::detail;

HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo) {
    if ((dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0) {
        SetLastError(Code(E_INVALIDARG));
        return nullptr;
    }
    if (pvMsgEncodeInfo == nullptr ||
        (pStreamInfo != nullptr && pStreamInfo->pfnStreamOutput == nullptr)) {
        SetLastError(Code(E_INVALIDARG));
        return nullptr;
    }
    // Only data is carried inside.
    if (pszInnerContentObjID != nullptr && std::strcmp(pszInnerContentObjID, szOID_RSA_data) != 0) {
        SetLastError(Code(CRYPT_E_INVALID_MSG_TYPE));
        return nullptr;
    }
    std::unique_ptr<Message> message;
    if (dwMsgType == CMSG_SIGNED) {
        const auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo);
        // cbSize has to be checked before other fields are read, since a caller with a shorter
        // structure does not have them all. A larger value is accepted.
        if (info->cbSize < sizeof *info) {
            SetLastError(Code(E_INVALIDARG));
            return nullptr;
        }
        message = NewSignedEncoder(dwFlags, *info, pStreamInfo);
    } else if (dwMsgType == CMSG_ENVELOPED) {
        const auto* info = static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(pvMsgEncodeInfo);
        if (info->cbSize < sizeof *info) {
            SetLastError(Code(E_INVALIDARG));
            return nullptr;
        }
        message = NewEnvelopedEncoder(*info, pStreamInfo);
    } else {
        SetLastError(Code(CRYPT_E_INVALID_MSG_TYPE));
        return nullptr;
    }
    // The factory has already set the last error, so it is left as it is.
    if (!message) return nullptr;
    return HandleOf(Messages().Add(std::shared_ptr<Message>(std::move(message))));
}

HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD /*dwFlags*/, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY /*hCryptProv*/, PCERT_INFO /*pRecipientInfo*/,
                               PCMSG_STREAM_INFO pStreamInfo) {
    if ((dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0 ||
        (pStreamInfo != nullptr && pStreamInfo->pfnStreamOutput == nullptr)) {
        SetLastError(Code(E_INVALIDARG));
        return nullptr;
    }
    if (dwMsgType != 0 && dwMsgType != CMSG_SIGNED && dwMsgType != CMSG_ENVELOPED) {
        SetLastError(Code(CRYPT_E_INVALID_MSG_TYPE));
        return nullptr;
    }
    // No message bytes are looked at yet. A type other than 0 is only remembered, and the Decoder
    // compares it with the content type once that has arrived.
    return HandleOf(Messages().Add(std::make_shared<Decoder>(dwMsgType, pStreamInfo)));
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    const std::shared_ptr<Message> message = Lookup(hCryptMsg);
    if (!message) return Fail(ERROR_INVALID_HANDLE);
    // A null pointer with size 0 is allowed, so a caller can end a message with a final update
    // that carries no data.
    if (pbData == nullptr && cbData != 0) return Fail(Code(E_INVALIDARG));
    return message->Update(pbData, cbData, fFinal);
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData) {
    const std::shared_ptr<Message> message = Lookup(hCryptMsg);
    if (!message) return Fail(ERROR_INVALID_HANDLE);
    if (pcbData == nullptr) return Fail(Code(E_INVALIDARG));
    return message->GetParam(dwParamType, dwIndex, pvData, pcbData);
}

BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara) {
    const std::shared_ptr<Message> message = Lookup(hCryptMsg);
    if (!message) return Fail(ERROR_INVALID_HANDLE);
    return message->Control(dwFlags, dwCtrlType, pvCtrlPara);
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
    // Closing a null handle counts as success, in contrast to a handle the table does not know.
    if (hCryptMsg == nullptr) return TRUE;
    // This drops only the table's reference; a call still running on the message holds its own and
    // destroys the object when it returns.
    if (!Messages().Remove(reinterpret_cast<ULONG_PTR>(hCryptMsg)))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}
