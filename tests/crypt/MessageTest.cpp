// The platform's CryptMsg functions and CryptEncodeObject on their own: streaming, the
// decoding of messages that openssl makes, and the changes to a decoded signed message.

#include "DerTree.h"
#include "TestData.h"
#include "crypt_fixture.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using qztest::Pattern;
using qztest::Save;
using namespace tesmar::test;

// Both halves are needed: one names the encoding of certificates, the other that of messages.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// What the stream callback received, call by call.
struct Output {
    std::vector<BYTE> bytes;
    int calls = 0;
    // Set by the last piece; anything that arrives afterwards is reported as a failure by the
    // callback itself.
    bool finalSeen = false;
    // When set, the callback stores nothing and fails, to show how an error travels back through
    // CryptMsgUpdate.
    bool refuse = false;
    // The platform takes a plain function pointer, so the object comes back through the opaque
    // argument. Casting const away is allowed because Stream() stored the address of a non-const
    // object.
    static BOOL WINAPI Callback(const void* arg, BYTE* data, DWORD size, BOOL final) {
        auto* self = static_cast<Output*>(const_cast<void*>(arg));
        if (self->refuse) {
            // The error must be set before returning FALSE, since the update that called back is
            // expected to fail with this very code.
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        EXPECT_FALSE(self->finalSeen) << "output after the final piece";
        self->bytes.insert(self->bytes.end(), data, data + size);
        ++self->calls;
        self->finalSeen = final != FALSE;
        return TRUE;
    }
    // The result holds the address of this object, so an Output must stay where it is and outlive
    // the message that writes to it. The tests declare it before the Message, which is therefore
    // closed first. The indefinite length means that the content size is not announced in advance.
    CMSG_STREAM_INFO Stream() { return {CMSG_INDEFINITE_LENGTH, Callback, this}; }
};

// Owns one message handle and closes it at the end of the scope. Copying is disabled because two
// owners would close the same handle twice.
struct Message {
    HCRYPTMSG h = nullptr;
    explicit Message(HCRYPTMSG message) : h(message) {}
    ~Message() { CryptMsgClose(h); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

// Asks for the size first, then for the data. A failed size query gives an empty vector, which
// callers use as the sign of failure. Structures returned this way hold pointers into the same
// buffer, so the vector must live as long as anything read through it.
std::vector<BYTE> Param(HCRYPTMSG message, DWORD type, DWORD index = 0) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size)) return {};
    std::vector<BYTE> buffer(size);
    EXPECT_TRUE(CryptMsgGetParam(message, type, index, buffer.data(), &size));
    // The second call can report fewer bytes than the first one asked for; the surplus is cut off
    // so that comparisons see only real data.
    buffer.resize(size);
    return buffer;
}

// Works in the same two steps as Param. The type is either an OID string or a small integer
// dressed up as a pointer, so it must not be printed as text.
std::vector<BYTE> Encode(LPCSTR type, const void* value) {
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, type, value, nullptr, &size)) return {};
    std::vector<BYTE> out(size);
    EXPECT_TRUE(CryptEncodeObject(kEncoding, type, value, out.data(), &size));
    return out;
}

class MessageTest : public CryptTest {};

TEST(EncodeObjectTest, EncodesTheMessageParts) {
    BYTE bytes[] = {1, 2, 3};
    CRYPT_DATA_BLOB blob{3, bytes};
    EXPECT_EQ(Hex(Encode(X509_OCTET_STRING, &blob)), "0403010203");
    // 200 does not fit the short length form, which ends at 127. The length becomes 81 C8, and the
    // first eight hex digits show tag, length and one byte of content.
    std::vector<BYTE> long_(200, 0xAB);
    CRYPT_DATA_BLOB longBlob{200, long_.data()};
    EXPECT_EQ(Hex(Encode(X509_OCTET_STRING, &longBlob)).substr(0, 8), "0481C8AB");

    // Values are taken as encoded and put in DER order.
    BYTE first[] = {0x04, 0x01, 0x02};
    BYTE second[] = {0x04, 0x01, 0x01};
    CRYPT_ATTR_BLOB values[] = {{3, first}, {3, second}};
    // The values go in as 02, 01 and come out as 01, 02. The outer length 0x13 is 19: 11 bytes for
    // the OID element and 8 for the SET.
    CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>("1.2.840.113549.1.9.4"), 2, values};
    EXPECT_EQ(Hex(Encode(PKCS_ATTRIBUTE, &attribute)),
              "3013"
              "06092A864886F70D010904"
              "3106"
              "040101"
              "040102");

    struct Case {
        WORD year, month, day;
        const char* der;
    } const times[] = {
        {2027, 1, 1, "170D3237303130313130323033305A"},
        {1950, 6, 15, "170D3530303631353130323033305A"},
        {2050, 1, 1, "180F32303530303130313130323033305A"},
        {1949, 12, 31, "180F31393439313233313130323033305A"},
    };
    for (const Case& c : times) {
        SCOPED_TRACE(c.year);
        // The 999 milliseconds must vanish from the encoding instead of rounding the second up.
        // The zero is the day of the week, which SystemTimeToFileTime ignores.
        SYSTEMTIME st{c.year, c.month, 0, c.day, 10, 20, 30, 999};
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(Hex(Encode(szOID_RSA_signingTime, &ft)), c.der);
        EXPECT_EQ(Hex(Encode(PKCS_UTC_TIME, &ft)), c.der);
    }

    // The blob needs 5 bytes, two for the header and three of content. With room for 2 the call
    // fails but still reports the required size, so a caller can retry.
    DWORD size = 2;
    BYTE small[2];
    EXPECT_FALSE(CryptEncodeObject(kEncoding, X509_OCTET_STRING, &blob, small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 5u);
    // A type for which no encoder is found has its own error, different from that of a value which
    // cannot be encoded, such as the OID below.
    EXPECT_FALSE(CryptEncodeObject(kEncoding, reinterpret_cast<LPCSTR>(7), &blob, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CRYPT_ATTRIBUTE badOid{const_cast<LPSTR>("1.x"), 0, nullptr};
    EXPECT_FALSE(CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, &badOid, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_OID_FORMAT));
}

// The encoder hands out the content while it is fed; a detached one never holds it.
TEST_F(MessageTest, SignedOutputStreamsAsItIsFed) {
    const TestCertificate cert = MakeCertificate(KeyKind::rsa);
    Import(cert);
    StoreHandle store(OpenUserStore(L"My"));
    ContextHandle context(FindByThumbprint(store.h, cert.thumbprint));
    ASSERT_NE(context.p, nullptr);
    // The signer refers to this handle and to the certificate context, so both are declared before
    // the messages and outlive them.
    ProvHandle provider;
    DWORD keySpec = 0;
    ASSERT_TRUE(
        CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider.h, &keySpec, nullptr));
    // Zero-initialised, so the optional members, such as the attributes, count as absent; only
    // what is set below goes into the signature.
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = context.p->pCertInfo;
    signer.hCryptProv = provider.h;
    signer.dwKeySpec = keySpec;
    signer.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
    CERT_BLOB certificate{context.p->cbCertEncoded, context.p->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    // The certificate travels inside the message, which lets openssl verify the signature below
    // without being given the signer separately.
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certificate;

    // Twenty of these blocks make 1310720 bytes, far more than the limits checked below, so
    // content leaking into a detached message could not go unnoticed.
    const std::vector<BYTE> block = Pattern(65536);
    for (DWORD flags : {DWORD{0}, DWORD{CMSG_DETACHED_FLAG}}) {
        SCOPED_TRACE(flags);
        Output output;
        CMSG_STREAM_INFO stream = output.Stream();
        Message message(
            CryptMsgOpenToEncode(kEncoding, flags, CMSG_SIGNED, &info, nullptr, &stream));
        ASSERT_NE(message.h, nullptr);
        std::vector<BYTE> data;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(CryptMsgUpdate(message.h, block.data(), 65536, FALSE));
            data.insert(data.end(), block.begin(), block.end());
            if (flags == 0) {
                // Strictly greater, because the message header and the framing are out as well as
                // the content fed so far.
                EXPECT_GT(output.bytes.size(), data.size());  // this block is out already
            } else {
                EXPECT_LT(output.bytes.size(), 1024u);
            }
        }
        // An update without data but with the final flag ends the content; the signature can only
        // be completed now.
        ASSERT_TRUE(CryptMsgUpdate(message.h, nullptr, 0, TRUE));
        EXPECT_TRUE(output.finalSeen);
        // The message is finished after the final update and must refuse even a single further
        // byte.
        EXPECT_FALSE(CryptMsgUpdate(message.h, block.data(), 1, TRUE));
        if (flags != 0) {
            // Signature and certificate together stay small, whatever the size of the content.
            EXPECT_LT(output.bytes.size(), 4096u);
        }

        const std::string in = Save(Dir(), "signed.p7s", output.bytes);
        const std::string content = Save(Dir(), "content.bin", data);
        // The -noverify option skips only the check of the certificate chain; the signature is
        // still verified. A detached message needs its content supplied, and -binary prevents line
        // ending conversion.
        MustRun("openssl cms -verify -binary -noverify -inform DER -in " + in +
                (flags ? " -content " + content : "") + " -out " + Dir() + "/out.bin");
        EXPECT_EQ(ReadBytes(Dir() + "/out.bin"), data);
    }

    // A callback that refuses fails the update with its error.
    Output refusing;
    refusing.refuse = true;
    CMSG_STREAM_INFO stream = refusing.Stream();
    Message message(CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, &stream));
    // Ten bytes are enough, since the first update already has output to deliver. Were the failure
    // dropped here, a full disk would go unnoticed by the caller.
    EXPECT_FALSE(CryptMsgUpdate(message.h, block.data(), 10, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
}

// Fed a byte at a time, the header becomes known exactly when it is complete.
TEST_F(MessageTest, EnvelopedHeaderIsReadyWhenItIsIn) {
    const TestCertificate rsa = MakeCertificate(KeyKind::rsa, "/CN=RSA");
    const TestCertificate gost = MakeCertificate(KeyKind::gost2012_256, "/CN=GOST");
    // Only the GOST certificate goes into the store, so the search for a matching recipient below
    // has exactly one right answer.
    Import(gost);
    const std::vector<BYTE> data = Pattern(5000);
    const std::string plain = Save(Dir(), "plain.bin", data);
    // Without -stream openssl writes definite lengths; with it the outer lengths are indefinite
    // and the content is split up. The header has to be recognised in both forms.
    for (const char* options : {"", "-stream"}) {
        SCOPED_TRACE(options);
        const std::string out = Dir() + "/enveloped.p7m";
        MustRun(std::string("openssl cms -engine gost -encrypt -binary -gost89 -outform DER ") +
                options + " -in " + plain + " -out " + out + " " + rsa.certPem + " " +
                gost.certPem);
        const std::vector<BYTE> encoded = ReadBytes(out);
        // The header ends where the encrypted content starts ([0], primitive or not).
        const std::string parsed = MustRun("openssl asn1parse -inform DER -in " + out);
        // Searching from the cipher's name on skips the earlier [0] elements, such as the one that
        // wraps the whole envelope.
        const std::size_t line = parsed.find("cont [ 0 ]", parsed.find(":GOST 28147-89"));
        ASSERT_NE(line, std::string::npos) << parsed;
        // Each asn1parse line begins with the element's offset. Going back to the preceding line
        // break finds the start of this line, and stoul stops at the colon after the number.
        const std::size_t headerEnd = std::stoul(parsed.substr(parsed.rfind('\n', line) + 1));

        Output output;
        CMSG_STREAM_INFO stream = output.Stream();
        Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream));
        ASSERT_NE(message.h, nullptr);
        std::size_t fed = 0;
        DWORD size = 0;
        // The query comes before each byte, so fed is the number of bytes already given when the
        // algorithm first becomes available. Success one byte early or late would fail the
        // comparison with headerEnd.
        for (; fed < encoded.size(); ++fed) {
            if (CryptMsgGetParam(message.h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &size))
                break;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
            ASSERT_TRUE(CryptMsgUpdate(message.h, &encoded[fed], 1, FALSE)) << fed;
        }
        EXPECT_EQ(fed, headerEnd);

        const std::vector<BYTE> algorithm = Param(message.h, CMSG_ENVELOPE_ALGORITHM_PARAM);
        // The OID and parameter pointers lead into the vector above, which has to stay in scope
        // while they are used.
        const auto* identifier =
            reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(algorithm.data());
        EXPECT_STREQ(identifier->pszObjId, "1.2.643.2.2.21");
        EXPECT_GT(identifier->Parameters.cbData, 0u);
        DWORD count = 0;
        size = sizeof count;
        ASSERT_TRUE(CryptMsgGetParam(message.h, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size));
        EXPECT_EQ(count, 2u);
        // Each recipient as a CERT_INFO that finds its certificate; only one is here.
        StoreHandle store(OpenUserStore(L"My"));
        // The order of the recipients in the message is not assumed. The index found here is
        // needed later to tell the decrypt control which encrypted key to open.
        std::vector<DWORD> here;
        for (DWORD i = 0; i < count; ++i) {
            const std::vector<BYTE> id = Param(message.h, CMSG_RECIPIENT_INFO_PARAM, i);
            ASSERT_FALSE(id.empty());
            ContextHandle found(CertGetSubjectCertificateFromStore(
                store.h, kEncoding, reinterpret_cast<PCERT_INFO>(const_cast<BYTE*>(id.data()))));
            if (found.p != nullptr) here.push_back(i);
        }
        ASSERT_EQ(here.size(), 1u);
        // With two recipients the valid indices are 0 and 1, so 2 is the first one out of range.
        EXPECT_FALSE(CryptMsgGetParam(message.h, CMSG_RECIPIENT_INFO_PARAM, 2, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));

        // More content before the key is held back, then decrypted with it.
        const std::size_t before = std::min(encoded.size(), fed + 1000);
        ASSERT_TRUE(
            CryptMsgUpdate(message.h, &encoded[fed], static_cast<DWORD>(before - fed), FALSE));
        EXPECT_TRUE(output.bytes.empty());
        ContextHandle recipient(FindByThumbprint(store.h, gost.thumbprint));
        ProvHandle provider;
        DWORD keySpec = 0;
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(recipient.p, 0, nullptr, &provider.h,
                                                      &keySpec, nullptr));
        CMSG_CTRL_DECRYPT_PARA decrypt{sizeof decrypt, provider.h, keySpec, here[0]};
        ASSERT_TRUE(CryptMsgControl(message.h, 0, CMSG_CTRL_DECRYPT, &decrypt));
        // The key can be set only once for a message; the second attempt must not disturb the
        // decryption already under way.
        EXPECT_FALSE(CryptMsgControl(message.h, 0, CMSG_CTRL_DECRYPT, &decrypt));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ALREADY_DECRYPTED));
        // Pieces of 777 bytes do not line up with the cipher's 8-byte blocks, so state has to be
        // carried from one update to the next. Only the piece that reaches the end is marked
        // final.
        for (std::size_t at = before; at < encoded.size(); at += 777) {
            const std::size_t n = std::min<std::size_t>(777, encoded.size() - at);
            ASSERT_TRUE(CryptMsgUpdate(message.h, &encoded[at], static_cast<DWORD>(n),
                                       at + n == encoded.size()));
        }
        EXPECT_TRUE(output.finalSeen);
        EXPECT_EQ(output.bytes, data);
    }
}

// No content at all: the encoder makes an envelope with an empty encrypted content for
// every kind of key, whatever its cipher adds to nothing.
TEST_F(MessageTest, EnvelopeOfNoContent) {
    struct Case {
        KeyKind kind;
        const char* cipher;
    } const cases[] = {
        {KeyKind::rsa, "2.16.840.1.101.3.4.1.42"},
        {KeyKind::gost2012_256, "1.2.643.2.2.21"},
        {KeyKind::gost2012_512, "1.2.643.2.2.21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Info(c.kind).name);
        const TestCertificate cert = MakeCertificate(c.kind);
        Import(cert);
        StoreHandle store(OpenUserStore(L"My"));
        ContextHandle context(FindByThumbprint(store.h, cert.thumbprint));
        ASSERT_NE(context.p, nullptr);
        // The structure wants an array of pointers to CERT_INFO; the address of this single
        // pointer serves as an array of one.
        PCERT_INFO recipient = context.p->pCertInfo;
        CMSG_ENVELOPED_ENCODE_INFO info{};
        info.cbSize = sizeof info;
        info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(c.cipher);
        info.cRecipients = 1;
        info.rgpRecipients = &recipient;
        Output encoded;
        CMSG_STREAM_INFO stream = encoded.Stream();
        {
            Message message(
                CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, &stream));
            ASSERT_NE(message.h, nullptr);
            // The only update is the final one and it has no data, so header, empty content and
            // ending all have to be produced by it.
            ASSERT_TRUE(CryptMsgUpdate(message.h, nullptr, 0, TRUE)) << std::hex << GetLastError();
        }
        EXPECT_TRUE(encoded.finalSeen);

        const std::string in = Save(Dir(), "empty.p7m", encoded.bytes);
        const std::string out = Dir() + "/empty.bin";
        // Puts something into the file first, so that an empty file afterwards shows that openssl
        // wrote an empty result. The name is also shared by all the cases.
        WriteBytes(out, "not decrypted");
        MustRun("openssl cms -engine gost -decrypt -binary -inform DER -in " + in + " -recip " +
                cert.certPem + " -inkey " + cert.keyPem + " -out " + out);
        EXPECT_TRUE(ReadBytes(out).empty());

        ProvHandle provider;
        DWORD keySpec = 0;
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider.h, &keySpec,
                                                      nullptr));
        Output decoded;
        CMSG_STREAM_INFO decodeStream = decoded.Stream();
        Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &decodeStream));
        // The whole message is fed, final flag included, before a key is known. No update follows,
        // so the decrypt control itself has to deliver the final call to the callback.
        ASSERT_TRUE(CryptMsgUpdate(message.h, encoded.bytes.data(),
                                   static_cast<DWORD>(encoded.bytes.size()), TRUE));
        CMSG_CTRL_DECRYPT_PARA decrypt{sizeof decrypt, provider.h, keySpec, 0};
        ASSERT_TRUE(CryptMsgControl(message.h, 0, CMSG_CTRL_DECRYPT, &decrypt));
        EXPECT_TRUE(decoded.finalSeen);
        EXPECT_TRUE(decoded.bytes.empty());
    }
}

TEST_F(MessageTest, BrokenEnvelopedInput) {
    const TestCertificate rsa = MakeCertificate(KeyKind::rsa);
    Import(rsa);
    const std::vector<BYTE> data = Pattern(3000);
    const std::string plain = Save(Dir(), "plain.bin", data);
    const std::string out = Dir() + "/enveloped.p7m";
    MustRun("openssl cms -encrypt -binary -aes256 -outform DER -in " + plain + " -out " + out +
            " " + rsa.certPem);
    const std::vector<BYTE> encoded = ReadBytes(out);
    StoreHandle store(OpenUserStore(L"My"));
    ContextHandle recipient(FindByThumbprint(store.h, rsa.thumbprint));
    ProvHandle provider;
    DWORD keySpec = 0;
    ASSERT_TRUE(
        CryptAcquireCertificatePrivateKey(recipient.p, 0, nullptr, &provider.h, &keySpec, nullptr));
    // Feeds one half, sets the key, then feeds the rest, and stops at the first step that fails.
    // The error is read at once, before closing the message can change it. What was decrypted up
    // to then is returned in either case.
    const auto decode = [&](const std::vector<BYTE>& bytes, DWORD& error) {
        error = 0;
        Output output;
        CMSG_STREAM_INFO stream = output.Stream();
        Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream));
        // With 3000 bytes of content the header lies well within the first half, so the key can be
        // set between the two updates.
        const std::size_t half = bytes.size() / 2;
        CMSG_CTRL_DECRYPT_PARA decrypt{sizeof decrypt, provider.h, keySpec, 0};
        if (!CryptMsgUpdate(message.h, bytes.data(), static_cast<DWORD>(half), FALSE) ||
            !CryptMsgControl(message.h, 0, CMSG_CTRL_DECRYPT, &decrypt) ||
            !CryptMsgUpdate(message.h, bytes.data() + half, static_cast<DWORD>(bytes.size() - half),
                            TRUE)) {
            error = GetLastError();
        }
        return output.bytes;
    };
    DWORD error = 0;
    // The untouched message has to decrypt first; otherwise the errors below could come from the
    // setup and not from the damage.
    EXPECT_EQ(decode(encoded, error), data);
    EXPECT_EQ(error, 0u);

    // The outer length still promises the 20 bytes that are cut off, so the shortage shows when
    // the final update arrives.
    std::vector<BYTE> truncated(encoded.begin(), encoded.end() - 20);
    decode(truncated, error);
    EXPECT_EQ(error, static_cast<DWORD>(CRYPT_E_STREAM_INSUFFICIENT_DATA));

    std::vector<BYTE> damaged = encoded;
    // The last byte of the block before the last: the padding that decrypts from it breaks.
    damaged[damaged.size() - 17] ^= 0xFF;
    decode(damaged, error);
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA));

    // A message must begin with a SEQUENCE, tag 0x30, so the first byte is already wrong and the
    // first update fails.
    std::vector<BYTE> notCms(100, 0x42);
    decode(notCms, error);
    EXPECT_EQ(error, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
}

// Where the parts are in an enveloped message as openssl writes it (DER).
Der& ContentAlgorithm(Der& message) { return message[1][0][2][1]; }
// The steps lead through ContentInfo, its [0] wrapper, EnvelopedData, the encrypted content info
// and the algorithm to the parameters. The index 2 for the content info holds only when no
// originator info precedes the recipients.
Der& ContentParameters(Der& message) { return ContentAlgorithm(message)[1]; }
// The first recipient only, which is enough because the envelopes edited here have one each. Its
// children are version, identifier, key algorithm and encrypted key, in that order.
Der& Recipient(Der& message) { return message[1][0][1][0]; }  // KeyTransRecipientInfo
// The GostR3410-KeyTransport in the recipient's encrypted key, edited.
void EditKeyTransport(Der& message, const std::function<void(Der&)>& edit) {
    // The encrypted key is an OCTET STRING that itself contains DER. The edit sees that inner
    // tree: t[0] holds the encrypted key and its MAC, t[1] the parameter set, the ephemeral key
    // and the UKM.
    Recipient(message)[3].EditInner(edit);
}

// Takes the content octets alone, without tag and length.
Der Oid(const std::string& hex) { return Der::Primitive(0x06, FromHex(hex)); }
// A real OID, but the parameter set of a hash, not of the cipher.
const char kHashParamSet[] = "2A850302021E01";

// Damaged algorithm parameters fail the decrypt control with an error of their own, and
// never reach OpenSSL and the GOST engine, which would take the process down with many of
// them (the GOST 28147-89 parameters with a wrong tag, a key transport with fields of the
// wrong size).
TEST_F(MessageTest, DamagedAlgorithmParametersFailTheDecryption) {
    const TestCertificate gost = MakeCertificate(KeyKind::gost2012_256, "/CN=GOST");
    const TestCertificate rsa = MakeCertificate(KeyKind::rsa, "/CN=RSA");
    Import(gost);
    Import(rsa);
    const std::vector<BYTE> data = Pattern(1000);
    const std::string plain = Save(Dir(), "plain.bin", data);
    // The values index both made and envelopes, so the three must be kept in the same order.
    enum Envelope { gost89, aes, kuznyechik };
    struct Made {
        const TestCertificate* recipient;
        const char* cipher;
    } const made[] = {{&gost, "-gost89"}, {&rsa, "-aes256"}, {&gost, "-kuznyechik-ctr-acpkm"}};
    std::vector<std::vector<BYTE>> envelopes;
    for (const Made& m : made) {
        const std::string out = Dir() + "/made.p7m";
        MustRun(std::string("openssl cms -engine gost -encrypt -binary -outform DER ") + m.cipher +
                " -in " + plain + " -out " + out + " " + m.recipient->certPem);
        // All envelopes use one file name, so the bytes are read back before the next command
        // overwrites it.
        envelopes.push_back(ReadBytes(out));
    }

    struct Case {
        const char* name;
        Envelope envelope;
        // Most edits are a single step: pop_back makes a field one octet too short, and setting
        // the top bit of an OID's last octet says that the arc goes on where nothing follows.
        std::function<void(Der&)> damage;
        HRESULT error;  // S_OK: it decrypts
    } const cases[] = {
        // GOST 28147-89: SEQUENCE { iv OCTET STRING (8), paramSet OBJECT IDENTIFIER }
        {"IV with another tag", gost89, [](Der& m) { ContentParameters(m)[0].tag = 0x03; },
         CRYPT_E_ASN1_BADTAG},
        {"IV of 7 octets", gost89, [](Der& m) { ContentParameters(m)[0].value.pop_back(); },
         CRYPT_E_ASN1_CONSTRAINT},
        {"IV of 9 octets", gost89, [](Der& m) { ContentParameters(m)[0].value.push_back(1); },
         CRYPT_E_ASN1_CONSTRAINT},
        {"parameter set with another tag", gost89,
         [](Der& m) { ContentParameters(m)[1].tag = 0x04; }, CRYPT_E_ASN1_BADTAG},
        {"parameter set unterminated", gost89,
         [](Der& m) { ContentParameters(m)[1].value.back() |= 0x80; }, CRYPT_E_ASN1_CORRUPT},
        {"parameter set cut inside an arc", gost89,
         [](Der& m) { ContentParameters(m)[1].value.resize(2); }, CRYPT_E_ASN1_CORRUPT},
        {"parameter set longer than the parameters", gost89,
         [](Der& m) {
             // The length octet is raised by one without adding content, so the OID claims to
             // reach past the end of its SEQUENCE. It has to go back as raw bytes, since an
             // ordinary node would be encoded with its true length.
             std::vector<BYTE> oid = ContentParameters(m)[1].Encode();
             oid[1] += 1;
             ContentParameters(m)[1] = Der::Raw(oid);
         },
         CRYPT_E_ASN1_EOD},
        {"parameter set unknown", gost89,
         [](Der& m) { ContentParameters(m)[1] = Oid(kHashParamSet); }, CRYPT_E_UNKNOWN_ALGO},
        {"parameter set missing", gost89, [](Der& m) { ContentParameters(m).children.pop_back(); },
         CRYPT_E_ASN1_EOD},
        {"element after the parameter set", gost89,
         [](Der& m) { ContentParameters(m).children.push_back(Der::Primitive(0x05, {})); },
         CRYPT_E_ASN1_CORRUPT},
        {"NULL parameters", gost89, [](Der& m) { ContentParameters(m) = Der::Primitive(0x05, {}); },
         CRYPT_E_ASN1_BADTAG},
        {"no parameters", gost89, [](Der& m) { ContentAlgorithm(m).children.pop_back(); },
         CRYPT_E_ASN1_EOD},

        // The key transport of the GOST recipient.
        {"encrypted key of 31 octets", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t[0][0].value.pop_back(); }); },
         CRYPT_E_ASN1_CONSTRAINT},
        {"MAC of 3 octets", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t[0][1].value.pop_back(); }); },
         CRYPT_E_ASN1_CONSTRAINT},
        {"UKM of 7 octets", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t[1][2].value.pop_back(); }); },
         CRYPT_E_ASN1_CONSTRAINT},
        {"UKM with another tag", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t[1][2].tag = 0x03; }); },
         CRYPT_E_ASN1_BADTAG},
        {"transport parameter set unknown", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t[1][0] = Oid(kHashParamSet); }); },
         CRYPT_E_UNKNOWN_ALGO},
        {"transport parameter set unterminated", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t[1][0].value.back() |= 0x80; }); },
         CRYPT_E_ASN1_CORRUPT},
        {"ephemeral key with another tag", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t[1][1].tag = 0xA1; }); },
         CRYPT_E_ASN1_BADTAG},
        {"no transport parameters", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t.children.pop_back(); }); },
         CRYPT_E_ASN1_EOD},
        {"key transport not a SEQUENCE", gost89,
         [](Der& m) { EditKeyTransport(m, [](Der& t) { t.tag = 0x31; }); }, CRYPT_E_ASN1_BADTAG},
        // The key brings its own parameters: those of the message are not read.
        {"key parameters with another tag", gost89, [](Der& m) { Recipient(m)[2][1].tag = 0x31; },
         S_OK},

        // AES: the IV, an OCTET STRING of 16 octets.
        {"AES IV of 15 octets", aes, [](Der& m) { ContentParameters(m).value.pop_back(); },
         CRYPT_E_ASN1_CONSTRAINT},
        {"AES IV as NULL", aes, [](Der& m) { ContentParameters(m) = Der::Primitive(0x05, {}); },
         CRYPT_E_ASN1_BADTAG},
        {"AES without IV", aes, [](Der& m) { ContentAlgorithm(m).children.pop_back(); },
         CRYPT_E_ASN1_EOD},

        // Kuznyechik: SEQUENCE { ukm OCTET STRING (16) }
        {"Kuznyechik without parameters", kuznyechik,
         [](Der& m) { ContentAlgorithm(m).children.pop_back(); }, CRYPT_E_ASN1_EOD},
        {"Kuznyechik UKM of 8 octets", kuznyechik,
         [](Der& m) { ContentParameters(m)[0].value.resize(8); }, CRYPT_E_ASN1_CONSTRAINT},
    };

    StoreHandle store(OpenUserStore(L"My"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate& recipient = *made[c.envelope].recipient;
        // Parsed anew for each case, so the damage of one case never carries over to the next.
        Der tree = Der::Parse(envelopes[c.envelope]);
        c.damage(tree);
        const std::vector<BYTE> damaged = tree.Encode();
        // Makes sure the edit reached the bytes. Without this, a case that expects successful
        // decryption would pass even if nothing had been damaged.
        ASSERT_NE(damaged, envelopes[c.envelope]);

        ContextHandle context(FindByThumbprint(store.h, recipient.thumbprint));
        ProvHandle provider;
        DWORD keySpec = 0;
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider.h, &keySpec,
                                                      nullptr));
        Output output;
        CMSG_STREAM_INFO stream = output.Stream();
        Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream));
        // Feeding the damaged message must succeed: the parameters are judged only when the key is
        // set, and that is where the error is expected.
        ASSERT_TRUE(
            CryptMsgUpdate(message.h, damaged.data(), static_cast<DWORD>(damaged.size()), TRUE));
        CMSG_CTRL_DECRYPT_PARA decrypt{sizeof decrypt, provider.h, keySpec, 0};
        const BOOL decrypted = CryptMsgControl(message.h, 0, CMSG_CTRL_DECRYPT, &decrypt);
        // GetLastError is read right after the control, before any other call can replace the
        // value. Success counts as 0, which equals S_OK.
        EXPECT_EQ(decrypted ? 0u : GetLastError(), static_cast<DWORD>(c.error));
        if (decrypted) {
            EXPECT_EQ(output.bytes, data);
        }

        // openssl is no judge here: on these bytes it fails or dies itself.
        const std::string in = Save(Dir(), "damaged.p7m", damaged);
        // The old output is removed before the run, so a result left by an earlier case cannot
        // pass for this one.
        const std::string out = Dir() + "/openssl.bin";
        ::unlink(out.c_str());
        // RunCommand is used because failure is the usual outcome here. The ulimit suppresses core
        // dumps, and -debug_decrypt keeps openssl from hiding a failed key decryption behind a
        // random key.
        const CommandResult openssl = RunCommand(
            "ulimit -c 0; openssl cms -engine gost -decrypt -debug_decrypt -binary "
            "-inform DER -in " +
            in + " -recip " + recipient.certPem + " -inkey " + recipient.keyPem + " -out " + out);
        // Both sides must agree: openssl recovers the data exactly in the cases that expect S_OK.
        // The file is read only after a zero status, as it may not exist otherwise.
        EXPECT_EQ(openssl.status == 0 && ReadBytes(out) == data, c.error == S_OK) << openssl.output;
    }
}

// A signer taken out of a decoded message and put back keeps its signature valid, and the
// message encoded again verifies.
TEST_F(MessageTest, SignerInfoOutAndBackIn) {
    const TestCertificate first = MakeCertificate(KeyKind::gost2012_256, "/CN=First");
    const TestCertificate second = MakeCertificate(KeyKind::rsa, "/CN=Second");
    const std::vector<BYTE> data = Pattern(1000);
    const std::string plain = Save(Dir(), "plain.bin", data);
    const std::string out = Dir() + "/signed.p7s";
    // With -nodetach the content is inside the message, so it can be read back below and the
    // re-encoded messages verify without a separate file.
    MustRun("openssl cms -engine gost -sign -nodetach -binary -outform DER -in " + plain +
            " -out " + out + " -signer " + first.certPem + " -inkey " + first.keyPem + " -signer " +
            second.certPem + " -inkey " + second.keyPem);
    const std::vector<BYTE> encoded = ReadBytes(out);

    // Without stream information the message keeps everything itself, which is what allows the
    // content and the whole encoding to be asked for later.
    Message message(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    ASSERT_TRUE(
        CryptMsgUpdate(message.h, encoded.data(), static_cast<DWORD>(encoded.size()), TRUE));
    // This buffer has to outlive the deletion of the signer: the structure points into it and is
    // handed back to the message further down.
    const std::vector<BYTE> info = Param(message.h, CMSG_CMS_SIGNER_INFO_PARAM, 0);
    ASSERT_FALSE(info.empty());
    const auto* signer = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(info.data());
    EXPECT_EQ(signer->dwVersion, 1u);
    EXPECT_EQ(signer->SignerId.dwIdChoice, static_cast<DWORD>(CERT_ID_ISSUER_SERIAL_NUMBER));
    // The hash is that of the 256-bit GOST key, so index 0 is the signer called First and the RSA
    // one stays behind after the deletion.
    EXPECT_STREQ(signer->HashAlgorithm.pszObjId, "1.2.643.7.1.1.2.2");
    EXPECT_GE(signer->AuthAttrs.cAttr, 3u);  // content type, signing time, message digest, ...
    EXPECT_EQ(Param(message.h, CMSG_CONTENT_PARAM), data);

    DWORD index = 0;
    ASSERT_TRUE(CryptMsgControl(message.h, 0, CMSG_CTRL_DEL_SIGNER, &index));
    const std::string alone = Save(Dir(), "alone.p7s", Param(message.h, CMSG_ENCODED_MESSAGE));
    const std::string print =
        MustRun("openssl cms -engine gost -cmsout -print -inform DER -in " + alone);
    // Equal first and last positions mean that the text occurs at most once. Both searches also
    // agree when it is absent, so the next check is needed to make it exactly one signer.
    EXPECT_EQ(print.find("d.issuerAndSerialNumber:"), print.rfind("d.issuerAndSerialNumber:"));
    EXPECT_NE(print.find("d.issuerAndSerialNumber:"), std::string::npos);
    // The remaining signature must still verify, so taking one signer out may not alter the
    // content or the other signer.
    MustRun("openssl cms -engine gost -verify -binary -noverify -inform DER -in " + alone +
            " -out /dev/null");

    // The signature covers the signed attributes, so these have to be written back with exactly
    // the same encoding; any change in them would make the verification below fail.
    ASSERT_TRUE(CryptMsgControl(message.h, 0, CMSG_CTRL_ADD_CMS_SIGNER_INFO, signer));
    const std::string again = Save(Dir(), "again.p7s", Param(message.h, CMSG_ENCODED_MESSAGE));
    const CommandResult verified =
        RunCommand("openssl cms -engine gost -verify -binary -noverify -inform DER -in " + again +
                   " -out " + Dir() + "/again.bin");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(ReadBytes(Dir() + "/again.bin"), data);

    // After the signer is back there are two again, with indices 0 and 1, so 2 is refused.
    index = 2;
    EXPECT_FALSE(CryptMsgControl(message.h, 0, CMSG_CTRL_DEL_SIGNER, &index));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
    DWORD size = 0;
    // Recipients exist only in enveloped messages. Asking a signed one for their number is an
    // error of message type, not a count of zero.
    EXPECT_FALSE(CryptMsgGetParam(message.h, CMSG_RECIPIENT_COUNT_PARAM, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
}

}  // namespace
