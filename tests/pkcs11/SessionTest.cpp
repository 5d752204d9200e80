// Sessions on a SoftHSM2 token of their own, cross-checked with pkcs11-tool and openssl.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support.h"
#include "TestData.h"
#include "common/Convert.h"
#include "common/pkcs11/Pkcs11.h"

namespace {

using p11test::kSoftHsmModule;
using p11test::RecordsWith;
using qz::Pkcs11::Attribute;
using qz::Pkcs11::Pkcs11;
using Session = qz::Pkcs11::Pkcs11::Session;

using qztest::Wide;

using p11test::Failure;
using p11test::FailureOf;

// Copies the raw bytes one to a char, without decoding, so the result compares directly with UTF-8
// literals such as "Подпись" and with identifiers such as "key-1".
std::string Text(const Attribute& attribute) {
    const auto bytes = attribute.Bytes();
    return std::string(bytes.begin(), bytes.end());
}

// The pkcs11-tool command lines in the tests spell this PIN out as --pin user-pin, so a change
// here has to be made there as well.
const std::wstring kUserPin = L"user-pin";
const std::wstring kAdminPin = L"so-pin";

// Every test gets its own fixture object, and with it a newly initialised token and a loaded
// module. Sessions are locals of the test bodies, so by default they are destroyed before the
// module they belong to. Tests that need another order hold them in a unique_ptr.
class Sessions : public ::testing::Test {
protected:
    Sessions()
        : slot(hsm.InitToken("Test", qz::ToUtf8(kAdminPin), qz::ToUtf8(kUserPin))),
          module(Wide(kSoftHsmModule)) {}

    // An RSA pair under the key templates, signing and verifying.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> MakeKeyPair(Session& session,
                                                              const std::wstring& id,
                                                              const std::wstring& label) {
        // The wrapper generates keys only under a user login and otherwise throws "Wrong log
        // state.", so tests also call this helper as a probe: a failure of kind "none" means that
        // the user is logged in.
        auto publicKey = module.GetPublicKeyTemplate(id, label);
        publicKey.emplace_back(CKA_MODULUS_BITS, CK_ULONG(1024));
        // PKCS#11 takes big integers with the most significant byte first: {1, 0, 1} is 0x010001,
        // or 65537.
        publicKey.emplace_back(CKA_PUBLIC_EXPONENT, std::vector<BYTE>{1, 0, 1});
        publicKey.emplace_back(CKA_VERIFY, CK_BBOOL(CK_TRUE));
        auto privateKey = module.GetPrivateKeyTemplate(id, label);
        privateKey.emplace_back(CKA_SIGN, CK_BBOOL(CK_TRUE));
        // This is what makes the token answer CKR_ATTRIBUTE_SENSITIVE when
        // RefusedAttributesAreReportedNotThrown asks for the private exponent.
        privateKey.emplace_back(CKA_SENSITIVE, CK_BBOOL(CK_TRUE));
        // The public key's handle comes first in the pair and the private key's second.
        return session.GenerateKeyPair({CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0}, publicKey,
                                       privateKey);
    }

    // A public key whose value the token keeps as CKA_VALUE, as GOST keys are; Debian's
    // SoftHSM2 has no GOST, so the key type is DH.
    CK_OBJECT_HANDLE MakeValueKey(Session& session, const std::vector<BYTE>& value,
                                  const std::vector<BYTE>* id) {
        // The prime 23 and the base 5 only complete the DH template. No test derives anything with
        // such a key, so the value can be any bytes. As a token object it outlives the session
        // that made it.
        std::vector<Attribute> key = {Attribute(CKA_CLASS, CKO_PUBLIC_KEY),
                                      Attribute(CKA_KEY_TYPE, CKK_DH),
                                      Attribute(CKA_TOKEN, CK_BBOOL(CK_TRUE)),
                                      Attribute(CKA_PRIME, std::vector<BYTE>{0x17}),
                                      Attribute(CKA_BASE, std::vector<BYTE>{0x05}),
                                      Attribute(CKA_VALUE, value)};
        // A null id leaves CKA_ID out of the template altogether, and GetPublicKeys then lists the
        // key under an empty string.
        if (id) key.emplace_back(CKA_ID, *id);
        return session.CreateObject(key);
    }

    // The order of these three members matters. They are initialised from top to bottom, so the
    // token exists before the module loads SoftHSM2, and destroyed from bottom to top, so the
    // module goes before the token's surroundings do.
    p11test::SoftHsm hsm;
    CK_SLOT_ID slot;
    Pkcs11 module;
};

TEST_F(Sessions, TheUserGeneratesAKeyPair) {
    // The user's PIN comes before the administrator's, and an empty string stands for a PIN that
    // is not given. With both empty the session opens without a login.
    Session session(&module, slot, kUserPin, L"");
    const auto keys = MakeKeyPair(session, L"key-1", L"Подпись");
    EXPECT_NE(keys.first, keys.second);
    // The session is closed before the tool looks. The tool is another process, so whatever it
    // lists was really stored on the token and did not live only in this session.
    session.Dispose();
    const auto listed = hsm.Tool("--login --pin user-pin --list-objects");
    ASSERT_EQ(listed.status, 0) << listed.text;
    EXPECT_NE(listed.text.find("Public Key Object; RSA 1024 bits"), std::string::npos)
        << listed.text;
    EXPECT_NE(listed.text.find("Private Key Object; RSA"), std::string::npos);
    EXPECT_NE(listed.text.find("label:      Подпись"), std::string::npos);
    EXPECT_NE(listed.text.find("ID:         6b65792d31"), std::string::npos);  // "key-1"
    // Only the public key is there without a login.
    const auto open = hsm.Tool("--list-objects");
    EXPECT_EQ(open.text.find("Private Key Object"), std::string::npos) << open.text;
}

TEST_F(Sessions, TheAdminPinWinsAndInitialisesTheUserPin) {
    // With both PINs given the login must be the administrator's. Generating keys, which needs the
    // user, is then refused, while InitPIN, which needs the administrator, goes through.
    Session session(&module, slot, kUserPin, kAdminPin);
    EXPECT_EQ(FailureOf([&] { MakeKeyPair(session, L"k", L"k"); }).what, "Wrong log state.");
    session.InitPIN(L"new-user-pin");
    session.Dispose();
    // Both halves are needed: the new PIN has to open the token and the old one has to stop doing
    // so.
    EXPECT_EQ(hsm.Tool("--login --pin new-user-pin --list-objects").status, 0);
    EXPECT_NE(hsm.Tool("--login --pin user-pin --list-objects").status, 0);
}

TEST_F(Sessions, TheUserCannotInitialiseAPin) {
    Session session(&module, slot, kUserPin, L"");
    // InitPIN compares the module's recorded login state with LoggedAsAdmin, so the refusal
    // carries the wrapper's own text and not a PKCS#11 return code.
    EXPECT_EQ(FailureOf([&] { session.InitPIN(L"other"); }).what, "Wrong log state.");
}

TEST_F(Sessions, ALoginLogsOutFirst) {
    Session session(&module, slot, kUserPin, L"");
    // SoftHSM2 refuses the officer while the user is logged in.
    session.Login(L"", kAdminPin);
    // This succeeds only under an officer login, so it proves the switch above. The next login
    // goes the opposite way, from officer to user, with the PIN just set, and the key pair then
    // proves that one.
    session.InitPIN(L"after-switch");
    session.Login(L"after-switch", L"");
    EXPECT_EQ(FailureOf([&] { MakeKeyPair(session, L"k", L"k"); }).kind, "none");
}

TEST_F(Sessions, AWrongPinLeavesNoSessionOpen) {
    // The constructor throws after the token has already given it a handle. The caller receives no
    // object to dispose of, so the handle has to be closed on the way out.
    const Failure failure = FailureOf([&] { Session session(&module, slot, L"wrong-pin", L""); });
    // 0xA0 is CKR_PIN_INCORRECT, the token's own answer passed on as the error code, with the text
    // taken from the library's error category.
    EXPECT_EQ(failure.code, 0xA0);
    EXPECT_EQ(failure.what, qz::Pkcs11::GetCategory().message(0xA0));
    // The token is initialised only when no session is open on it.
    module.Initialize(slot, kAdminPin, L"fresh-pin", L"Again");
    module.Dispose();
    EXPECT_EQ(hsm.Tool("--login --pin fresh-pin --list-objects").status, 0);
}

TEST_F(Sessions, WithoutAPinNothingNeedsALoginWorks) {
    Session session(&module, slot, L"", L"");
    const BYTE data[] = {1, 2, 3};
    const CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    // The two refusals come from different rules: Digest accepts any login but needs one, while
    // GenerateKeyPair insists on the user's.
    EXPECT_EQ(FailureOf([&] { session.Digest(data, sizeof data, sha256); }).what,
              "Wrong log state.");
    EXPECT_EQ(FailureOf([&] { MakeKeyPair(session, L"k", L"k"); }).what, "Wrong log state.");
    // 0xA1 is CKR_PIN_INVALID. A login with two empty PINs is turned down by a check on the
    // arguments, before the token is asked.
    EXPECT_EQ(FailureOf([&] { session.Login(L"", L""); }).code, 0xA1);
}

TEST_F(Sessions, TheLoginIsSharedAndTheLastSessionLogsOut) {
    qztest::ShowDebugRecords debug;
    qztest::LogCapture capture;
    // Held by pointer so that the session that logged in can be destroyed while the second one
    // stays open.
    auto first = std::make_unique<Session>(&module, slot, kUserPin, L"");
    Session second(&module, slot, L"", L"");
    // The second session was opened without a PIN and can still generate keys, because the login
    // state is kept by the module and shared by its sessions.
    EXPECT_EQ(FailureOf([&] { MakeKeyPair(second, L"a", L"a"); }).kind, "none");
    first.reset();
    EXPECT_TRUE(RecordsWith(capture, "C_Logout").empty());
    // Still logged in on the token: its private objects can still be made.
    EXPECT_EQ(FailureOf([&] { MakeKeyPair(second, L"b", L"b"); }).kind, "none");
    second.Dispose();
    // The logout comes before the last session closes.
    std::vector<std::string> calls;
    // The records are read in the order they were written. The search text repeats the call as the
    // wrapper's code spells it, so renaming _handle there would leave this list empty.
    for (const auto& record : p11test::Records(capture)) {
        if (record.message.find("C_Logout( _handle )") != std::string::npos)
            calls.push_back("logout");
        if (record.message.find("C_CloseSession( _handle )") != std::string::npos)
            calls.push_back("close");
    }
    // The first "close" is first.reset(), which logs nothing out because the second session is
    // still open. The "logout" and the other "close" both come from second.Dispose().
    EXPECT_EQ(calls, (std::vector<std::string>{"close", "logout", "close"}));
    // A session opened without a PIN after that must find the module's state back at logged out.
    // If the state were stale, Digest would pass the wrapper's check and not fail with this text.
    Session third(&module, slot, L"", L"");
    const BYTE data[] = {1};
    EXPECT_EQ(FailureOf([&] {
                  third.Digest(data, 1, {CKM_SHA256, nullptr, 0});
              }).what,
              "Wrong log state.");
}

TEST_F(Sessions, AClosedSessionRefusesALogin) {
    Session session(&module, slot, kUserPin, L"");
    session.Dispose();
    const Failure failure = FailureOf([&] { session.Login(kUserPin, L""); });
    // 0xB0 is CKR_SESSION_CLOSED. The wrapper reports it in the same form as an answer from the
    // token.
    EXPECT_EQ(failure.code, 0xB0);
    EXPECT_EQ(failure.what, qz::Pkcs11::GetCategory().message(0xB0));
    // Null data is refused even on a closed session, which shows that the argument is checked
    // before the session's state.
    EXPECT_EQ(FailureOf([&] {
                  session.Digest(nullptr, 0, {CKM_SHA256, nullptr, 0});
              }).what,
              "Data is null.");
}

TEST_F(Sessions, DigestsEqualOpenssl) {
    std::string data(100000, '\0');
    // Fills the buffer with a repeatable pattern of the values 0 to 250: index 0 gives 0, index 1
    // gives 7919 % 251 = 138, index 2 gives 25, and the pattern starts again after 251 bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
    p11test::TempDir dir;
    Session session(&module, slot, kUserPin, L"");
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const char* openssl;
        std::string data;
    } cases[] = {
        {CKM_SHA_1, "sha1", data},
        {CKM_SHA256, "sha256", data},
        {CKM_SHA512, "sha512", data},
        {CKM_SHA256, "sha256", ""},
    };
    for (const auto& c : cases) {
        p11test::WriteFile(dir.file("data"), c.data);
        // With -binary openssl prints the raw digest, so its output compares byte for byte with
        // what Digest returns and no hex conversion comes between them.
        const auto expected = p11test::Run(std::string("openssl dgst -") + c.openssl + " -binary " +
                                           dir.file("data"));
        // Digest refuses a null pointer, so the empty message is passed as the address of this
        // byte with a length of 0.
        const BYTE none = 0;
        const auto digest =
            session.Digest(c.data.empty() ? &none : reinterpret_cast<const BYTE*>(c.data.data()),
                           static_cast<CK_ULONG>(c.data.size()), {c.mechanism, nullptr, 0});
        EXPECT_EQ(std::string(digest.begin(), digest.end()), expected.text) << c.openssl;
    }
}

TEST_F(Sessions, FindObjectsReturnsEveryMatchPastOneBatch) {
    Session session(&module, slot, kUserPin, L"");
    std::set<CK_OBJECT_HANDLE> made;
    // C_FindObjects returns no more handles than its buffer holds, so the wrapper has to call it
    // repeatedly to collect them all. These are session objects (CKA_TOKEN is false) and disappear
    // with the session.
    for (int i = 0; i < 250; ++i) {
        made.insert(session.CreateObject({Attribute(CKA_CLASS, CKO_DATA),
                                          Attribute(CKA_TOKEN, CK_BBOOL(CK_FALSE)),
                                          Attribute(CKA_LABEL, std::to_wstring(i))}));
    }
    const auto found = session.FindObjects({Attribute(CKA_CLASS, CKO_DATA)});
    // The size and the set are compared separately because the set alone would hide a handle
    // returned twice: 251 results with one repeated would still give the same 250 handles.
    EXPECT_EQ(found.size(), 250u);
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), made);
    // A template matches on the whole value of an attribute, so "117" finds the object made at i =
    // 117 and no other.
    const auto one = session.FindObjects({Attribute(CKA_LABEL, std::wstring(L"117"))});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(made.count(one[0]));
    // An empty template matches everything.
    const auto all = session.FindObjects({});
    EXPECT_TRUE(std::includes(std::set<CK_OBJECT_HANDLE>(all.begin(), all.end()).begin(),
                              std::set<CK_OBJECT_HANDLE>(all.begin(), all.end()).end(),
                              made.begin(), made.end()));
}

TEST_F(Sessions, RefusedAttributesAreReportedNotThrown) {
    Session session(&module, slot, kUserPin, L"");
    const auto keys = MakeKeyPair(session, L"key-1", L"Подпись");
    // An Attribute built from a type alone is a request, and GetAttributeValue fills in the value.
    // Positions 1 and 3 are the ones the token must refuse: a sensitive value, and a type that an
    // RSA private key does not have.
    std::vector<Attribute> attributes = {Attribute(CKA_LABEL), Attribute(CKA_PRIVATE_EXPONENT),
                                         Attribute(CKA_ID), Attribute(CKA_VALUE)};
    // The result maps positions in the vector to return codes and holds only the refused ones.
    // Labels and identifiers asked for in the same call still have to arrive.
    const auto failures = session.GetAttributeValue(keys.second, attributes);
    EXPECT_EQ(failures, (std::map<size_t, CK_RV>{{1, CKR_ATTRIBUTE_SENSITIVE},
                                                 {3, CKR_ATTRIBUTE_TYPE_INVALID}}));
    EXPECT_EQ(Text(attributes[0]), "Подпись");
    EXPECT_EQ(Text(attributes[2]), "key-1");
    // PKCS#11 marks a refused attribute with a length of all one bits. The wrapper must leave a
    // null pointer and a length of 0 instead, so that nobody takes that mark for a size.
    EXPECT_EQ(attributes[1].pValue, nullptr);
    EXPECT_EQ(attributes[1].ulValueLen, 0u);
}

TEST_F(Sessions, AnEmptyTemplateCreatesNothing) {
    Session session(&module, slot, kUserPin, L"");
    // FindObjects accepts an empty template as a search for everything, but CreateObject treats it
    // as a mistake and refuses it before calling the token.
    EXPECT_EQ(FailureOf([&] { session.CreateObject({}); }).what, "attributes is empty.");
}

TEST_F(Sessions, PublicKeysByIdentifier) {
    Session session(&module, slot, kUserPin, L"");
    // Four keys of 64 equal bytes each, so that a value shows at once which key it came from.
    const std::vector<BYTE> one(64, 1), two(64, 2), three(64, 3), four(64, 4);
    // 0xC0 cannot occur in valid UTF-8, so the second identifier can only become text through the
    // ANSI code page.
    const std::vector<BYTE> id = {'a'}, ansi = {0xC0, 0xE1};  // "Аб" in the ANSI page
    MakeValueKey(session, one, &id);
    MakeValueKey(session, two, nullptr);
    MakeValueKey(session, three, &id);
    MakeValueKey(session, four, &ansi);
    // Keys come back by identifier as text, and one identifier may occur more than once: "a" was
    // given to two keys and both must be listed. The key without an identifier appears under the
    // empty string.
    const auto keys = session.GetPublicKeys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys.count(L""), 1u);
    EXPECT_EQ(keys.find(L"")->second, two);
    EXPECT_EQ(keys.count(L"a"), 2u);
    EXPECT_EQ(keys.find(L"Аб")->second, four);
    // A key whose value is elsewhere fails the whole list.
    MakeKeyPair(session, L"rsa", L"rsa");
    // 0x12 is CKR_ATTRIBUTE_TYPE_INVALID: an RSA public key has a modulus and an exponent but no
    // CKA_VALUE. The pair is made last because every listing after it would fail.
    EXPECT_EQ(FailureOf([&] { session.GetPublicKeys(); }).what,
              "Can't get public key value. CK_RV = 0x00000012");
}

// An OpenSSL GOST certificate, and the value a token keeps for its key.
struct GostCertificate {
    std::string der;
    std::vector<BYTE> key;  // the content of the octet string that the key's bits encode
    // The subject name in DER, the form CKA_SUBJECT takes.
    std::vector<BYTE> subject;
};

// The name is the stem of the files written into dir. A caller that makes several certificates in
// one directory has to pass different names, or the later ones replace the earlier.
GostCertificate MakeGostCertificate(const p11test::TempDir& dir,
                                    const std::string& key = "gost2012_256",
                                    const std::string& name = "c") {
    // Needs the gost engine to be available to the openssl program. With -nodes the private key is
    // written unencrypted, so the command does not stop to ask for a passphrase.
    const auto made =
        p11test::Run("openssl req -engine gost -x509 -newkey " + key +
                     " -pkeyopt paramset:A -subj /CN=Signer -days 1 -nodes -keyout " +
                     dir.file(name + ".pem") + " -outform DER -out " + dir.file(name + ".der"));
    EXPECT_EQ(made.status, 0) << made.text;
    GostCertificate certificate;
    certificate.der = p11test::ReadFile(dir.file(name + ".der"));
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy and the
    // string's own data pointer stays as it was.
    const auto* p = reinterpret_cast<const unsigned char*>(certificate.der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificate.der.size()));
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    const unsigned char* in = bits->data;
    // The bits of a GOST public key are themselves a DER octet string. Decoding it strips the
    // header and leaves the bare value: 64 bytes for a 256-bit key (after 04 40) and 128 for a
    // 512-bit one.
    ASN1_OCTET_STRING* value = d2i_ASN1_OCTET_STRING(nullptr, &in, bits->length);
    // An ASSERT would not compile here, because it returns without a value and this function
    // returns one. Hence the EXPECT followed by an if.
    EXPECT_NE(value, nullptr);
    if (value) {
        // The pointer is borrowed from value, so the bytes are copied before value is freed.
        const unsigned char* bytes = ASN1_STRING_get0_data(value);
        certificate.key.assign(bytes, bytes + ASN1_STRING_length(value));
        ASN1_OCTET_STRING_free(value);
    }
    // Starting from null makes i2d_X509_NAME allocate the buffer itself, and the caller then has
    // to release it with OPENSSL_free.
    unsigned char* subject = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(x), &subject);
    certificate.subject.assign(subject, subject + length);
    OPENSSL_free(subject);
    // Freed last, since bits and the subject name are parts of the certificate and not copies.
    X509_free(x);
    return certificate;
}

TEST_F(Sessions, ACertificateGoesInUnderItsKeysId) {
    p11test::TempDir dir;
    const GostCertificate certificate = MakeGostCertificate(dir);
    Session session(&module, slot, kUserPin, L"");
    const std::vector<BYTE> otherId = {'o'}, keyId = {'g', 'o', 's', 't'};
    // This key is a decoy and goes in first: a lookup that took whichever key it met, without
    // comparing values, could answer "o" and not "gost".
    MakeValueKey(session, std::vector<BYTE>(64, 9), &otherId);
    MakeValueKey(session, certificate.key, &keyId);
    const auto* data = reinterpret_cast<const BYTE*>(certificate.der.data());
    const auto size = static_cast<DWORD>(certificate.der.size());
    // The identifier L"ID", like an empty one, asks the module to find the token's public key with
    // the certificate's value and use its identifier. Other text, such as "mine" below, is used as
    // it stands.
    auto attributes =
        module.GetCertificateTemplate(data, size, L"ID", L"Сертификат", CKO_CERTIFICATE);
    ASSERT_EQ(attributes.size(), 6u);
    // CKA_ID is the fourth of the template's six attributes. The tests read it by position, so
    // adding or reordering attributes in the template affects them.
    EXPECT_EQ(Text(attributes[3]), "gost");
    EXPECT_EQ(Text(module.GetCertificateTemplate(data, size, L"", L"x", CKO_CERTIFICATE)[3]),
              "gost");
    EXPECT_EQ(Text(module.GetCertificateTemplate(data, size, L"mine", L"x", CKO_CERTIFICATE)[3]),
              "mine");
    // SoftHSM2 wants the type and the subject of an X.509 certificate too.
    attributes.emplace_back(CKA_CERTIFICATE_TYPE, CKC_X_509);
    attributes.emplace_back(CKA_SUBJECT, certificate.subject);
    EXPECT_NE(session.InstallCertificate(attributes), CK_INVALID_HANDLE);
    session.Dispose();
    const auto listed = hsm.Tool("--list-objects --type cert");
    EXPECT_NE(listed.text.find("Certificate Object; type = X.509 cert"), std::string::npos)
        << listed.text;
    EXPECT_NE(listed.text.find("label:      Сертификат"), std::string::npos);
    EXPECT_NE(listed.text.find("subject:    DN: CN=Signer"), std::string::npos);
    EXPECT_NE(listed.text.find("ID:         676f7374"), std::string::npos);  // "gost"
}

// Real tokens name a key by binary bytes, a SHA-1 hash of it say, and the octet string of a
// 512-bit key has a three-byte header (04 81 80).
TEST_F(Sessions, ACertificateGoesInUnderItsKeysBinaryIdWhateverTheKeysSize) {
    p11test::TempDir dir;
    Session session(&module, slot, kUserPin, L"");
    struct Case {
        std::string key;
        std::vector<BYTE> id;
        GostCertificate certificate;
    } cases[] = {
        {"gost2012_256", {0xC0, 0xE1}, {}},              // "Аб" in the ANSI page
        {"gost2012_256", {0xD0, 0x90, 0xD0, 0xB1}, {}},  // "Аб" in UTF-8
        {"gost2012_512", {0x98, 0x01, 0xFF, 0x00, 0x7F}, {}},
        {"gost2012_512", {}, {}},  // its key's SHA-1
    };
    // All four keys go onto the token before the first lookup, so each certificate has to be told
    // apart from another key of its own size as well as from those of the other size.
    for (size_t i = 0; i < std::size(cases); ++i) {
        Case& c = cases[i];
        c.certificate = MakeGostCertificate(dir, c.key, "c" + std::to_string(i));
        ASSERT_EQ(c.certificate.key.size(), c.key == "gost2012_512" ? 128u : 64u);
        // An empty id stands for the SHA-1 of the key's value, 20 bytes. It is written back into
        // the case because the later loops compare against it.
        if (c.id.empty()) {
            c.id.resize(SHA_DIGEST_LENGTH);
            SHA1(c.certificate.key.data(), c.certificate.key.size(), c.id.data());
        }
        MakeValueKey(session, c.certificate.key, &c.id);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto attributes =
            module.GetCertificateTemplate(reinterpret_cast<const BYTE*>(c.certificate.der.data()),
                                          static_cast<DWORD>(c.certificate.der.size()), L"ID",
                                          L"cert-" + std::to_wstring(i), CKO_CERTIFICATE);
        ASSERT_EQ(attributes.size(), 6u);
        EXPECT_EQ(attributes[3].type, CKA_ID);
        // Compared as bytes because text would lose the difference: the first two identifiers both
        // read as "Аб", one in the ANSI page and one in UTF-8, and the third contains a zero byte
        // that would cut a C string short.
        EXPECT_EQ(attributes[3].Bytes(), c.id) << i;
        attributes.emplace_back(CKA_CERTIFICATE_TYPE, CKC_X_509);
        attributes.emplace_back(CKA_SUBJECT, c.certificate.subject);
        EXPECT_NE(session.InstallCertificate(attributes), CK_INVALID_HANDLE);
    }
    session.Dispose();
    // Each certificate beside its key, by pkcs11-tool's reading.
    std::map<std::string, std::string> idByLabel;
    std::string label;
    std::istringstream listed(hsm.Tool("--list-objects --type cert").text);
    // Joins two lines of the listing. The label line of an object comes before its ID line, so the
    // label is remembered until the ID turns up, and a listing in the other order would pair them
    // wrongly.
    for (std::string line; std::getline(listed, line);) {
        // Returns what follows a field's name with the leading spaces skipped, or an empty string
        // when the line does not have the field: "  label:      cert-0" gives "cert-0".
        const auto field = [&](const char* name) {
            const auto at = line.find(name);
            return at == std::string::npos
                       ? std::string()
                       : line.substr(line.find_first_not_of(' ', at + std::strlen(name)));
        };
        if (!field("label:").empty()) label = field("label:");
        if (!field("ID:").empty()) idByLabel[label] = field("ID:");
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& id = cases[i].id;
        std::string hex = p11test::Hex(std::string(id.begin(), id.end()));
        // pkcs11-tool prints identifiers in lower-case hex, so the expected text is brought to the
        // same case.
        std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
        // A certificate missing from the listing yields an empty string here and fails as a
        // mismatch under its own index.
        EXPECT_EQ(idByLabel["cert-" + std::to_string(i)], hex) << i;
    }
}

TEST_F(Sessions, ACertificateWithoutItsKeyOnTheTokenIsRefused) {
    p11test::TempDir dir;
    const GostCertificate certificate = MakeGostCertificate(dir);
    Session session(&module, slot, kUserPin, L"");
    const std::vector<BYTE> id = {'o'};
    // The token does hold a public key, only with another value, so the refusal has to come from
    // comparing values and not from an empty list.
    MakeValueKey(session, std::vector<BYTE>(64, 9), &id);
    EXPECT_EQ(FailureOf([&] {
                  module.GetCertificateTemplate(
                      reinterpret_cast<const BYTE*>(certificate.der.data()),
                      static_cast<DWORD>(certificate.der.size()), L"ID", L"x", CKO_CERTIFICATE);
              }).what,
              "PublicKey for the certificate not found.");
}

TEST_F(Sessions, DisposingTheModuleClosesAndDetachesItsSessions) {
    // Held by pointer so that the session can be destroyed after its module was disposed of and
    // before it is loaded again.
    auto session = std::make_unique<Session>(&module, slot, kUserPin, L"");
    module.Dispose();
    EXPECT_EQ(session->GetPkcs11(), nullptr);
    const BYTE data[] = {1};
    // The login went with the module, yet the answer is 0xB0 and not "Wrong log state.": Digest
    // applies the login check only to an open session, so a closed one goes on to be reported as
    // closed.
    EXPECT_EQ(FailureOf([&] { session->Digest(data, 1, {CKM_SHA256, nullptr, 0}); }).code, 0xB0);
    // The destructor runs on a session that is already closed and detached, and must not try to
    // close its old handle again.
    session.reset();
    // Loaded again, the token has no session and no login.
    module.Load(Wide(kSoftHsmModule), nullptr);
    module.Initialize(slot, kAdminPin, L"after-dispose", L"Again");
}

// How a session came to be closed. Each leaves another session open on the token, which
// SoftHSM2 gives the handles it freed.
struct Closing {
    const char* how;
    std::function<std::unique_ptr<Session>()> close;
};

TEST_F(Sessions, AClosedSessionRefusesEveryOperationBeforeTheModuleHearsOfIt) {
    // Both are declared outside the functions below, which capture them by reference, because what
    // they hold has to outlast the call that creates it.
    std::unique_ptr<Pkcs11> spare;
    std::unique_ptr<Session> other;
    const auto reopen = [&] { other = std::make_unique<Session>(&module, slot, L"", L""); };
    const Closing closings[] = {
        {"by its own Dispose",
         [&] {
             auto session = std::make_unique<Session>(&module, slot, kUserPin, L"");
             session->Dispose();
             reopen();
             return session;
         }},
        {"by its module's Dispose",
         [&] {
             auto session = std::make_unique<Session>(&module, slot, kUserPin, L"");
             module.Dispose();
             // The reopened session belongs to this module, so the module has to be loaded again
             // first.
             module.Load(Wide(kSoftHsmModule), nullptr);
             reopen();
             return session;
         }},
        {"and its module destroyed since",
         [&] {
             spare = std::make_unique<Pkcs11>(Wide(kSoftHsmModule));
             auto session = std::make_unique<Session>(spare.get(), slot, L"", L"");
             session->Dispose();
             spare.reset();
             reopen();
             return session;
         }},
        {"by its module's destruction",
         [&] {
             spare = std::make_unique<Pkcs11>(Wide(kSoftHsmModule));
             auto session = std::make_unique<Session>(spare.get(), slot, L"", L"");
             // Here the module is destroyed with its session still open, so its destruction has to
             // close and detach the session, or the session would be left pointing at a destroyed
             // module.
             spare.reset();
             reopen();
             return session;
         }},
    };

    static const BYTE data[] = {1, 2, 3};
    const CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    const std::vector<Attribute> dataObject = {Attribute(CKA_CLASS, CKO_DATA),
                                               Attribute(CKA_TOKEN, CK_BBOOL(CK_FALSE))};
    // A Failure holds the kind of exception, its code and its text, and all three are compared.
    // This is the answer expected wherever no argument check comes first.
    const Failure closed = {"std::system_error", 0xB0, qz::Pkcs11::GetCategory().message(0xB0)};
    struct Operation {
        const char* name;
        std::function<void(Session&)> call;
        Failure failure;  // a precondition of the call comes before the session's state
    } operations[] = {
        {"Login", [](Session& s) { s.Login(kUserPin, L""); }, closed},
        {"Login without a PIN",
         [](Session& s) { s.Login(L"", L""); },
         {"std::system_error", 0xA1, qz::Pkcs11::GetCategory().message(0xA1)}},
        {"Logout", [](Session& s) { s.Logout(); }, closed},
        {"FindObjects", [&](Session& s) { s.FindObjects(dataObject); }, closed},
        {"FindObjects of all", [](Session& s) { s.FindObjects({}); }, closed},
        {"GetAttributeValue",
         [](Session& s) {
             std::vector<Attribute> label = {Attribute(CKA_LABEL)};
             // The object handle 1 is arbitrary, because the call has to be refused before the
             // handle matters.
             s.GetAttributeValue(1, label);
         },
         closed},
        {"CreateObject", [&](Session& s) { s.CreateObject(dataObject); }, closed},
        {"CreateObject of nothing",
         [](Session& s) { s.CreateObject({}); },
         {"std::exception", 0, "attributes is empty."}},
        {"InstallCertificate", [&](Session& s) { s.InstallCertificate(dataObject); }, closed},
        {"GetPublicKeys", [](Session& s) { s.GetPublicKeys(); }, closed},
        {"Digest", [&](Session& s) { s.Digest(data, sizeof data, sha256); }, closed},
        {"Digest of no data",
         [&](Session& s) { s.Digest(nullptr, 0, sha256); },
         {"std::exception", 0, "Data is null."}},
        {"InitPIN", [](Session& s) { s.InitPIN(L"other-pin"); }, closed},
        {"GenerateKeyPair",
         [this](Session& s) {
             // The templates come from the fixture's module, which is loaded, since the session
             // under test no longer has a module to ask.
             s.GenerateKeyPair({CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0},
                               module.GetPublicKeyTemplate(L"k", L"k"),
                               module.GetPrivateKeyTemplate(L"k", L"k"));
         },
         closed},
        {"Dispose", [](Session& s) { s.Dispose(); }, {"none", 0, ""}},
    };

    qztest::ShowDebugRecords debug;
    for (const auto& closing : closings) {
        const auto session = closing.close();
        EXPECT_EQ(session->GetPkcs11(), nullptr) << closing.how;
        for (const auto& operation : operations) {
            // A new capture for each operation keeps out the records of opening, closing and
            // earlier operations, so a library call found in it belongs to this operation.
            qztest::LogCapture capture;
            const Failure failure = FailureOf([&] { operation.call(*session); });
            EXPECT_EQ(failure.kind, operation.failure.kind)
                << operation.name << ", " << closing.how;
            EXPECT_EQ(failure.code, operation.failure.code)
                << operation.name << ", " << closing.how;
            EXPECT_EQ(failure.what, operation.failure.what)
                << operation.name << ", " << closing.how;
            // Debug records quote each library call through the function list, so this prefix
            // covers them all. The error alone would not show whether the library had been called
            // first.
            EXPECT_TRUE(RecordsWith(capture, "_FUNCTION_LIST_PTR->C_").empty())
                << operation.name << ", " << closing.how;
        }
        // The session open beside it saw nothing of all that.
        EXPECT_TRUE(other->FindObjects(dataObject).empty()) << closing.how;
        // The next way of closing then starts with no session left over beside the one it makes.
        other.reset();
    }
}

// Two users of SoftHSM2 in the process, each with its own module object.
TEST_F(Sessions, AnotherUserOfTheModuleDisposingLeavesTheSessionsWorking) {
    Session session(&module, slot, kUserPin, L"");
    {
        // At the end of the block the session goes first and then its module. C_Finalize would end
        // SoftHSM2 for the whole process, so this module must not call it while the fixture's
        // module is still in use.
        Pkcs11 otherUser(Wide(kSoftHsmModule));
        Session its(&otherUser, slot, L"", L"");
        its.FindObjects({});
    }
    // Shows that the user's login survived too, and not just the session.
    EXPECT_EQ(FailureOf([&] { MakeKeyPair(session, L"k", L"k"); }).kind, "none");
    const BYTE data[] = {1};
    EXPECT_EQ(session.Digest(data, 1, {CKM_SHA256, nullptr, 0}).size(), 32u);
}

TEST_F(Sessions, ModulesAndSessionsOnManyThreadsAtOnce) {
    // Each thread's module object is the one that initialises or finalises SoftHSM2.
    module.Dispose();
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        // Sized before the threads start, so each can write its own element without a lock and
        // nothing moves. The index is captured by value because the loop goes on changing i.
        std::vector<Failure> failures(8);
        for (size_t i = 0; i < failures.size(); ++i) {
            threads.emplace_back([&, i] {
                // An exception that left the thread's function would end the whole process.
                // FailureOf turns it into a value, which the main thread checks after the join.
                failures[i] = FailureOf([&] {
                    Pkcs11 own(Wide(kSoftHsmModule));
                    Session session(&own, slot, L"", L"");
                    const std::wstring label = L"thread " + std::to_wstring(i);
                    // The session has no login, so the object must not be private.
                    session.CreateObject(
                        {Attribute(CKA_CLASS, CKO_DATA), Attribute(CKA_TOKEN, CK_BBOOL(CK_FALSE)),
                         Attribute(CKA_PRIVATE, CK_BBOOL(CK_FALSE)), Attribute(CKA_LABEL, label)});
                    // Session objects can be seen from other sessions in the same process, so the
                    // label carries the thread's number and exactly one match is expected.
                    if (session.FindObjects({Attribute(CKA_LABEL, label)}).size() != 1)
                        throw std::runtime_error("its object is not found");
                });
            });
        }
        for (auto& thread : threads) thread.join();
        for (size_t i = 0; i < failures.size(); ++i)
            EXPECT_EQ(failures[i].kind, "none")
                << "round " << round << ", thread " << i << ": " << failures[i].what;
    }
}

// Every check of a session and of its module names the operation it stands in and the
// expression as the code writes it, the flags and the user types as numbers.
TEST_F(Sessions, EachCheckRecordNamesItsOperationAndItsExpression) {
    // Set up ahead of every operation below, since the test works only from the records they
    // leave.
    qztest::ShowDebugRecords debug;
    qztest::LogCapture capture;
    {
        // An empty path leaves the module unloaded, which gives the session's constructor a module
        // to refuse.
        Pkcs11 unloaded(L"");
        EXPECT_EQ(FailureOf([&] { Session refused(&unloaded, slot, L"", L""); }).what,
                  "Library is not loaded.");
    }
    // Two slots make the sole slot ambiguous, so this call throws. FailureOf swallows the
    // exception, and the records of both checks, one passed and one failed, are what the test is
    // after.
    FailureOf([&] { module.GetSoleSlot(); });  // the token and SoftHSM2's free slot
    module.Initialize(slot, kAdminPin, kUserPin, L"Test");
    // The officer logs in first and sets the user's PIN, then the user logs in. That one sequence
    // yields C_Login with user type 0 and with 1, and a C_Logout between them.
    Session session(&module, slot, L"", kAdminPin);
    session.InitPIN(kUserPin);
    session.Login(kUserPin, L"");
    session.GetPublicKeys();  // before the RSA key, whose value is no CKA_VALUE
    const auto keys = MakeKeyPair(session, L"key", L"key");
    const BYTE data[] = {1, 2, 3};
    session.Digest(data, sizeof data, {CKM_SHA256, nullptr, 0});
    const std::vector<Attribute> dataObject = {Attribute(CKA_CLASS, CKO_DATA),
                                               Attribute(CKA_TOKEN, CK_BBOOL(CK_FALSE))};
    session.CreateObject(dataObject);
    // InstallCertificate passes its template on without asking for a certificate, so a data object
    // is enough to produce its record.
    session.InstallCertificate(dataObject);
    session.FindObjects({});
    std::vector<Attribute> label = {Attribute(CKA_LABEL)};
    session.GetAttributeValue(keys.first, label);
    const BYTE certificate[] = {0x30, 0x00};  // not read: the identifier is given
    module.GetCertificateTemplate(certificate, sizeof certificate, L"mine", L"x", CKO_CERTIFICATE);
    // Loaded again with the session open: disposed first.
    module.Load(Wide(kSoftHsmModule), nullptr);

    // A session reaches the library through its module, so its records start with _pkcs11->, while
    // the module's own records start directly with _FUNCTION_LIST_PTR.
    const std::string functions = "_pkcs11->_FUNCTION_LIST_PTR->";
    const std::string loaded = "_pkcs11->IsLoaded()";
    // The expressions repeat the wrapper's source text, so renaming a variable or rewording a call
    // there has to be followed here. Constants appear expanded: 0x00000004 | 0x00000002 in
    // C_OpenSession is the serial and read-write session flags.
    struct Case {
        std::string operation;  // after "qz::Pkcs11::Pkcs11::"
        std::string macro;
        std::string expression;
    } cases[] = {
        {"Session::Session", "CHECK_THROW", "pkcs11"},
        {"Session::Session", "CHECK_THROW", loaded},
        {"Session::Session", "CK_CHECK_THROW",
         functions + "C_OpenSession( slot, 0x00000004 | 0x00000002, 0, 0, &_handle )"},
        {"Session::Dispose", "CHECK_THROW", loaded},
        {"Session::Dispose", "CK_CHECK_THROW", functions + "C_CloseSession( _handle )"},
        {"Session::Login", "CHECK_THROW", "!userPin.empty() || !adminPin.empty()"},
        {"Session::Login", "CHECK_THROW", "_opened"},
        {"Session::Login", "CHECK_THROW", loaded},
        {"Session::Login", "CK_CHECK_THROW",
         functions + "C_Login( _handle, 0, (CK_UTF8CHAR_PTR)pin.data(), (CK_ULONG)pin.size() )"},
        {"Session::Login", "CK_CHECK_THROW",
         functions + "C_Login( _handle, 1, (CK_UTF8CHAR_PTR)pin.data(), (CK_ULONG)pin.size() )"},
        {"Session::Logout", "CHECK_THROW", "_opened"},
        {"Session::Logout", "CHECK_THROW", loaded},
        {"Session::Logout", "CK_CHECK_THROW", functions + "C_Logout( _handle )"},
        {"Session::Digest", "CHECK_THROW", "data"},
        {"Session::Digest", "CHECK_THROW", "!_opened || _pkcs11->_logState != LogState::LoggedOut"},
        {"Session::Digest", "CHECK_THROW", loaded},
        {"Session::Digest", "CK_CHECK_THROW",
         functions + "C_DigestInit( _handle, const_cast<CK_MECHANISM*>(&mechanism) )"},
        {"Session::Digest", "CALL_ALLOC", functions + "C_Digest"},
        {"Session::FindObjects", "CHECK_THROW", loaded},
        {"Session::FindObjects", "CK_CHECK_THROW",
         functions + "C_FindObjectsInit( _handle, (CK_ATTRIBUTE_PTR)attributes.data(), "
                     "(CK_ULONG)attributes.size() )"},
        {"Session::FindObjects", "CK_CHECK_THROW",
         functions + "C_FindObjectsInit( _handle, 0, 0 )"},
        {"Session::FindObjects", "CK_CHECK_THROW",
         functions +
             "C_FindObjects( _handle, hObjects.data(), (CK_ULONG)hObjects.size(), &found )"},
        {"Session::FindObjects", "CK_CHECK_THROW", functions + "C_FindObjectsFinal( _handle )"},
        {"Session::GetAttributeValue", "CHECK_THROW", loaded},
        {"Session::CreateObject", "CHECK_THROW", "attributes.size()"},
        {"Session::CreateObject", "CHECK_THROW", loaded},
        {"Session::CreateObject", "CK_CHECK_THROW",
         functions + "C_CreateObject( _handle, (CK_ATTRIBUTE_PTR)attributes.data(), "
                     "(CK_ULONG)attributes.size(), &handle )"},
        {"Session::InstallCertificate", "CHECK_THROW", loaded},
        {"Session::GetPublicKeys", "CHECK_THROW", loaded},
        {"Session::InitPIN", "CHECK_THROW",
         "!_opened || _pkcs11->_logState == LogState::LoggedAsAdmin"},
        {"Session::InitPIN", "CHECK_THROW", loaded},
        {"Session::InitPIN", "CK_CHECK_THROW",
         functions +
             "C_InitPIN( _handle, (CK_UTF8CHAR_PTR)userPin8.data(), (CK_ULONG)userPin8.size() )"},
        {"Session::GenerateKeyPair", "CHECK_THROW",
         "!_opened || _pkcs11->_logState == LogState::LoggedAsUser"},
        {"Session::GenerateKeyPair", "CHECK_THROW", loaded},
        // Standard C++ takes no address of a cast: the copy the operation was given.
        {"Session::GenerateKeyPair", "CK_CHECK_THROW",
         functions +
             "C_GenerateKeyPair( _handle, &mechanism, (CK_ATTRIBUTE_PTR)publicKeyTemplate.data(), "
             "publicKeyTemplate.size(), (CK_ATTRIBUTE_PTR)privateKeyTemplate.data(), "
             "privateKeyTemplate.size(), &publicKey, &privateKey )"},
        {"Load", "CHECK_THROW", "!path.empty()"},
        {"Load", "CK_CHECK_THROW", "c_GetFunctionList( &_FUNCTION_LIST_PTR )"},
        {"Load", "CHECK_THROW", "_FUNCTION_LIST_PTR"},
        {"Load", "CK_CHECK", "_FUNCTION_LIST_PTR->C_Initialize( pInitArgs )"},
        {"Dispose", "CHECK", "!_sessions.size()"},
        {"Dispose", "CK_CHECK", "_FUNCTION_LIST_PTR->C_Finalize( 0 )"},
        {"GetSlotList", "CHECK_THROW", "IsLoaded()"},
        {"GetSlotList", "CK_CHECK_THROW",
         "_FUNCTION_LIST_PTR->C_GetSlotList( tokenPresent, 0, &count )"},
        {"GetSlotList", "CK_CHECK_THROW",
         "_FUNCTION_LIST_PTR->C_GetSlotList( tokenPresent, result.data(), &count )"},
        {"GetSoleSlot", "CHECK_THROW", "!slotList.empty()"},
        {"GetSoleSlot", "CHECK_THROW", "slotList.size() == 1"},
        {"Initialize", "CHECK_THROW", "IsLoaded()"},
        {"Initialize", "CHECK_THROW", "label8.size() <= TokenLabelLength"},
        {"Initialize", "CK_CHECK_THROW",
         "_FUNCTION_LIST_PTR->C_InitToken( (CK_SLOT_ID)slot, aPin, aPinSize, "
         "(CK_UTF8CHAR_PTR)label8.data() )"},
        {"GetPrivateKeyTemplate", "CHECK_THROW", "!id.empty()"},
        {"GetPrivateKeyTemplate", "CHECK_THROW", "!label.empty()"},
        {"GetPublicKeyTemplate", "CHECK_THROW", "!id.empty()"},
        {"GetPublicKeyTemplate", "CHECK_THROW", "!label.empty()"},
        {"GetCertificateTemplate", "CHECK_THROW", "certificateData"},
        {"GetCertificateTemplate", "CHECK_THROW", "certificateSize"},
    };
    for (const auto& c : cases) {
        // Builds for example "] qz::Pkcs11::Pkcs11::Session::Logout: CHECK_THROW( _opened ) = ".
        // The result after the equals sign is not compared, so a check that failed counts just as
        // one that passed.
        const std::string head =
            "] qz::Pkcs11::Pkcs11::" + c.operation + ": " + c.macro + "( " + c.expression + " ) = ";
        EXPECT_FALSE(RecordsWith(capture, head).empty()) << head;
    }
}

TEST_F(Sessions, ALoadDisposesOfTheModuleLoadedBefore) {
    Session session(&module, slot, kUserPin, L"");
    module.Load(Wide(kSoftHsmModule), nullptr);
    // Its session was closed and detached, and the login went with it.
    EXPECT_EQ(session.GetPkcs11(), nullptr);
    // Opened without a PIN on the newly loaded module, so Digest would get past the login check
    // only if the earlier login had survived the load.
    Session fresh(&module, slot, L"", L"");
    const BYTE data[] = {1};
    EXPECT_EQ(FailureOf([&] {
                  fresh.Digest(data, 1, {CKM_SHA256, nullptr, 0});
              }).what,
              "Wrong log state.");
    // C_InitToken is refused while a session is open on the token, so this one has to go before
    // Initialize is called.
    fresh.Dispose();
    // Nothing is left open on the token.
    module.Initialize(slot, kAdminPin, L"after-load", L"Again");
    module.Dispose();
    EXPECT_EQ(hsm.Tool("--login --pin after-load --list-objects").status, 0);
}

// SoftHSM2 whose next call of a function answers what the test says, instead of the token.
class FaultyModule : public Pkcs11 {
public:
    FaultyModule() : Pkcs11(Wide(kSoftHsmModule)) {
        // Keeps SoftHSM2's own function table and works on a copy. Two entries of the copy are
        // replaced and the module is pointed at it, so its sessions go through the replacements
        // while other modules in the process still use the original table.
        s_token = _FUNCTION_LIST_PTR;
        m_functions = *_FUNCTION_LIST_PTR;
        m_functions.C_FindObjects = &FindObjects;
        m_functions.C_CloseSession = &CloseSession;
        _FUNCTION_LIST_PTR = &m_functions;
    }
    ~FaultyModule() override {
        // While the functions are still there.
        try {
            // Derived members are destroyed before the base class's destructor runs, so a Dispose
            // left to the base would call through m_functions when it is gone. Exceptions are
            // swallowed because one leaving a destructor ends the program.
            Dispose();
        } catch (...) {
        }
        // The faults are static and would carry over to a later test if one was set and not used
        // up.
        s_findObjects = s_closeSession = CKR_OK;
    }

    // Static because the library's functions are plain C pointers with no object to belong to. It
    // also means that all FaultyModule objects share the same faults.
    static CK_RV s_findObjects, s_closeSession;

private:
    static CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects,
                             CK_ULONG count, CK_ULONG_PTR found) {
        // A fault works once: exchange returns it and puts CKR_OK back, so the following call
        // reaches the token again.
        if (s_findObjects != CKR_OK) return std::exchange(s_findObjects, CKR_OK);
        return s_token->C_FindObjects(session, objects, count, found);
    }
    static CK_RV CloseSession(CK_SESSION_HANDLE session) {
        // A faulted close does not reach SoftHSM2 at all, so the session stays open on the token
        // while the wrapper is told that closing it failed.
        if (s_closeSession != CKR_OK) return std::exchange(s_closeSession, CKR_OK);
        return s_token->C_CloseSession(session);
    }

    static CK_FUNCTION_LIST_PTR s_token;
    CK_FUNCTION_LIST m_functions;
};
CK_RV FaultyModule::s_findObjects = CKR_OK;
CK_RV FaultyModule::s_closeSession = CKR_OK;
CK_FUNCTION_LIST_PTR FaultyModule::s_token = nullptr;

TEST_F(Sessions, AFailedSearchIsEndedBeforeItsFailureLeaves) {
    FaultyModule faulty;
    Session session(&faulty, slot, kUserPin, L"");
    session.CreateObject(
        {Attribute(CKA_CLASS, CKO_DATA), Attribute(CKA_TOKEN, CK_BBOOL(CK_FALSE))});
    // Set only after the session and its object exist, so the fault strikes the search under test.
    FaultyModule::s_findObjects = CKR_DEVICE_ERROR;
    const Failure failure = FailureOf([&] { session.FindObjects({}); });
    // 0x30 is CKR_DEVICE_ERROR. The failure of the search itself has to reach the caller,
    // unchanged by the cleanup that follows it.
    EXPECT_EQ(failure.code, 0x30);
    EXPECT_EQ(failure.what, qz::Pkcs11::GetCategory().message(CKR_DEVICE_ERROR));
    // The session is in no search: the next one finds the object.
    EXPECT_EQ(session.FindObjects({Attribute(CKA_CLASS, CKO_DATA)}).size(), 1u);
}

TEST_F(Sessions, AFailedCloseLeavesTheModulesListAllTheSame) {
    FaultyModule faulty;
    Session first(&faulty, slot, kUserPin, L"");
    Session second(&faulty, slot, L"", L"");
    FaultyModule::s_closeSession = CKR_DEVICE_ERROR;
    // Dispose reports the token's error but must still take the session off the module's list. If
    // it stayed there, the second session would not count as the last one and the login would be
    // kept.
    EXPECT_EQ(FailureOf([&] { first.Dispose(); }).code, 0x30);
    // The second is now the module's only session: closing it logs out.
    second.Dispose();
    Session third(&faulty, slot, L"", L"");
    const BYTE data[] = {1};
    // Refused only if closing the second session set the module's state back to logged out,
    // although the token never closed the first.
    EXPECT_EQ(FailureOf([&] {
                  third.Digest(data, 1, {CKM_SHA256, nullptr, 0});
              }).what,
              "Wrong log state.");
}

}  // namespace
