// Enveloped messages. OpenSSL's CMS code encodes them and opens the recipients' keys, but
// it has no streaming decoder: the message is read here as it arrives, the header handed
// to OpenSSL once it is complete, and the content decrypted piece by piece with the
// cipher that OpenSSL set up.

#include "crypt_msg.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>

namespace tesmar::win32::detail {
namespace {

// Encodes and decodes CMS enveloped messages behind the Message interface. The encoder adds the
// recipients and builds an OpenSSL BIO chain in Init; Update then writes content through that
// chain, whose last BIO passes the encoded bytes to the Sink. The decoder runs a resumable state
// machine over the input and, once the content algorithm is in, has OpenSSL parse the header. A
// CMSG_CTRL_DECRYPT control then opens the content key. It may come before or after the final
// update: earlier content is held until then, and later content is decrypted as it is parsed.
const EVP_CIPHER* CipherOfOid(const char* oid) {
    PCCRYPT_OID_INFO entry = oid ? CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(oid),
                                                    CRYPT_ENCRYPT_ALG_OID_GROUP_ID)
                                 : nullptr;
    const Algorithm* algorithm = entry ? FindAlgorithm(entry->Algid) : nullptr;
    if (algorithm == nullptr || algorithm->kind != AlgorithmKind::cipher) return nullptr;
    EnsureOpenSsl();
    return EVP_get_cipherbyname(algorithm->openssl);
}

// ---- Encoding -----------------------------------------------------------------------

class EnvelopedEncoder : public Message {
public:
    explicit EnvelopedEncoder(const CMSG_STREAM_INFO* stream) : sink_(stream) {}
    ~EnvelopedEncoder() override {
        // Once the chain is built out_ is its last link and is freed with it; out_ is freed alone
        // only when Init stopped before that point.
        if (chain_ != nullptr) {
            BIO_free_all(chain_);
        } else {
            BIO_free(out_);
        }
        CMS_ContentInfo_free(cms_);
    }

    bool Init(const CMSG_ENVELOPED_ENCODE_INFO& info) {
        const EVP_CIPHER* cipher = CipherOfOid(info.ContentEncryptionAlgorithm.pszObjId);
        if (cipher == nullptr) return Fail(Code(CRYPT_E_UNKNOWN_ALGO));
        if (info.cRecipients == 0 || info.rgpRecipients == nullptr) return Fail(Code(E_INVALIDARG));
        // CMS_PARTIAL leaves the structure open so that recipients can be added below, CMS_STREAM
        // leaves the content to be written later, and CMS_BINARY keeps it from being converted as
        // text.
        cms_ = CMS_encrypt(nullptr, nullptr, cipher, CMS_STREAM | CMS_PARTIAL | CMS_BINARY);
        if (cms_ == nullptr) return OpenSslFailure(NTE_FAIL);
        for (DWORD i = 0; i < info.cRecipients; ++i) {
            if (info.rgpRecipients[i] == nullptr) return Fail(Code(E_INVALIDARG));
            // The add1 call takes what it needs of the certificate for itself, so the temporary
            // X509 can go at the end of each round.
            const X509Ptr recipient = CertificateOfInfo(*info.rgpRecipients[i]);
            if (!recipient) return Fail(Code(CRYPT_E_ASN1_BADTAG));
            // With the key parameters open, a GOST key learns the content cipher, whose
            // parameters its key transport uses; other keys do not take the control.
            CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms_, recipient.get(), CMS_KEY_PARAM);
            if (ri == nullptr) return OpenSslFailure(CRYPT_E_UNKNOWN_ALGO);
            EVP_PKEY_CTX_ctrl(CMS_RecipientInfo_get0_pkey_ctx(ri), -1, -1, EVP_PKEY_CTRL_CIPHER,
                              EVP_CIPHER_get_nid(cipher), nullptr);
            // A key that refuses the control leaves entries in OpenSSL's error queue. That is an
            // expected outcome, so they are dropped and the recipient stays.
            ClearOpenSslErrors();
        }
        out_ = BIO_new(OutputMethod());
        if (out_ == nullptr) return OpenSslFailure(NTE_NO_MEMORY);
        // The write method finds its way back to the encoder through this raw pointer, so the
        // object must not move while the BIO exists.
        BIO_set_data(out_, this);
        BIO_set_init(out_, 1);
        // The content key is made and sent to each recipient here.
        chain_ = BIO_new_CMS(out_, cms_);
        if (chain_ == nullptr) return OpenSslFailure(NTE_BAD_KEY);
        return true;
    }

    BOOL Update(const BYTE* data, DWORD size, BOOL final) override {
        if (finished_) return Fail(Code(CRYPT_E_MSG_ERROR));
        while (size > 0) {
            // BIO_write takes an int while size is a DWORD, so a large buffer goes in parts:
            // 3000000000 bytes are offered as 2147483647 and then 852516353. It may also accept
            // less than offered, which is why the loop advances by n.
            const int n = BIO_write(chain_, data, static_cast<int>(std::min<DWORD>(size, INT_MAX)));
            if (n <= 0) return WriteFailed();
            data += n;
            size -= static_cast<DWORD>(n);
            contentWritten_ = true;
        }
        if (!final) return TRUE;
        // Set before the closing steps, so that a final update that fails cannot be repeated on a
        // half-finished chain.
        finished_ = true;
        EVP_CIPHER_CTX* cipher = nullptr;
        BIO_get_cipher_ctx(chain_, &cipher);
        // contentWritten_ remembers earlier updates too, so an empty final update after real
        // content takes the normal path. A block cipher does so even for an empty message, since
        // its padding yields one encrypted block.
        if (!contentWritten_ && cipher != nullptr && EVP_CIPHER_CTX_get_block_size(cipher) == 1) {
            return WriteWhole();
        }
        // The flush makes the cipher give up its last block and the encoder write the closing
        // bytes, all of which still pass through the output BIO.
        if (BIO_flush(chain_) <= 0) return WriteFailed();
        // Freeing the chain takes out_ with it. Both pointers are cleared so that the destructor
        // does not free them again.
        BIO_free_all(chain_);
        chain_ = nullptr;
        out_ = nullptr;
        // The output BIO passes its pieces on with final false, so the end of the message is
        // announced here by an empty piece of its own.
        return sink_.Write(nullptr, 0, true) ? TRUE : FALSE;
    }

    BOOL GetParam(DWORD type, DWORD /*index*/, void* data, DWORD* size) override {
        switch (type) {
            case CMSG_TYPE_PARAM:
                return DeliverDword(CMSG_ENVELOPED, data, size);
            case CMSG_CONTENT_PARAM:
                // When streaming, the content went to the callback piece by piece and nothing was
                // kept to hand out.
                if (sink_.Streaming()) return Fail(Code(E_INVALIDARG));
                if (!finished_) return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
                return DeliverBytes(sink_.Kept().data(), sink_.Kept().size(), data, size);
            default:
                return Fail(Code(E_INVALIDARG));
        }
    }

    BOOL Control(DWORD, DWORD, const void*) override { return Fail(Code(CRYPT_E_CONTROL_TYPE)); }

private:
    static BIO_METHOD* OutputMethod() {
        // One method table serves all encoders. It is made on first use and stays for the life of
        // the process, so a BIO can still use it while static objects are being destroyed.
        static BIO_METHOD* method = [] {
            BIO_METHOD* m =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "CryptMsg output");
            BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
                auto* self = static_cast<EnvelopedEncoder*>(BIO_get_data(bio));
                if (self->sink_.Write(reinterpret_cast<const BYTE*>(data),
                                      static_cast<std::size_t>(size), false)) {
                    return size;
                }
                // The callback's error is saved at once, because the OpenSSL code that unwinds
                // from here may change the thread's last error before WriteFailed reports it.
                self->callbackError_ = GetLastError();
                self->callbackFailed_ = true;
                return -1;
            });
            BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
                // BIO_flush passes through the chain down to this BIO and would count as failed if
                // the command were answered with 0. Nothing is buffered here, so there is no work
                // to do.
                return command == BIO_CTRL_FLUSH ? 1 : 0;
            });
            return m;
        }();
        return method;
    }

    bool OpenSslFailure(HRESULT code) {
        ClearOpenSslErrors();
        return Fail(Code(code));
    }

    // OpenSSL's streaming output puts out the message's first bytes together with the
    // first encrypted ones. A stream mode such as GOST 28147-89's makes none of empty
    // content, so there is nothing to flush and the flush fails. Such a message goes out
    // whole instead, with its empty encrypted content.
    BOOL WriteWhole() {
        // The returned address is that of the encrypted content field itself, so assigning through
        // it changes the message.
        ASN1_OCTET_STRING** content = CMS_get0_content(cms_);
        if (content == nullptr) return OpenSslFailure(NTE_FAIL);
        if (*content == nullptr) *content = ASN1_OCTET_STRING_new();
        // Setting zero bytes leaves a string that is present but empty, rather than absent. The
        // flag cleared next marks streamed content, which would be encoded with an indefinite
        // length.
        if (*content == nullptr || ASN1_OCTET_STRING_set(*content, nullptr, 0) != 1) {
            return OpenSslFailure(NTE_NO_MEMORY);
        }
        (*content)->flags &= ~ASN1_STRING_FLAG_NDEF;
        // Without this step BIO_free_all would also free out_, which the encoding below still
        // writes to.
        BIO_pop(out_);  // the rest of the chain goes unflushed
        BIO_free_all(chain_);
        chain_ = nullptr;
        const bool written = i2d_CMS_bio(out_, cms_) == 1;
        BIO_free(out_);
        out_ = nullptr;
        if (!written) return WriteFailed();
        return sink_.Write(nullptr, 0, true) ? TRUE : FALSE;
    }

    BOOL WriteFailed() {
        ClearOpenSslErrors();
        // If the caller's callback refused the output, its own error is reported rather than a
        // general one for the OpenSSL call that failed as a result.
        return Fail(callbackFailed_ ? callbackError_ : Code(NTE_FAIL));
    }

    Sink sink_;
    CMS_ContentInfo* cms_ = nullptr;
    BIO* out_ = nullptr;
    BIO* chain_ = nullptr;
    bool finished_ = false;
    bool contentWritten_ = false;
    bool callbackFailed_ = false;
    DWORD callbackError_ = 0;
};

// ---- Decoding -----------------------------------------------------------------------

class EnvelopedDecoder : public Message {
public:
    explicit EnvelopedDecoder(const CMSG_STREAM_INFO* stream) : sink_(stream) {}
    ~EnvelopedDecoder() override {
        if (cipherChain_ != nullptr) BIO_free_all(cipherChain_);
        CMS_ContentInfo_free(cms_);
    }

    BOOL Update(const BYTE* data, DWORD size, BOOL final) override {
        // An error in the message is final: the parser may have stopped in the middle of an
        // element, so later updates repeat the first error.
        if (error_ != 0) return Fail(error_);
        if (finalSeen_) return Fail(Code(CRYPT_E_MSG_ERROR));
        // Recorded before parsing, because a later decrypt control uses it to tell whether it has
        // to finish the message itself.
        finalSeen_ = final != FALSE;
        // Content arriving while nothing is pending is taken from the caller's buffer.
        const bool direct = pending_.empty();
        if (!direct) der::Append(pending_, data, size);
        const BYTE* p = direct ? data : pending_.data();
        const std::size_t n = direct ? size : pending_.size();
        std::size_t used = 0;
        if (!Parse(p, n, used)) return Broken();
        if (direct) {
            // Only the unread rest is copied. If 1000 bytes arrive and the last 10 are the start
            // of an incomplete element, just those 10 go to pending_ and are parsed again together
            // with the next update.
            if (n > used) pending_.assign(p + used, p + n);
        } else {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        }
        if (!finalSeen_) return TRUE;
        // The final update must bring the parser past the end of the outermost element; anything
        // less is a truncated message.
        if (step_ != Step::done) {
            SetLastError(Code(CRYPT_E_STREAM_INSUFFICIENT_DATA));
            return Broken();
        }
        // Without a key yet the message is complete but still encrypted; Control then finishes it.
        if (decrypting_ && !Finish()) return Broken();
        return TRUE;
    }

    BOOL GetParam(DWORD type, DWORD index, void* data, DWORD* size) override {
        if (type == CMSG_TYPE_PARAM) return DeliverDword(CMSG_ENVELOPED, data, size);
        // These parameters belong to signed messages, so they get an error of their own rather
        // than the one for an unknown type.
        if (type == CMSG_CMS_SIGNER_INFO_PARAM || type == CMSG_ENCODED_MESSAGE) {
            return Fail(Code(CRYPT_E_INVALID_MSG_TYPE));
        }
        if (type == CMSG_CONTENT_PARAM) {
            if (sink_.Streaming()) return Fail(Code(E_INVALIDARG));
            // The two checks tell the caller apart what is lacking: no decrypt control so far, or
            // a control that came but content that has not been decrypted to its end.
            if (!decrypting_) return Fail(Code(CRYPT_E_NOT_DECRYPTED));
            if (!finished_) return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
            return DeliverBytes(sink_.Kept().data(), sink_.Kept().size(), data, size);
        }
        if (type != CMSG_ENVELOPE_ALGORITHM_PARAM && type != CMSG_RECIPIENT_COUNT_PARAM &&
            type != CMSG_RECIPIENT_INFO_PARAM) {
            return Fail(Code(E_INVALIDARG));
        }
        // cms_ is set as soon as the header has been parsed, in the middle of the stream. A caller
        // can therefore list the recipients and choose a key before the content has arrived.
        if (cms_ == nullptr) return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
        STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms_);
        const int count = sk_CMS_RecipientInfo_num(recipients);
        if (type == CMSG_ENVELOPE_ALGORITHM_PARAM) {
            Layout layout(sizeof(CRYPT_ALGORITHM_IDENTIFIER));
            layout.PutAlgorithm(0, algorithmOid_, algorithmParameters_);
            return layout.Deliver(data, size);
        }
        if (type == CMSG_RECIPIENT_COUNT_PARAM) {
            return DeliverDword(static_cast<DWORD>(count), data, size);
        }
        if (index >= static_cast<DWORD>(count)) {
            return Fail(Code(CRYPT_E_INVALID_INDEX));
        }
        // Only recipients named by issuer and serial number can be shown as a CERT_INFO.
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(recipients, static_cast<int>(index));
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        // A recipient named by a subject key identifier passes the first two tests but leaves
        // issuer and serial null.
        if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS ||
            CMS_RecipientInfo_ktri_get0_signer_id(ri, &keyId, &issuer, &serial) != 1 ||
            issuer == nullptr || serial == nullptr) {
            ClearOpenSslErrors();
            return Fail(Code(CRYPT_E_UNKNOWN_ALGO));
        }
        Bytes issuerDer, serialDer;
        if (!Encoded(issuer, i2d_X509_NAME, issuerDer) ||
            !Encoded(serial, i2d_ASN1_INTEGER, serialDer)) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        // The DER INTEGER is read back to reach its value bytes, which CERT_INFO wants lowest
        // first: 02 02 12 34 becomes 34 12.
        der::Element integer;
        if (der::ReadElement(serialDer.data(), serialDer.size(), integer) != der::Read::ok) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        // Only the issuer and the serial number are filled in. The other CERT_INFO fields stay
        // zero, as Layout zeroes the head.
        Layout layout(sizeof(CERT_INFO));
        layout.PutBlob(offsetof(CERT_INFO, Issuer), issuerDer);
        layout.PutBlob(offsetof(CERT_INFO, SerialNumber), der::LittleEndianOfInteger(integer));
        return layout.Deliver(data, size);
    }

    BOOL Control(DWORD /*flags*/, DWORD type, const void* para) override {
        if (type == CMSG_CTRL_DEL_SIGNER || type == CMSG_CTRL_ADD_CMS_SIGNER_INFO) {
            return Fail(Code(CRYPT_E_INVALID_MSG_TYPE));
        }
        if (type != CMSG_CTRL_DECRYPT) return Fail(Code(CRYPT_E_CONTROL_TYPE));
        const auto* decrypt = static_cast<const CMSG_CTRL_DECRYPT_PARA*>(para);
        if (decrypt == nullptr || decrypt->cbSize < sizeof *decrypt) {
            return Fail(Code(E_INVALIDARG));
        }
        if (error_ != 0) return Fail(error_);
        if (cms_ == nullptr) return Fail(Code(CRYPT_E_STREAM_MSG_NOT_READY));
        // The flag is set only after a key has opened the message, so a call that fails with the
        // wrong key does not block another try with a different key or recipient.
        if (decrypting_) return Fail(Code(CRYPT_E_ALREADY_DECRYPTED));
        STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms_);
        if (decrypt->dwRecipientIndex >= static_cast<DWORD>(sk_CMS_RecipientInfo_num(recipients))) {
            return Fail(Code(CRYPT_E_INVALID_INDEX));
        }
        CMS_RecipientInfo* ri =
            sk_CMS_RecipientInfo_value(recipients, static_cast<int>(decrypt->dwRecipientIndex));
        if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS) {
            return Fail(Code(CRYPT_E_UNKNOWN_ALGO));
        }
        // Nothing of the parameters reaches OpenSSL unchecked.
        if (const HRESULT hr =
                CheckContentEncryptionParameters(algorithmOid_, algorithmParameters_)) {
            return Fail(Code(hr));
        }
        // This check reads the recipient from the bytes as they came in, not from OpenSSL's parsed
        // object, and has to precede the use of the private key.
        if (const HRESULT hr = CheckRecipient(decrypt->dwRecipientIndex)) return Fail(Code(hr));
        EvpPkeyPtr key = ProviderKey(decrypt->hCryptProv, decrypt->dwKeySpec);
        if (!key) return FALSE;
        // set0 hands the key over to the recipient, hence the release. Setting null afterwards, on
        // failure and success alike, frees it, so the private key does not stay with the message.
        CMS_RecipientInfo_set0_pkey(ri, key.release());
        if (CMS_RecipientInfo_decrypt(cms_, ri) != 1) {
            CMS_RecipientInfo_set0_pkey(ri, nullptr);
            ClearOpenSslErrors();
            return Fail(Code(NTE_BAD_DATA));
        }
        CMS_RecipientInfo_set0_pkey(ri, nullptr);
        // The chain is built only for the cipher context that OpenSSL prepares in it; content is
        // fed to that context directly. The null BIO stands in as the source that CMS_dataInit
        // expects.
        BIO* source = BIO_new(BIO_s_null());
        cipherChain_ = source ? CMS_dataInit(cms_, source) : nullptr;
        if (cipherChain_ == nullptr) {
            // On failure CMS_dataInit leaves the BIO it was given to the caller; on success the
            // chain owns it.
            BIO_free(source);
            ClearOpenSslErrors();
            return Fail(Code(CRYPT_E_UNKNOWN_ALGO));
        }
        BIO_get_cipher_ctx(cipherChain_, &cipher_);
        if (cipher_ == nullptr) {
            ClearOpenSslErrors();
            return Fail(Code(CRYPT_E_UNKNOWN_ALGO));
        }
        decrypting_ = true;
        // What came in before is decrypted now; a message that is all in is finished.
        const Bytes held = std::move(held_);
        held_ = Bytes();
        // The held bytes have to pass through the cipher before those of later updates, since its
        // state runs on from piece to piece. From here a failure is permanent: the state has
        // advanced, and part of the output may already be with the callback.
        if (!Decrypt(held.data(), held.size())) return Broken();
        // finalSeen_ together with a clear error_ means the parser reached Step::done, because
        // Update records an error for a message that ends early.
        if (finalSeen_ && !Finish()) return Broken();
        return TRUE;
    }

private:
    // Each state names the element expected next, in the order of the message grammar. Only
    // content, pieces, afterContent and trailer may also meet the end of an open element.
    enum class Step {
        contentInfo,
        contentType,
        explicitContent,
        envelopedData,
        version,
        recipients,
        encryptedContentInfo,
        innerType,
        algorithm,
        content,
        pieces,
        afterContent,
        trailer,
        done
    };

    struct Frame {
        // An indefinite element ends with the two zero bytes 00 00, a definite one when absolute_
        // reaches end.
        bool indefinite;
        uint64_t end;  // absolute offset, when definite
    };

    // Frames open while the encrypted content is read: content info, [0], enveloped data,
    // encrypted content info.
    static constexpr std::size_t kContentInfoDepth = 4;

    template <class T>
    static bool Encoded(T* object, int (*encode)(const T*, unsigned char**), Bytes& out) {
        unsigned char* buffer = nullptr;
        // Given a null buffer pointer, the encoder allocates the output itself; it is copied into
        // out and released with OpenSSL's own free function.
        const int n = encode(object, &buffer);
        if (n <= 0) {
            ClearOpenSslErrors();
            return false;
        }
        out.assign(buffer, buffer + n);
        OPENSSL_free(buffer);
        return true;
    }

    BOOL Broken() {
        error_ = GetLastError();
        // An error_ of 0 means a usable message, so a callback that refused output without setting
        // a last error must still leave a code here.
        if (error_ == 0) error_ = Code(CRYPT_E_MSG_ERROR);
        return FALSE;
    }

    // Whether an element of size bytes starting here stays inside every open element.
    bool Fits(uint64_t size) const {
        // Checking the innermost frame alone would not do, as it may be indefinite inside a
        // definite one. With an outer end at 114, a 6-byte element at offset 110 would reach 116
        // and is rejected whatever lies between.
        for (const Frame& frame : frames_) {
            if (!frame.indefinite && absolute_ + size > frame.end) return false;
        }
        return true;
    }

    bool Bad() { return Fail(Code(CRYPT_E_ASN1_BADTAG)); }

    // The recipient's own encoding: OpenSSL keeps the recipients in the order of the set.
    HRESULT CheckRecipient(DWORD index) const {
        der::Element set, recipient;
        if (der::ReadElement(recipientInfos_.data(), recipientInfos_.size(), set) !=
            der::Read::ok) {
            return CRYPT_E_ASN1_CORRUPT;
        }
        der::Reader reader(set);
        // Runs index + 1 times, so that recipient holds the wanted element at the end; index 0
        // reads just the first one.
        for (DWORD i = 0; i <= index; ++i) {
            if (!reader.Next(recipient)) return CRYPT_E_ASN1_CORRUPT;
        }
        return CheckKeyTransportRecipient(recipient);
    }

    // Consumes what it can; false when the bytes are not an enveloped message.
    bool Parse(const BYTE* p, std::size_t n, std::size_t& used) {
        // Each turn consumes bytes, changes the state or returns. A return of true with used below
        // n means the next element is not all in; the state stays as it was, so the next call
        // starts again at that element's first byte.
        for (;;) {
            const BYTE* at = p + used;
            const std::size_t left = n - used;
            // used counts within this call's buffer and absolute_ through the whole message, so
            // both have to move together for the frame ends to stay right.
            const auto consume = [&](std::size_t count) {
                used += count;
                absolute_ += count;
            };
            // Content is passed on as it comes, unlike header elements, which wait until they are
            // complete. With 300 bytes of a 1000-byte piece in hand, those 300 go on and
            // primitiveLeft_ drops to 700.
            if (primitiveLeft_ > 0) {
                const auto take =
                    static_cast<std::size_t>(std::min<uint64_t>(left, primitiveLeft_));
                if (take == 0) return true;
                if (!Content(at, take)) return false;
                consume(take);
                primitiveLeft_ -= take;
                continue;
            }
            // The outermost element has been closed, so further bytes do not belong to the
            // message.
            if (step_ == Step::done) return left == 0 ? true : Fail(Code(CRYPT_E_MSG_ERROR));

            // The end of the innermost open element, where the grammar allows one.
            if (step_ == Step::content || step_ == Step::pieces || step_ == Step::afterContent ||
                step_ == Step::trailer) {
                if (frames_.empty()) {
                    step_ = Step::done;
                    continue;
                }
                const Frame& top = frames_.back();
                bool ended = false;
                if (top.indefinite) {
                    // One byte is not enough to tell the end marker 00 00 from the header of
                    // another element.
                    if (left < 2) return true;
                    ended = at[0] == 0 && at[1] == 0;
                    // The marker itself takes up two bytes, which must lie inside any definite
                    // element further out.
                    if (ended && !Fits(2)) return Bad();
                } else {
                    // Equality is enough, because Fits keeps elements from running past the end of
                    // a definite frame.
                    ended = absolute_ == top.end;
                }
                if (ended) {
                    // top refers into frames_, so it has to be read before pop_back removes it.
                    if (top.indefinite) consume(2);
                    frames_.pop_back();
                    // Closing a nested string takes the depth from six to five and more pieces may
                    // follow; closing the [0] around them leaves four, and the content is over.
                    if (step_ == Step::pieces && frames_.size() == kContentInfoDepth) {
                        step_ = Step::afterContent;
                    } else if (step_ == Step::content || step_ == Step::afterContent) {
                        // Reached from content when the encrypted content is absent, which the
                        // grammar allows. Either way encrypted content info has just been closed
                        // and three frames remain.
                        step_ = Step::trailer;
                    }
                    continue;
                }
                // After the content, encrypted content info has no further fields, so only its end
                // may follow.
                if (step_ == Step::afterContent) return Bad();
            }

            der::Header header;
            const der::Read read = der::ReadHeader(at, left, header);
            if (read == der::Read::more) return true;
            if (read == der::Read::bad) return Bad();
            const uint64_t whole = header.headerSize + (header.indefinite ? 0 : header.length);
            // The size of an indefinite element is not known beforehand, so only its header is
            // checked here; its inner elements and its end marker are checked as they are reached.
            if (!Fits(header.indefinite ? header.headerSize : whole)) return Bad();

            // Elements of the header are taken whole.
            const auto element = [&](BYTE tag, Bytes& out) -> int {
                der::Element e;
                const der::Read r = der::ReadElement(at, left, e);
                if (r == der::Read::more) return 0;
                if (r == der::Read::bad || e.header.tag != tag || !Fits(e.size)) return -1;
                // The copy includes tag and length, so that ReadHeaderDone can join the stored
                // elements just as they are.
                out.assign(e.begin, e.end());
                consume(e.size);
                return 1;
            };
            const auto open = [&](BYTE tag, Step next) {
                if (header.tag != tag) return false;
                // The end must be computed before consume moves absolute_. A SEQUENCE at offset 10
                // with a 4-byte header and length 100 has whole at 104 and ends at 114.
                frames_.push_back(Frame{header.indefinite, absolute_ + whole});
                consume(header.headerSize);
                step_ = next;
                return true;
            };
            int got = 1;  // 0: the element is not all in yet; -1: it is wrong
            switch (step_) {
                case Step::contentInfo:
                    if (!open(0x30, Step::contentType)) return Bad();
                    break;
                case Step::contentType: {
                    Bytes oid;
                    got = element(0x06, oid);
                    if (got != 1) break;
                    if (oid != der::Oid(szOID_RSA_envelopedData)) {
                        return Fail(Code(CRYPT_E_INVALID_MSG_TYPE));
                    }
                    step_ = Step::explicitContent;
                    break;
                }
                case Step::explicitContent:
                    if (!open(0xA0, Step::envelopedData)) return Bad();
                    break;
                case Step::envelopedData:
                    if (!open(0x30, Step::version)) return Bad();
                    break;
                case Step::version:
                    got = element(0x02, version_);
                    if (got == 1) step_ = Step::recipients;
                    break;
                case Step::recipients:
                    // The originator information is optional and may come once. A second [0] finds
                    // originator_ filled, goes to the other branch and fails there on its tag.
                    if (header.tag == 0xA0 && originator_.empty()) {
                        got = element(0xA0, originator_);
                    } else {
                        got = element(0x31, recipientInfos_);
                        if (got == 1) step_ = Step::encryptedContentInfo;
                    }
                    break;
                case Step::encryptedContentInfo:
                    if (!open(0x30, Step::innerType)) return Bad();
                    break;
                case Step::innerType:
                    got = element(0x06, innerType_);
                    if (got == 1) step_ = Step::algorithm;
                    break;
                case Step::algorithm:
                    got = element(0x30, algorithm_);
                    if (got != 1) break;
                    // Must succeed before content is read: from here on cms_ is set, and
                    // parameters and the decrypt control become available.
                    if (!ReadHeaderDone()) return false;
                    step_ = Step::content;
                    break;
                case Step::content:
                    if (header.tag == 0x80) {  // the whole content in one piece
                        consume(header.headerSize);
                        // A length of 0 is fine: the next turn skips the content branch and goes
                        // on in afterContent.
                        primitiveLeft_ = header.length;
                        step_ = Step::afterContent;
                    } else if (!open(0xA0, Step::pieces)) {
                        return Bad();
                    }
                    break;
                case Step::pieces:
                    // An octet string is a piece of ciphertext, and the state stays the same for
                    // the next one. A constructed string may hold further pieces and opens one
                    // more frame.
                    if (header.tag == 0x04) {
                        consume(header.headerSize);
                        primitiveLeft_ = header.length;
                    } else if (!open(0x24, Step::pieces)) {
                        return Bad();
                    }
                    break;
                case Step::trailer: {
                    Bytes ignored;  // unprotected attributes
                    // Attributes may stand only directly after encrypted content info, while
                    // content info, [0] and enveloped data are still open.
                    if (frames_.size() != 3) return Bad();
                    got = element(0xA1, ignored);
                    break;
                }
                default:
                    return Bad();
            }
            if (got == 0) return true;
            if (got < 0) return Bad();
        }
    }

    // The header is complete: OpenSSL reads it without the content.
    bool ReadHeaderDone() {
        // The containers are written with indefinite lengths, so no sizes have to be worked out
        // and the original ones, which count the content, do not matter.
        Bytes header{0x30, 0x80};
        der::Append(header, der::Oid(szOID_RSA_envelopedData));
        der::Append(header, Bytes{0xA0, 0x80, 0x30, 0x80});
        der::Append(header, version_);
        der::Append(header, originator_);
        der::Append(header, recipientInfos_);
        der::Append(header, Bytes{0x30, 0x80});
        der::Append(header, innerType_);
        der::Append(header, algorithm_);
        // Four containers were opened above, and each needs its two-byte end marker, which makes
        // eight zero bytes.
        header.insert(header.end(), 8, 0);
        const unsigned char* p = header.data();
        cms_ = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(header.size()));
        der::Element algorithm;
        if (cms_ == nullptr || CMS_get0_RecipientInfos(cms_) == nullptr ||
            der::ReadElement(algorithm_.data(), algorithm_.size(), algorithm) != der::Read::ok ||
            !der::DecodeAlgorithm(algorithm, algorithmOid_, algorithmParameters_)) {
            ClearOpenSslErrors();
            CMS_ContentInfo_free(cms_);
            // A null cms_ is what tells GetParam and Control that the header is not ready, so it
            // must not be left pointing at the freed object.
            cms_ = nullptr;
            return Bad();
        }
        return true;
    }

    bool Content(const BYTE* data, std::size_t size) {
        if (!decrypting_) {
            der::Append(held_, data, size);
            return true;
        }
        return Decrypt(data, size);
    }

    bool Decrypt(const BYTE* data, std::size_t size) {
        constexpr std::size_t kPiece = 65536;
        while (size > 0) {
            // Large content is cut up to limit the output buffer and to fit the int that OpenSSL
            // takes: 150000 bytes go through as 65536, 65536 and 18928.
            const std::size_t piece = std::min(size, kPiece);
            // The cipher may release a block it held back from the previous piece, so the output
            // can be longer than the input.
            output_.resize(piece + EVP_MAX_BLOCK_LENGTH);
            int length = 0;
            if (EVP_CipherUpdate(cipher_, output_.data(), &length, data, static_cast<int>(piece)) !=
                1) {
                ClearOpenSslErrors();
                return Fail(Code(NTE_BAD_DATA));
            }
            // A short piece may yield nothing yet while the cipher waits for a full block. The
            // sink is then not called, so the callback gets no empty piece in mid-message.
            if (length > 0 &&
                !sink_.Write(output_.data(), static_cast<std::size_t>(length), false)) {
                return false;
            }
            data += piece;
            size -= piece;
        }
        return true;
    }

    // Damaged content (a wrong padding) shows here.
    bool Finish() {
        // The last step yields at most one block.
        output_.resize(EVP_MAX_BLOCK_LENGTH);
        int length = 0;
        finished_ = true;
        if (EVP_CipherFinal_ex(cipher_, output_.data(), &length) != 1) {
            ClearOpenSslErrors();
            return Fail(Code(NTE_BAD_DATA));
        }
        // Written even when length is 0, because this is the one call that tells the callback the
        // content has ended.
        return sink_.Write(output_.data(), static_cast<std::size_t>(length), true);
    }

    Sink sink_;
    DWORD error_ = 0;
    bool finalSeen_ = false;
    bool decrypting_ = false;
    bool finished_ = false;

    Step step_ = Step::contentInfo;
    std::vector<Frame> frames_;
    uint64_t absolute_ = 0;       // bytes consumed from the start of the message
    uint64_t primitiveLeft_ = 0;  // of the content piece being read
    Bytes pending_;               // received, not consumed

    // Each holds one complete element with its tag and length; originator_ stays empty when the
    // message has none.
    Bytes version_, originator_, recipientInfos_, innerType_, algorithm_;
    std::string algorithmOid_;
    Bytes algorithmParameters_;
    CMS_ContentInfo* cms_ = nullptr;

    Bytes held_;  // encrypted content that came before the key
    BIO* cipherChain_ = nullptr;
    EVP_CIPHER_CTX* cipher_ = nullptr;  // owned by the chain
    Bytes output_;
};

}  // namespace

std::unique_ptr<Message> NewEnvelopedEncoder(const CMSG_ENVELOPED_ENCODE_INFO& info,
                                             const CMSG_STREAM_INFO* stream) {
    auto encoder = std::make_unique<EnvelopedEncoder>(stream);
    // On failure the unique_ptr destroys the half-built encoder, whose destructor copes with
    // whatever stage Init reached, and the last error stays as Init set it.
    if (!encoder->Init(info)) return nullptr;
    return encoder;
}

std::unique_ptr<Message> NewEnvelopedDecoder(const CMSG_STREAM_INFO* stream) {
    EnsureOpenSsl();  // the recipients' keys and the content cipher may be GOST ones
    return std::make_unique<EnvelopedDecoder>(stream);
}

}  // namespace tesmar::win32::detail
