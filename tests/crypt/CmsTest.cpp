// qz::Crypt's hashing, signing and enveloping, cross-checked with the openssl command line
// on keys and certificates it makes at test time.

#include "crypt_fixture.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestData.h"
#include "common/Convert.h"
#include "common/crypt/Crypt.h"
#include "common/crypt/CryptAlgorithmIdentifier.h"
#include "common/crypt/Encrypt.h"
#include "common/crypt/Hash.h"
#include "common/crypt/Sign.h"

namespace {

using qztest::ErrorOf;
using qztest::Pattern;
using qztest::Save;
using namespace tesmar::test;
using qz::Crypt::CryptAlgorithmIdentifier;
using qz::Crypt::X509Certificate;

// How often the field is shown as absent in openssl's print of a message.
int Absent(const std::string& printed, const std::string& field) {
    // Looks at what follows each occurrence of the field, past spaces and line breaks. "eContent:
    // <ABSENT>" adds one, while a field followed by a dump of bytes adds nothing.
    int n = 0;
    for (std::size_t at = printed.find(field); at != std::string::npos;
         at = printed.find(field, at + 1)) {
        const std::size_t value = printed.find_first_not_of(" \n", at + field.size());
        if (value != std::string::npos && printed.compare(value, 8, "<ABSENT>") == 0) ++n;
    }
    return n;
}

// The search moves on by one character after each hit, so overlapping matches count separately:
// "aa" occurs twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Records every percentage; answers false from call number cancelAt on (0: never).
struct ProgressLog {
    std::vector<int> reports;
    std::size_t cancelAt = 0;
    qz::ProgressCallback Callback() {
        // The callback keeps a pointer to this object, so the log must stay in place and outlive
        // every copy of the callback.
        return [this](int percentage) {
            reports.push_back(percentage);
            // The report is stored before the answer is worked out, so the refused one is in the
            // list too. With cancelAt 2 the first call sees size 1 and answers true, and the
            // second sees 2 and answers false.
            return cancelAt == 0 || reports.size() < cancelAt;
        };
    }
};

// For tests that don't look at progress: it never cancels.
qz::ProgressCallback Ignore() {
    return [](int) { return true; };
}

class CmsTest : public CryptTest {
protected:
    // A certificate with its key in the current user's "My" store, and its context.
    struct Signer {
        TestCertificate cert;
        X509Certificate context;
    };
    Signer MakeSigner(KeyKind kind, const std::string& subject = "/CN=Signer") {
        Signer signer{MakeCertificate(kind, subject), {}};
        // The context below is built from the certificate's bytes alone and brings no key with it.
        // Signing finds the key through the store, so the import has to be done before the signer
        // is used.
        Import(signer.cert);
        signer.context = X509Certificate(signer.cert.der);
        return signer;
    }

    // openssl cms -verify of the message against data (attached: the content it carries,
    // which must then equal data); the signers' certificates are taken from the message.
    CommandResult Verify(const std::vector<BYTE>& message, const std::vector<BYTE>& data,
                         bool detached) {
        const std::string in = Save(Dir(), "message.p7s", message);
        const std::string content = Save(Dir(), "content.bin", data);
        const std::string out = Dir() + "/verified.bin";
        // -noverify skips only the check of the signers' certificate chains, which certificates
        // made at test time could not pass. The signature over the content is still checked.
        CommandResult result =
            RunCommand("openssl cms -engine gost -verify -binary -noverify -inform DER -in " + in +
                       (detached ? " -content " + content : "") + " -out " + out);
        // For an attached message openssl checks the content inside it, which could be intact and
        // yet not be the data that was meant. The comparison turns that case into a failure with a
        // status of its own, -2.
        if (result.status == 0 && !detached && ReadBytes(out) != data) result.status = -2;
        return result;
    }

    // Gives the raw DER structure as text, for the tests that need the value of a single
    // attribute. It saves under another file name than Verify and Print, so the helpers don't
    // overwrite each other's input.
    std::string Asn1(const std::vector<BYTE>& message) {
        return MustRun("openssl asn1parse -inform DER -in " + Save(Dir(), "parsed.p7", message));
    }

    std::string Print(const std::vector<BYTE>& message) {
        return MustRun("openssl cms -engine gost -cmsout -print -inform DER -in " +
                       Save(Dir(), "printed.p7", message));
    }

    // Keeps the order and the repeats of the list. Both matter: a signer given twice signs twice,
    // and the first recipient decides the cipher of an envelope.
    static std::vector<X509Certificate> Contexts(const std::vector<const Signer*>& signers) {
        std::vector<X509Certificate> list;
        for (const Signer* s : signers) list.emplace_back(s->cert.der);
        return list;
    }
};

// ---- Signing ------------------------------------------------------------------------

TEST_F(CmsTest, SignedMessagesVerifyWithOpenssl) {
    const std::vector<BYTE> data = Pattern(100000);
    std::vector<BYTE> other = data;
    // One flipped bit is enough to make the hash differ, so verifying against this copy must fail.
    other[50000] ^= 1;
    for (KeyKind kind : {KeyKind::rsa, KeyKind::gost2012_256, KeyKind::gost2012_512}) {
        const Signer signer = MakeSigner(kind);
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(Info(kind).name) + (detached ? " detached" : " attached"));
            const std::vector<BYTE> message =
                qz::Crypt::Sign(data.data(), static_cast<DWORD>(data.size()), Contexts({&signer}),
                                detached, Ignore());
            const CommandResult good = Verify(message, data, detached);
            EXPECT_EQ(good.status, 0) << good.output;
            // Only a detached message can be checked against other data, since an attached one
            // brings its own content.
            if (detached) {
                EXPECT_NE(Verify(message, other, true).status, 0);
            }
            const std::string printed = Print(message);
            EXPECT_EQ(Absent(printed, "eContent:"), detached ? 1 : 0);
            // The leading space keeps "unsignedAttrs:" from matching. The one signer has no signed
            // attributes, so its signature covers the content's hash directly; SignHash, in
            // contrast, adds a signing time and a message digest.
            EXPECT_EQ(Absent(printed, " signedAttrs:"), 1);
            EXPECT_EQ(Count(printed, "d.certificate:"), 1);
        }
    }
}

TEST_F(CmsTest, SeveralSignersEachWithTheHashOfItsKey) {
    // Three key types in one message mean three different hashes over the same data, so the
    // signing has to keep a digest for each signer's algorithm.
    const Signer rsa = MakeSigner(KeyKind::rsa, "/CN=RSA");
    const Signer gost256 = MakeSigner(KeyKind::gost2012_256, "/CN=GOST 256");
    const Signer gost512 = MakeSigner(KeyKind::gost2012_512, "/CN=GOST 512");
    const std::vector<BYTE> data = Pattern(70000);
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        // The same certificate twice makes two signers and two copies of it.
        const std::vector<BYTE> message =
            qz::Crypt::Sign(data.data(), static_cast<DWORD>(data.size()),
                            Contexts({&gost256, &rsa, &gost512, &rsa}), detached, Ignore());
        const CommandResult verified = Verify(message, data, detached);
        EXPECT_EQ(verified.status, 0) << verified.output;
        const std::string printed = Print(message);
        // Four signers from three certificates: the repeated one is neither merged nor refused.
        EXPECT_EQ(Count(printed, "d.issuerAndSerialNumber:"), 4);
        EXPECT_EQ(Count(printed, "d.certificate:"), 4);
        EXPECT_EQ(Count(printed, "issuer: CN=RSA"),
                  2 + 2);  // in the signer ids and the certificates
        // The identifiers of SHA-256 and of the 256-bit and 512-bit GOST R 34.11-2012 hashes, the
        // same ones that the hash test pairs with openssl's digest names.
        for (const char* digest :
             {"(2.16.840.1.101.3.4.2.1)", "(1.2.643.7.1.1.2.2)", "(1.2.643.7.1.1.2.3)"}) {
            EXPECT_NE(printed.find(digest), std::string::npos) << digest;
        }
    }
}

TEST_F(CmsTest, SigningFailures) {
    const Signer signer = MakeSigner(KeyKind::rsa);
    const std::vector<BYTE> data = Pattern(10);
    // A null pointer with a length, and below it an empty list of signers, are refused as bad
    // arguments.
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Sign(nullptr, 10, Contexts({&signer}), false, Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Sign(data.data(), 10, {}, false, Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A certificate whose key is not on this machine.
    const TestCertificate keyless = MakeCertificate(KeyKind::gost2012_256, "/CN=Keyless");
    // The last argument leaves the key out of the import, so the store holds a certificate that
    // cannot sign.
    Import(keyless, "My", "user", false);
    // The usable signer comes first, so the test shows that one signer without a key fails the
    // whole call, with no message signed by the others.
    std::vector<X509Certificate> both = Contexts({&signer});
    both.emplace_back(keyless.der);
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Sign(data.data(), 10, both, false, Ignore()); }),
              static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
}

// ---- The progress rule --------------------------------------------------------------

TEST_F(CmsTest, ProgressReportsPerBlock) {
    const Signer signer = MakeSigner(KeyKind::rsa);
    const std::vector<X509Certificate> recipients = Contexts({&signer});
    // Each block of 65536 bytes reports its starting offset as a percentage, rounded down, and 100
    // follows at the end. For 100000 bytes the second block starts at 65536, 65.5 %, so 65 is
    // reported; for 65537 bytes the same offset gives 99. Data that fills exactly one block has no
    // second start and reports just 0 and 100.
    struct Case {
        std::size_t size;
        std::vector<int> reports;
    } const cases[] = {
        {3, {0, 100}},
        {65536, {0, 100}},
        {65537, {0, 99, 100}},
        {100000, {0, 65, 100}},
        {3 * 65536 + 1, {0, 33, 66, 99, 100}},
    };
    using Operation =
        std::function<std::vector<BYTE>(const std::vector<BYTE>&, qz::ProgressCallback)>;
    const std::pair<const char*, Operation> operations[] = {
        {"Hash",
         [](const std::vector<BYTE>& d, qz::ProgressCallback p) {
             return qz::Crypt::Hash(d.data(), static_cast<DWORD>(d.size()),
                                    "2.16.840.1.101.3.4.2.1", p);
         }},
        {"Sign",
         [&](const std::vector<BYTE>& d, qz::ProgressCallback p) {
             return qz::Crypt::Sign(d.data(), static_cast<DWORD>(d.size()), recipients, false, p);
         }},
        {"Encrypt",
         [&](const std::vector<BYTE>& d, qz::ProgressCallback p) {
             return qz::Crypt::Encrypt(d.data(), static_cast<DWORD>(d.size()), recipients, p);
         }},
    };
    // The three operations must give the same reports for the same size, so the block rule can't
    // be changed in one of them alone.
    for (const auto& [name, operation] : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " of " + std::to_string(c.size));
            const std::vector<BYTE> data = Pattern(c.size);
            ProgressLog progress;
            const std::vector<BYTE> result = operation(data, progress.Callback());
            EXPECT_EQ(progress.reports, c.reports);
            if (std::string(name) == "Sign") {
                // Finished by the last update: the message is whole.
                const CommandResult verified = Verify(result, data, false);
                EXPECT_EQ(verified.status, 0) << verified.output;
            }
        }
        SCOPED_TRACE(std::string(name) + " cancelled");
        ProgressLog progress;
        // The second report is refused. Its block starts at 65536 of 200000 bytes, 32.8 %, so the
        // list ends with 32. Neither a later block nor the final 100 may follow, and the operation
        // has to end with an error instead of a partial result.
        progress.cancelAt = 2;
        const std::vector<BYTE> data = Pattern(200000);
        EXPECT_EQ(ErrorOf([&] { operation(data, progress.Callback()); }),
                  static_cast<DWORD>(ERROR_CANCELLED));
        EXPECT_EQ(progress.reports, (std::vector<int>{0, 32}));
    }
}

// Past 42 MB the block offset times 100 no longer fits in 32 bits.
TEST_F(CmsTest, ProgressOfLargeDataRisesToOneHundred) {
    const Signer signer = MakeSigner(KeyKind::rsa);
    const std::vector<BYTE> data(45u * 1000 * 1000, 0x5A);
    const auto check = [&](const ProgressLog& progress) {
        // Rounds up to whole blocks: 45000000 bytes make 687, and the closing 100 adds one more
        // report. The last block starts at 44957696 bytes, 99.9 %, which gives the 99 below.
        const std::size_t blocks = (data.size() + 65535) / 65536;
        // On failure this leaves only the lambda, which is enough to keep the indexing below
        // within the list.
        ASSERT_EQ(progress.reports.size(), blocks + 1);
        EXPECT_TRUE(std::is_sorted(progress.reports.begin(), progress.reports.end()));
        EXPECT_EQ(progress.reports[blocks - 1], 99);
        EXPECT_EQ(progress.reports.back(), 100);
        // Block 656 starts at 42991616 bytes: 95.5 %.
        EXPECT_EQ(progress.reports[656], 95);
    };
    ProgressLog hashed;
    qz::Crypt::Hash(data.data(), static_cast<DWORD>(data.size()), "2.16.840.1.101.3.4.2.1",
                    hashed.Callback());
    check(hashed);
    ProgressLog signedProgress;
    // Detached, so the 45 MB are hashed but not copied into the message.
    qz::Crypt::Sign(data.data(), static_cast<DWORD>(data.size()), Contexts({&signer}), true,
                    signedProgress.Callback());
    check(signedProgress);
}

// ---- Hashing and hash signing -------------------------------------------------------

TEST_F(CmsTest, HashMatchesOpensslDgst) {
    // Three full blocks and a short one of 17 bytes, so the hash must come out right across block
    // borders and for an incomplete last block.
    const std::vector<BYTE> data = Pattern(3 * 65536 + 17);
    const std::string file = Save(Dir(), "data.bin", data);
    struct Case {
        const char* oid;
        const char* digest;
    } const cases[] = {
        {"2.16.840.1.101.3.4.2.1", "-sha256"},
        {"1.3.14.3.2.26", "-sha1"},
        {"1.2.643.7.1.1.2.2", "-md_gost12_256"},
        {"1.2.643.7.1.1.2.3", "-md_gost12_512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        const std::vector<BYTE> hash =
            qz::Crypt::Hash(data.data(), static_cast<DWORD>(data.size()), c.oid, Ignore());
        // "hex *file" on the line of the file, after what the engine says.
        const std::string output =
            MustRun(std::string("openssl dgst -engine gost -r ") + c.digest + " " + file);
        // The engine may print lines of its own first, and the file name ends the line wanted, so
        // the search runs from the back. From there it goes back to the previous line break; if
        // there is none, the line begins at 0. The hash is the text from that point to the first
        // space.
        const std::size_t line = output.rfind(file);
        ASSERT_NE(line, std::string::npos) << output;
        const std::size_t start = output.rfind('\n', line);
        const std::string expected =
            output.substr(start == std::string::npos ? 0 : start + 1,
                          output.find(' ', start == std::string::npos ? 0 : start + 1) -
                              (start == std::string::npos ? 0 : start + 1));
        std::string got = Hex(hash);
        // openssl prints lower-case digits, so the case is levelled before comparing.
        std::transform(got.begin(), got.end(), got.begin(), ::tolower);
        EXPECT_EQ(got, expected);
    }
    // A well-formed identifier that names no known hash has its own error code, while null data
    // and an empty identifier count as bad arguments.
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Hash(data.data(), 3, "1.2.3.4", Ignore()); }), 0x80090008u);
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Hash(nullptr, 3, "1.3.14.3.2.26", Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Hash(data.data(), 3, "", Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CmsTest, SignHashMakesADetachedSignatureOfTheData) {
    const std::vector<BYTE> data = Pattern(150000);
    std::vector<BYTE> other = data;
    // Changes the first byte only, which must be enough to make the detached check fail.
    other[0] ^= 0x80;
    for (KeyKind kind : {KeyKind::rsa, KeyKind::gost2012_256, KeyKind::gost2012_512}) {
        SCOPED_TRACE(Info(kind).name);
        const Signer signer = MakeSigner(kind);
        // The hash with the certificate's own algorithm, as "HashData" computes it.
        const CryptAlgorithmIdentifier algorithm(signer.context.Get(), CRYPT_HASH_ALG_OID_GROUP_ID);
        const std::vector<BYTE> hash = qz::Crypt::Hash(data.data(), static_cast<DWORD>(data.size()),
                                                       algorithm.Oid(), Ignore());
        SYSTEMTIME before{};
        GetSystemTime(&before);
        const std::vector<BYTE> message =
            qz::Crypt::SignHash(hash.data(), static_cast<DWORD>(hash.size()), signer.context.Get());

        // The data was never passed to SignHash. That openssl accepts the message for it, and
        // refuses the changed copy, shows that the signature stands for the data and not just for
        // some bytes of the right length.
        const CommandResult verified = Verify(message, data, true);
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(Verify(message, other, true).status, 0);
        const std::string printed = Print(message);
        EXPECT_EQ(Absent(printed, "eContent:"), 1);
        EXPECT_EQ(Count(printed, "d.issuerAndSerialNumber:"), 1);
        EXPECT_EQ(Count(printed, "d.certificate:"), 1);
        // The signing time is the time of the call, in UTC.
        const std::string parsed = Asn1(message);
        // The inner search comes first because the certificate in the message also holds times,
        // its validity dates, and stands before the signer's attributes. Starting at
        // ":signingTime" skips those.
        const std::size_t at = parsed.find("UTCTIME", parsed.find(":signingTime"));
        ASSERT_NE(at, std::string::npos) << parsed;
        char year[8];
        std::snprintf(year, sizeof year, "%02u", before.wYear % 100u);
        // A UTCTIME value starts with two digits for the year, right after the colon, so a call
        // made in 2031 must show "31".
        EXPECT_EQ(parsed.substr(parsed.find(':', at) + 1, 2), year);
    }
}

TEST_F(CmsTest, SignHashCarriesTheGivenHash) {
    const Signer signer = MakeSigner(KeyKind::gost2012_256);
    // These 32 bytes are a made-up pattern, not the hash of any content the test has. The length
    // fits the 256-bit key, so the call succeeds and must carry them unchanged.
    const std::vector<BYTE> hash = Pattern(32, 7);
    const std::vector<BYTE> message =
        qz::Crypt::SignHash(hash.data(), static_cast<DWORD>(hash.size()), signer.context.Get());
    const std::string parsed = Asn1(message);
    // Looks for the dump only after the messageDigest attribute, because other byte strings in the
    // message are printed the same way. The value runs to the end of its line.
    const std::size_t at = parsed.find("[HEX DUMP]:", parsed.find(":messageDigest"));
    ASSERT_NE(at, std::string::npos) << parsed;
    const std::size_t start = at + std::string("[HEX DUMP]:").size();
    EXPECT_EQ(parsed.substr(start, parsed.find('\n', start) - start), Hex(hash));

    EXPECT_EQ(ErrorOf([&] { qz::Crypt::SignHash(nullptr, 32, signer.context.Get()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::SignHash(hash.data(), 32, nullptr); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A hash of another length than the certificate's algorithm gives could never verify.
TEST_F(CmsTest, SignHashRefusesAHashOfAnotherLength) {
    // Lengths are judged by the key, not by a general list: 64 bytes are refused for the 256-bit
    // key and 32 for the 512-bit one, though each is right for the other. 65 is one byte too long
    // for the 512-bit key.
    struct Case {
        KeyKind kind;
        DWORD length;
    } cases[] = {{KeyKind::rsa, 3},           {KeyKind::rsa, 20},
                 {KeyKind::gost2012_256, 3},  {KeyKind::gost2012_256, 64},
                 {KeyKind::gost2012_512, 32}, {KeyKind::gost2012_512, 65}};
    // As long as the longest case, so every length below stays inside the buffer.
    const std::vector<BYTE> hash = Pattern(65, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Info(c.kind).name) + " " + std::to_string(c.length));
        const Signer signer = MakeSigner(c.kind);
        EXPECT_EQ(
            ErrorOf([&] { qz::Crypt::SignHash(hash.data(), c.length, signer.context.Get()); }),
            static_cast<DWORD>(NTE_BAD_HASH));
    }
}

// ---- Enveloping ---------------------------------------------------------------------

TEST_F(CmsTest, EncryptedForSeveralRecipientsEachDecryptsWithOpenssl) {
    const Signer gost256 = MakeSigner(KeyKind::gost2012_256, "/CN=GOST 256");
    const Signer rsa = MakeSigner(KeyKind::rsa, "/CN=RSA");
    const Signer gost512 = MakeSigner(KeyKind::gost2012_512, "/CN=GOST 512");
    const std::vector<BYTE> data = Pattern(200000);
    // The first recipient's key chooses the cipher for all: GOST 28147-89.
    const std::vector<BYTE> message =
        qz::Crypt::Encrypt(data.data(), static_cast<DWORD>(data.size()),
                           Contexts({&gost256, &rsa, &gost512}), Ignore());
    const std::string in = Save(Dir(), "message.p7m", message);
    EXPECT_NE(Print(message).find("GOST 28147-89"), std::string::npos);
    // Each recipient opens the same message with its own key alone, so the content key must have
    // been wrapped separately for each of them.
    for (const Signer* recipient : {&gost256, &rsa, &gost512}) {
        SCOPED_TRACE(recipient->cert.certPem);
        const std::string out = Dir() + "/decrypted.bin";
        MustRun("openssl cms -engine gost -decrypt -binary -inform DER -in " + in + " -recip " +
                recipient->cert.certPem + " -inkey " + recipient->cert.keyPem + " -out " + out);
        EXPECT_EQ(ReadBytes(out), data);
    }

    // With an RSA certificate as the first recipient the cipher is AES. So the order of the list,
    // not only its members, is part of what a caller decides.
    const std::vector<BYTE> forRsa = qz::Crypt::Encrypt(
        data.data(), static_cast<DWORD>(data.size()), Contexts({&rsa}), Ignore());
    EXPECT_NE(Print(forRsa).find("aes-256-cbc"), std::string::npos);
    // With the RSA certificate first, AES is chosen for the GOST recipient too, whose key
    // the GOST engine cannot send an AES key to.
    EXPECT_EQ(ErrorOf([&] {
                  qz::Crypt::Encrypt(data.data(), static_cast<DWORD>(data.size()),
                                     Contexts({&rsa, &gost256}), Ignore());
              }),
              static_cast<DWORD>(NTE_BAD_KEY));
    // Null data and an empty list of recipients are refused in the same way as when signing.
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Encrypt(nullptr, 1, Contexts({&rsa}), Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Encrypt(data.data(), 1, {}, Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CmsTest, DecryptsWhatOpensslEncrypts) {
    const Signer rsa = MakeSigner(KeyKind::rsa, "/CN=RSA");
    const Signer gost256 = MakeSigner(KeyKind::gost2012_256, "/CN=GOST 256");
    const Signer gost512 = MakeSigner(KeyKind::gost2012_512, "/CN=GOST 512");
    const std::vector<BYTE> data = Pattern(300000, 3);
    const std::string plain = Save(Dir(), "plain.bin", data);
    // The options cover both ciphers, each with and without -stream. Streamed output does not
    // state its lengths in advance, so the decryption must not depend on knowing the content's
    // size from the header.
    struct Case {
        const Signer* recipient;
        const char* options;
    } const cases[] = {
        {&rsa, "-aes256"},
        {&rsa, "-aes128 -stream"},
        {&gost256, "-gost89"},
        {&gost512, "-gost89 -stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recipient->cert.certPem) + " " + c.options);
        const std::string out = Dir() + "/encrypted.p7m";
        MustRun(std::string("openssl cms -engine gost -encrypt -binary -outform DER ") + c.options +
                " -in " + plain + " -out " + out + " " + c.recipient->cert.certPem);
        const std::vector<BYTE> message = ReadBytes(out);
        // MakeSigner put the certificates and keys into this store, which is where the decryption
        // looks for a matching recipient.
        StoreHandle store(OpenUserStore(L"My"));
        ProgressLog progress;
        EXPECT_EQ(qz::Crypt::Decrypt(message.data(), static_cast<DWORD>(message.size()), store.h,
                                     progress.Callback()),
                  data);
        // Every block is reported, in both passes, and never 100.
        const std::size_t blocks = (message.size() + 65535) / 65536;
        // The count equals the number of blocks exactly, so a block read in the first pass is not
        // reported again in the second. Unlike the other operations, decrypting adds no closing
        // 100, and a caller that waits for it would wait in vain.
        ASSERT_EQ(progress.reports.size(), blocks);
        EXPECT_EQ(progress.reports.front(), 0);
        EXPECT_LT(progress.reports.back(), 100);
    }
}

TEST_F(CmsTest, DecryptFindsTheRecipientInTheStore) {
    // Three recipients of which only the third has its certificate and key here.
    const TestCertificate first = MakeCertificate(KeyKind::rsa, "/CN=First");
    const TestCertificate second = MakeCertificate(KeyKind::gost2012_256, "/CN=Second");
    // MakeSigner imports what it makes, while MakeCertificate alone does not. The two recipients
    // before this one are therefore unknown to the store and have to be passed over, not treated
    // as a failure.
    const Signer third = MakeSigner(KeyKind::rsa, "/CN=Third");
    const std::vector<BYTE> data = Pattern(1000);
    const std::string plain = Save(Dir(), "plain.bin", data);
    const std::string out = Dir() + "/three.p7m";
    MustRun("openssl cms -engine gost -encrypt -binary -outform DER -gost89 -in " + plain +
            " -out " + out + " " + first.certPem + " " + second.certPem + " " + third.cert.certPem);
    const std::vector<BYTE> message = ReadBytes(out);
    StoreHandle store(OpenUserStore(L"My"));
    ProgressLog progress;
    EXPECT_EQ(qz::Crypt::Decrypt(message.data(), static_cast<DWORD>(message.size()), store.h,
                                 progress.Callback()),
              data);
    EXPECT_EQ(progress.reports, (std::vector<int>{0}));  // one block, no second pass

    // None of them here.
    StoreHandle other(OpenUserStore(L"Other"));
    // Nothing in this test is imported into this store, so no recipient matches, and the error
    // says that the recipient was not found.
    EXPECT_EQ(ErrorOf([&] {
                  qz::Crypt::Decrypt(message.data(), static_cast<DWORD>(message.size()), other.h,
                                     Ignore());
              }),
              static_cast<DWORD>(CRYPT_E_RECIPIENT_NOT_FOUND));
    // The first one's certificate without its key.
    Import(first, "Keyless", "user", false);
    StoreHandle keyless(OpenUserStore(L"Keyless"));
    // Here a recipient does match, but its context has no key information. That is a different
    // error from the one above, so a caller can tell a missing certificate from a missing key.
    EXPECT_EQ(ErrorOf([&] {
                  qz::Crypt::Decrypt(message.data(), static_cast<DWORD>(message.size()), keyless.h,
                                     Ignore());
              }),
              static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    // Null data and a null store are rejected as arguments, before any question of recipients
    // arises.
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Decrypt(nullptr, 1, store.h, Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf([&] { qz::Crypt::Decrypt(message.data(), 1, nullptr, Ignore()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CmsTest, DecryptOfASignedMessageFailsAfterTheFirstBlock) {
    const Signer signer = MakeSigner(KeyKind::rsa);
    const std::vector<BYTE> data = Pattern(200000);
    const std::vector<BYTE> message = qz::Crypt::Sign(data.data(), static_cast<DWORD>(data.size()),
                                                      Contexts({&signer}), false, Ignore());
    StoreHandle store(OpenUserStore(L"My"));
    ProgressLog progress;
    // The type of the message is known once its header is read, so the error comes within the
    // first block. The attached content alone would fill four blocks, yet only the 0 is reported.
    EXPECT_EQ(ErrorOf([&] {
                  qz::Crypt::Decrypt(message.data(), static_cast<DWORD>(message.size()), store.h,
                                     progress.Callback());
              }),
              static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
    EXPECT_EQ(progress.reports, (std::vector<int>{0}));
}

// The decryption's checks record their expressions as written: the recipient's context found
// in the store, the certificate that owns it, and the code of a header not yet complete.
TEST_F(CmsTest, DecryptRecordsItsChecksAsWritten) {
    const Signer recipient = MakeSigner(KeyKind::rsa, "/CN=Recipient");
    // The same certificate now lies in two stores, with its key in "My" and without it here. The
    // key property belongs to the stored context, so the copy in this store fails although the key
    // exists for the user.
    Import(recipient.cert, "Keyless", "user", false);
    const std::vector<BYTE> data = Pattern(1000);
    const std::vector<BYTE> enveloped = qz::Crypt::Encrypt(
        data.data(), static_cast<DWORD>(data.size()), Contexts({&recipient}), Ignore());
    const std::vector<BYTE> signedMessage = qz::Crypt::Sign(
        data.data(), static_cast<DWORD>(data.size()), Contexts({&recipient}), false, Ignore());
    const std::string decrypt = "] qz::Crypt::Decrypt: ";
    struct Case {
        const wchar_t* store;
        const std::vector<BYTE>* message;
        // Macros stand in these texts as their values. A record whose tail changes from run to
        // run, such as the address after "0x", is given only up to that point. In the last case
        // the check expects the code of an unfinished header and gets that of a wrong message
        // type, so the record shows the expected code in the expression and the actual one as the
        // result.
        std::vector<std::string> records;  // the start of each, after the position
    } const cases[] = {
        {L"My",
         &enveloped,
         {"CHECK_THROW( cert_context ) = 0x",
          "LE_CHECK_THROW( CertGetCertificateContextProperty( certificate.Get(), 2, 0, &size ) "
          ") = 1\n",
          "LE_CHECK_THROW( CertGetCertificateContextProperty( certificate.Get(), 2, "
          "buffer.data(), &size ) ) = 1\n"}},
        {L"Other", &enveloped, {"CHECK_THROW( cert_context ) = nullptr\n"}},
        {L"Keyless",
         &enveloped,
         {"LE_CHECK_THROW( CertGetCertificateContextProperty( certificate.Get(), 2, 0, &size ) "
          ") = [0x80092004] "}},
        {L"My",
         &signedMessage,
         {"LE_CHECK_THROW( GetLastError() == ((HRESULT)0x80091010L) ) = [0x80091004] "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qz::ToUtf8(c.store));
        qztest::LogCapture log;
        qztest::ShowDebugRecords all;
        StoreHandle store(OpenUserStore(c.store));
        // Only the first case decrypts; the other three throw by design. The records are what is
        // compared, so the exception is dropped here.
        try {
            qz::Crypt::Decrypt(c.message->data(), static_cast<DWORD>(c.message->size()), store.h,
                               Ignore());
        } catch (const boost::system::system_error&) {
        }
        const std::vector<std::string> lines = log.Lines();
        for (const std::string& record : c.records) {
            // A record may be in any line and other lines may stand around it: neither the order
            // nor the total is fixed, only that the text appears.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(decrypt + record) != std::string::npos;
            })) << record;
        }
    }
}

TEST_F(CmsTest, EncryptThenDecryptRoundTrip) {
    const Signer gost = MakeSigner(KeyKind::gost2012_512);
    const Signer rsa = MakeSigner(KeyKind::rsa);
    // The smallest content, one that fills a block exactly, and one of four full blocks with a
    // remainder of 37857 bytes.
    for (std::size_t size : {std::size_t{1}, std::size_t{65536}, std::size_t{300001}}) {
        SCOPED_TRACE(size);
        // The size also serves as the pattern's second argument.
        const std::vector<BYTE> data = Pattern(size, static_cast<unsigned>(size));
        // The GOST certificate has to come first. With RSA first, AES would be chosen, and the
        // call would fail for the GOST recipient, as the test with several recipients shows.
        const std::vector<BYTE> message = qz::Crypt::Encrypt(data.data(), static_cast<DWORD>(size),
                                                             Contexts({&gost, &rsa}), Ignore());
        StoreHandle store(OpenUserStore(L"My"));
        // Both recipients have their keys in this store, so the result must be the same whichever
        // of them the decryption picks.
        EXPECT_EQ(qz::Crypt::Decrypt(message.data(), static_cast<DWORD>(message.size()), store.h,
                                     Ignore()),
                  data);
    }
}

}  // namespace
