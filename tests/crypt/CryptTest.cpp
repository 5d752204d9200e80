// qz::Crypt's handle owners, lookups, algorithm identifiers and the provider probe, over
// the platform with certificates and keys made by openssl at test time.

#include "crypt_fixture.h"

#include <crypt_standin.h>

#include <boost/system/system_error.hpp>

#include <functional>
#include <sstream>
#include <string>

#include "LogCapture.h"
#include "TestData.h"
#include "common/crypt/Crypt.h"
#include "common/crypt/CryptAlgorithmIdentifier.h"
#include "common/crypt/Csp.h"

namespace {

using qztest::ErrorOf;
using qztest::Wide;
using namespace tesmar::test;
using qz::Crypt::CryptAlgorithmIdentifier;
using qz::Crypt::CryptHash;
using qz::Crypt::CryptProv;
using qz::Crypt::X509Certificate;

// Picks out the messages of well-formed log lines with severity error, in the order they were
// logged. Records of other severities are left out, so a test can count errors exactly while trace
// output goes on around them.
std::vector<std::string> ErrorRecords(const qztest::LogCapture& capture) {
    std::vector<std::string> result;
    for (const std::string& line : capture.Lines()) {
        const qztest::LogLine parsed = qztest::ParseLine(line);
        if (parsed.valid && parsed.severity == "error") result.push_back(parsed.message);
    }
    return result;
}

// The size goes in as the capacity of the buffer, four bytes for a DWORD. EXPECT does not stop the
// caller, so after a failed query the comparison that follows fails as well, unless the expected
// type happens to be what the variable holds.
DWORD ProviderType(HCRYPTPROV provider) {
    DWORD type = 0, size = sizeof type;
    EXPECT_TRUE(CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0));
    return type;
}

class QzCryptTest : public CryptTest {};

TEST_F(QzCryptTest, FindsCertificatesByThumbprintInEitherCase) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256);
    Import(cert);
    std::string lower = cert.thumbprint;
    // The cast to unsigned char comes first because tolower has undefined behaviour for negative
    // values, which a plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& thumbprint : {cert.thumbprint, lower}) {
        X509Certificate found = qz::Crypt::FindCertificateByThumbprint(
            CERT_SYSTEM_STORE_CURRENT_USER, L"My", Wide(thumbprint));
        ASSERT_NE(found.Get(), nullptr);
        // Comparing the whole encoding shows that the right certificate was found; a non-null
        // context alone would also fit any other certificate in the store.
        EXPECT_EQ(std::vector<BYTE>(found.Get()->pbCertEncoded,
                                    found.Get()->pbCertEncoded + found.Get()->cbCertEncoded),
                  cert.der);
    }
    // Forty hex digits are a complete SHA-1 thumbprint of 20 bytes, so the error is that of a
    // search without a match and not of a malformed argument.
    EXPECT_EQ(ErrorOf([] {
                  qz::Crypt::FindCertificateByThumbprint(CERT_SYSTEM_STORE_CURRENT_USER, L"My",
                                                         std::wstring(40, L'0'));
              }),
              static_cast<DWORD>(CRYPT_E_NOT_FOUND));
}

TEST_F(QzCryptTest, CertificateFromPemBase64OrDer) {
    const TestCertificate cert = MakeCertificate(KeyKind::rsa);
    const std::vector<BYTE> pem = ReadBytes(cert.certPem);
    const std::string pemText(pem.begin(), pem.end());
    // Cuts the armour off the PEM text: the body starts after the first line break and runs up to
    // the END line. The line breaks inside the body stay, so the bare variant also covers base64
    // split over several lines.
    const std::size_t begin = pemText.find('\n') + 1;
    const std::string bare = pemText.substr(begin, pemText.find("-----END") - begin);
    for (const std::string& text : {pemText, bare}) {
        // A new capture for each text keeps the records of one conversion from being counted for
        // the other.
        qztest::LogCapture capture;
        X509Certificate certificate(reinterpret_cast<const BYTE*>(text.data()),
                                    static_cast<DWORD>(text.size()));
        EXPECT_EQ(
            std::vector<BYTE>(certificate.Get()->pbCertEncoded,
                              certificate.Get()->pbCertEncoded + certificate.Get()->cbCertEncoded),
            cert.der);
        // No error record means the base64 attempt succeeded at once; the fallback to raw bytes,
        // tested below, leaves one.
        EXPECT_TRUE(ErrorRecords(capture).empty());
    }
    // DER where base64 was expected: taken as it is, after one record of the failed attempt.
    qztest::LogCapture capture;
    X509Certificate fromDer(cert.der.data(), static_cast<DWORD>(cert.der.size()));
    EXPECT_EQ(fromDer.Get()->cbCertEncoded, cert.der.size());
    const std::vector<std::string> errors = ErrorRecords(capture);
    // ASSERT rather than EXPECT, since errors[0] is read next and must exist.
    ASSERT_EQ(errors.size(), 1u);
    // The code in the record, 0x0000000D, is ERROR_INVALID_DATA, the same error that FromBase64
    // gives for bad text further down.
    EXPECT_NE(errors[0].find("qz::Crypt::FromBase64: LE_CHECK_THROW( ::CryptStringToBinaryW( "
                             "data.data(), (DWORD)data.size(), (DWORD)dwFlags, 0, &size, 0, 0 ) ) "
                             "= [0x0000000D]"),
              std::string::npos)
        << errors[0];

    // Neither base64 of a certificate nor a certificate.
    const std::string text = "not a certificate";
    // The caller gets the certificate decoder's error, not the base64 error that was met on the
    // way.
    EXPECT_EQ(ErrorOf([&] {
                  X509Certificate(reinterpret_cast<const BYTE*>(text.data()),
                                  static_cast<DWORD>(text.size()));
              }),
              static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    // Called directly, FromBase64 has no fallback and throws. The first three characters are valid
    // base64, the asterisk is outside the alphabet.
    EXPECT_EQ(ErrorOf([] { qz::Crypt::FromBase64(std::wstring(L"QUJ*")); }),
              static_cast<DWORD>(ERROR_INVALID_DATA));
    // Moving hands the context over.
    X509Certificate moved = std::move(fromDer);
    // Reading the moved-from object is intended here: that it holds null afterwards is part of
    // what the owner promises, as two owners of one context would both free it.
    EXPECT_EQ(fromDer.Get(), nullptr);
    EXPECT_NE(moved.Get(), nullptr);
}

// Initialize with an OID goes through the provider types in order and keeps the first one that
// offers the hash. The last two identifiers also belong to later types, yet the expected type is
// still the 2001 one.
TEST_F(QzCryptTest, ProviderSearchFindsTheFirstTypeOfferingTheHash) {
    struct Case {
        const char* oid;
        DWORD type;
    } const cases[] = {
        {"2.16.840.1.101.3.4.2.1", PROV_RSA_AES},
        {"1.2.643.2.2.9", PROV_GOST_2001_DH},
        {"1.2.643.7.1.1.2.2", PROV_GOST_2001_DH},  // the 2001 type comes first and offers it too
        {"1.2.643.7.1.1.2.3", PROV_GOST_2001_DH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        // A new owner for each case, so no handle from the previous identifier can stand in for a
        // search that found nothing.
        CryptProv provider;
        provider.Initialize(std::string(c.oid));
        EXPECT_EQ(ProviderType(provider.GetHandle()), c.type);
        // The provider hashes with the algorithm the identifier names.
        const CryptAlgorithmIdentifier identifier{std::string(c.oid)};
        CryptHash hash(provider.GetHandle(), identifier.AlgId(),
                       reinterpret_cast<const BYTE*>("abc"), 3);
        // A lower bound, because the lengths differ: SHA-256 and the 256-bit GOST hashes give 32
        // bytes, the 512-bit one gives 64.
        EXPECT_GE(hash.GetHashParam(HP_HASHVAL, 0).size(), 32u);
    }
}

TEST_F(QzCryptTest, ProviderSearchFailures) {
    // An empty OID fails before any provider is touched: even a broken table is not read.
    WriteProviderTable("broken");
    qztest::LogCapture capture;
    CryptProv provider;
    EXPECT_EQ(ErrorOf([&] { provider.Initialize(std::string()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Counted before the next Initialize call, because that one fails too and could add its own
    // record to the same capture.
    ASSERT_EQ(ErrorRecords(capture).size(), 1u);
    EXPECT_NE(ErrorRecords(capture)[0].find("CHECK_THROW( AlgorithmOID ) is empty string"),
              std::string::npos);
    // The same broken table now matters: a non-empty OID makes the search read it, and the table's
    // own error comes out. This also shows that the empty OID above really stopped earlier.
    EXPECT_EQ(ErrorOf([&] { provider.Initialize(std::string("1.2.643.7.1.1.2.2")); }),
              static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD));

    WriteProviderTable(tesmar::win32::DefaultProviderTable());
    // With a readable table the search runs to its end without a match. The code is the value of
    // NTE_BAD_ALGID, and the owner is left without a handle.
    EXPECT_EQ(ErrorOf([&] { provider.Initialize(std::string("1.2.3.4")); }), 0x80090008u);
    EXPECT_EQ(provider.GetHandle(), 0u);
}

TEST_F(QzCryptTest, IdentifierFromOidCarriesItsOwnText) {
    const std::string oid = "1.2.643.7.1.1.2.3";
    std::vector<CryptAlgorithmIdentifier> identifiers;
    // Nothing is reserved, so the vector reallocates several times and puts earlier elements at
    // new addresses. The pointer in each element has to follow its own string through that.
    for (int i = 0; i < 20; ++i) identifiers.emplace_back(oid);  // moved as the vector grows
    for (const CryptAlgorithmIdentifier& identifier : identifiers) {
        EXPECT_EQ(identifier.AlgId(), static_cast<ALG_ID>(CALG_GR3411_2012_512));
        // This compares addresses, not text. pszObjId must point into the string of the same
        // object; one left pointing into the source of a copy or move would dangle once that
        // source is gone.
        EXPECT_EQ(identifier.pszObjId, identifier.Oid().c_str());
        EXPECT_STREQ(identifier.pszObjId, oid.c_str());
        EXPECT_EQ(identifier.Parameters.cbData, 0u);
        EXPECT_EQ(identifier.Parameters.pbData, nullptr);
    }
    // Copying needs the same care as moving: the copy has to point at its own string, not at the
    // one inside the vector.
    const CryptAlgorithmIdentifier copy = identifiers.front();
    EXPECT_EQ(copy.pszObjId, copy.Oid().c_str());
    // An identifier can be used where the platform's plain structure is wanted, and the OID text
    // is still reachable through that view.
    const CRYPT_ALGORITHM_IDENTIFIER& plain = copy;
    EXPECT_STREQ(plain.pszObjId, oid.c_str());

    // An empty OID is a bad argument, while an OID of the wrong kind, as in the next check, is
    // reported as an unsuitable algorithm.
    EXPECT_EQ(ErrorOf([] { CryptAlgorithmIdentifier(std::string()); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf([] { CryptAlgorithmIdentifier(std::string("2.16.840.1.101.3.4.1.42")); }),
              0x80090008u);  // a cipher, not a hash
}

// Each GOST key kind selects its own hash, but all three share one cipher, so the two groups have
// to be looked up separately.
TEST_F(QzCryptTest, IdentifierFromCertificateKey) {
    struct Case {
        KeyKind kind;
        const char* hash;
        const char* cipher;
    } const cases[] = {
        {KeyKind::rsa, "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.1.42"},
        {KeyKind::gost2001, "1.2.643.2.2.9", "1.2.643.2.2.21"},
        {KeyKind::gost2012_256, "1.2.643.7.1.1.2.2", "1.2.643.2.2.21"},
        {KeyKind::gost2012_512, "1.2.643.7.1.1.2.3", "1.2.643.2.2.21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Info(c.kind).name);
        const TestCertificate cert = MakeCertificate(c.kind);
        // Built from the encoding alone and not imported, so the identifiers must come from the
        // public key in the certificate; no store entry or private key is involved.
        const X509Certificate certificate(cert.der);
        const CryptAlgorithmIdentifier hash(certificate.Get(), CRYPT_HASH_ALG_OID_GROUP_ID);
        const CryptAlgorithmIdentifier cipher(certificate.Get(), CRYPT_ENCRYPT_ALG_OID_GROUP_ID);
        EXPECT_EQ(hash.Oid(), c.hash);
        EXPECT_EQ(cipher.Oid(), c.cipher);
        EXPECT_EQ(hash.pszObjId, hash.Oid().c_str());
    }
    EXPECT_EQ(ErrorOf([] { CryptAlgorithmIdentifier(nullptr, CRYPT_HASH_ALG_OID_GROUP_ID); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(QzCryptTest, IdentifierFromCertificateFollowsTheTypeOrder) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256);
    const X509Certificate certificate(cert.der);
    // Two types offer the key; the one with the lower number decides, whatever the file order.
    WriteProviderTable(
        "[type 9]\nprovider = Later\n"
        "algorithms = CALG_GR3411_2012_256 CALG_GR3410_12_256\n"
        "[type 4]\nprovider = Earlier\n"
        "algorithms = CALG_GR3410_12_256 CALG_GR3411 CALG_GR3411_2012_256\n");
    // Type 4 lists CALG_GR3411 before the 2012 hash, and the first hash listed is taken. Type 9
    // would have given CALG_GR3411_2012_256, so the result also tells which type was used.
    EXPECT_EQ(CryptAlgorithmIdentifier(certificate.Get(), CRYPT_HASH_ALG_OID_GROUP_ID).AlgId(),
              static_cast<ALG_ID>(CALG_GR3411));
    // The earlier type has no cipher: nothing is taken from a later one.
    EXPECT_EQ(ErrorOf([&] {
                  CryptAlgorithmIdentifier(certificate.Get(), CRYPT_ENCRYPT_ALG_OID_GROUP_ID);
              }),
              0x80090008u);
    // No type offers the key.
    WriteProviderTable("[type 24]\nprovider = RSA only\nalgorithms = CALG_SHA_256 CALG_RSA_KEYX\n");
    // The new table takes effect on the next lookup with the same certificate object. A type
    // without the key's algorithm is passed over although it offers a hash.
    EXPECT_EQ(
        ErrorOf([&] { CryptAlgorithmIdentifier(certificate.Get(), CRYPT_HASH_ALG_OID_GROUP_ID); }),
        0x80090008u);
}

TEST_F(QzCryptTest, PrivateKeyOfACertificate) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_512);
    Import(cert);
    // The certificate must come from the store after the import: a context built from the bare
    // encoding has no link to a private key, as the end of this test shows.
    X509Certificate found = qz::Crypt::FindCertificateByThumbprint(CERT_SYSTEM_STORE_CURRENT_USER,
                                                                   L"My", Wide(cert.thumbprint));
    CryptProv provider;
    DWORD keySpec = 0;
    provider.Initialize(found.Get(), 0, &keySpec);
    EXPECT_EQ(keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_EQ(ProviderType(provider.GetHandle()), static_cast<DWORD>(PROV_GOST_2012_512));
    // Moving hands the handle over without releasing it.
    CryptProv moved = std::move(provider);
    EXPECT_EQ(provider.GetHandle(), 0u);
    // Querying the provider through the new owner proves that the handle is still open after the
    // move, not just that its number was copied.
    EXPECT_EQ(ProviderType(moved.GetHandle()), static_cast<DWORD>(PROV_GOST_2012_512));

    // MakeCertificate runs again here, so this is another certificate, and it is never imported.
    const X509Certificate withoutKey(MakeCertificate(KeyKind::gost2012_512).der);
    EXPECT_EQ(ErrorOf([&] { moved.Initialize(withoutKey.Get(), 0, &keySpec); }),
              static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
    EXPECT_EQ(moved.GetHandle(), 0u);  // the old handle was released first
}

TEST_F(QzCryptTest, HashOwner) {
    CryptProv provider;
    // CRYPT_VERIFYCONTEXT opens the provider without a key container, which is enough for hashing.
    provider.Initialize(PROV_GOST_2012_512, nullptr, nullptr, CRYPT_VERIFYCONTEXT);
    const BYTE data[] = {'a', 'b', 'c'};
    CryptHash hash(provider.GetHandle(), CALG_GR3411_2012_512);
    hash.HashData(data, 3);
    EXPECT_EQ(hash.GetHashParam(HP_HASHVAL, 0).size(), 64u);
    CryptHash once(provider.GetHandle(), CALG_GR3411_2012_512, data, 3);
    // The constructor that takes data must match the two-step way. The value of hash was read once
    // already, so this also covers reading it a second time.
    EXPECT_EQ(once.GetHashParam(HP_HASHVAL, 0), hash.GetHashParam(HP_HASHVAL, 0));

    EXPECT_EQ(ErrorOf([] { CryptHash(0, CALG_SHA1); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A null pointer is refused even with length 0, so empty input cannot be passed to this
    // constructor as null.
    EXPECT_EQ(ErrorOf([&] { CryptHash(provider.GetHandle(), CALG_GR3411, nullptr, 0); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ErrorOf([&] { hash.HashData(nullptr, 1); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Capturing starts only here, so the three argument errors above do not add to the single
    // record expected below.
    qztest::LogCapture capture;
    EXPECT_EQ(ErrorOf([&] { CryptHash(provider.GetHandle(), CALG_SHA_256); }),
              static_cast<DWORD>(NTE_BAD_ALGID));
    ASSERT_EQ(ErrorRecords(capture).size(), 1u);
    // The record quotes the failing call with its argument names. Renaming one of them in the
    // CryptHash constructor changes this text, and the test has to follow.
    EXPECT_NE(ErrorRecords(capture)[0].find(
                  "qz::Crypt::CryptHash::CryptHash: LE_CHECK_THROW( CryptCreateHash( hCryptProv, "
                  "AlgID, 0, 0, &m_hCryptHash ) ) = [0x80090008]"),
              std::string::npos)
        << ErrorRecords(capture)[0];
}

TEST(StreamOutput, CollectsEveryChunkInOrder) {
    std::vector<BYTE> collector;
    // The explicit lengths keep the zero byte inside the string. Together with an empty chunk,
    // whitespace and 70000 bytes in one piece, this shows that the callback treats its input as
    // plain bytes.
    const std::string chunks[] = {std::string("\x30\x80", 2), "", std::string(" \n\0\t", 4),
                                  std::string(70000, '\xFF')};
    std::string expected;
    for (std::size_t i = 0; i < 4; ++i) {
        // A copy, because the callback takes a pointer to non-const data.
        std::string chunk = chunks[i];
        EXPECT_TRUE(qz::Crypt::StreamOutputCallback(&collector,
                                                    reinterpret_cast<BYTE*>(chunk.data()),
                                                    static_cast<DWORD>(chunk.size()), i == 3));
        expected += chunk;
    }
    // A last call with a null pointer and no bytes must succeed and add nothing.
    EXPECT_TRUE(qz::Crypt::StreamOutputCallback(&collector, nullptr, 0, TRUE));
    EXPECT_EQ(std::string(collector.begin(), collector.end()), expected);
}

class CspProbeTest : public CryptTest {
protected:
    // Takes references so that tests can check both results by value; the null arguments that
    // ProbeCSPInt also accepts are tested by a direct call.
    qz::Crypt::CspCode Probe(DWORD& type, std::wstring& name) {
        return qz::Crypt::Csp::ProbeCSPInt(&type, &name);
    }
};

TEST_F(CspProbeTest, RecognisesTheKnownProviderNames) {
    struct Case {
        const char* name;
        qz::Crypt::CspCode code;
    } const cases[] = {
        {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 1},
        {"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 2},
        {"Crypto-Pro GOST R 34.10-2001 KC2 CSP", 0x1002},
        {"LISSI-CSP", 4},
        {"Infotecs Cryptographic Service Provider", 8},
        {"RusCryptography GOST R 34.10-2001 Cryptographic Service Provider", 16},
        {"RCSP GOST R 34.10-2001", 16},
        {"LISSI-CSP 2", 0},  // the whole name must match
        {"LISSI", 0},
        {"lissi-csp", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The RSA type comes first in the table, so the probe has to pass over a provider it does
        // not know before it reaches type 75.
        WriteProviderTable(
            "[type 24]\nprovider = Microsoft Enhanced RSA and AES Cryptographic Provider\n"
            "[type 75]\nprovider = " +
            std::string(c.name) + "\nalgorithms = CALG_GR3411\n");
        // Both outputs start with values that are never expected, so the checks for an unknown
        // name prove that they were reset and not just left alone.
        DWORD type = 1;
        std::wstring name = L"x";
        EXPECT_EQ(Probe(type, name), c.code);
        EXPECT_EQ(type, c.code ? DWORD{PROV_GOST_2001_DH} : 0u);
        EXPECT_EQ(name, c.code ? Wide(c.name) : L"");
    }
    // Both outputs are optional. The table still holds the last case, the lower-case name, hence
    // the result 0.
    EXPECT_EQ(qz::Crypt::Csp::ProbeCSPInt(nullptr, nullptr), 0);
}

TEST_F(CspProbeTest, FirstTypeInOrderDecides) {
    WriteProviderTable(
        "[type 81]\nprovider = LISSI-CSP\n"
        "[type 80]\nprovider = Crypto-Pro GOST R 34.10-2001 KC1 CSP\n");
    DWORD type = 0;
    std::wstring name;
    // The table lists type 81 first, but 80 is the lower number. Were file order followed, the
    // code would be 4 for LISSI-CSP.
    EXPECT_EQ(Probe(type, name), 2);
    EXPECT_EQ(type, static_cast<DWORD>(PROV_GOST_2012_256));
    EXPECT_EQ(name, L"Crypto-Pro GOST R 34.10-2001 KC1 CSP");
}

TEST_F(CspProbeTest, NoGostProviderGivesZeroAndOneTraceRecord) {
    // This test writes no provider table of its own, so the probe runs on the one the fixture
    // leaves in place.
    qztest::LogCapture capture;
    DWORD type = 5;
    std::wstring name = L"x";
    EXPECT_EQ(Probe(type, name), 0);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(name, L"");
    int traces = 0;
    for (const std::string& line : capture.Lines()) {
        const qztest::LogLine parsed = qztest::ParseLine(line);
        if (parsed.severity != "trace") continue;
        ++traces;
        // The newline at the end belongs to the message. The record is written even when nothing
        // was recognised, exactly once for each probe.
        EXPECT_EQ(parsed.message, "qz::Crypt::Csp::ProbeCSPInt: TRACE( (int)csp ) = 0\n");
    }
    EXPECT_EQ(traces, 1);
}

}  // namespace
