// Certificate contexts: decoding into CERT_INFO and the name texts, checked against what
// openssl says about the same certificates.

#include "crypt_fixture.h"

#include <cstring>
#include <string>

namespace {

using namespace tesmar::test;

// Brings wide results to the form in which openssl's output is read. An empty text gives n = 0 and
// so an empty string.
std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Asks for the size, fills a buffer of that size and returns the text without its terminator.
// CertNameToStrW counts the terminator in both results, which is why the same size is expected
// twice.
std::wstring NameText(CERT_NAME_BLOB* name, DWORD type) {
    const DWORD size = CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0);
    std::wstring text(size, L'\0');
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, name, type, text.data(), size), size);
    // Relies on size being at least 1, the terminator alone; a 0 would wrap around to a huge
    // length.
    text.resize(size - 1);
    return text;
}

// Takes off line ends alone, so spaces at the end of a name still count in a comparison.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// openssl prints "notBefore=2027-01-01 07:44:22Z" with -dateopt iso_8601.
SYSTEMTIME OpensslDate(const std::string& pem, const char* which) {
    // which is "startdate" or "enddate" and becomes the option of that name.
    const std::string line =
        MustRun("openssl x509 -noout -dateopt iso_8601 -" + std::string(which) + " -in " + pem);
    // The day of the week and the milliseconds stay zero, as openssl's line has neither;
    // ExpectSameTime leaves both out.
    SYSTEMTIME st{};
    unsigned y, mo, d, h, mi, s;
    // Reading begins after the '=' and stops before the Z. All six numbers must be found, or the
    // fields copied below would hold unset values.
    EXPECT_EQ(std::sscanf(line.c_str() + line.find('=') + 1, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h,
                          &mi, &s),
              6)
        << line;
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    return st;
}

// Compares field by field, because FileTimeToSystemTime also fills in the day of the week, which
// the expected value lacks. The ASSERT leaves this helper alone; the calling test goes on.
void ExpectSameTime(const FILETIME& actual, const SYSTEMTIME& expected) {
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&actual, &st));
    EXPECT_EQ(st.wYear, expected.wYear);
    EXPECT_EQ(st.wMonth, expected.wMonth);
    EXPECT_EQ(st.wDay, expected.wDay);
    EXPECT_EQ(st.wHour, expected.wHour);
    EXPECT_EQ(st.wMinute, expected.wMinute);
    EXPECT_EQ(st.wSecond, expected.wSecond);
}

class CertificateTest : public CryptTest {};

TEST_F(CertificateTest, DecodesEveryKeyKindAsOpensslReadsIt) {
    for (KeyKind kind : kAllKinds) {
        SCOPED_TRACE(Info(kind).name);
        const TestCertificate cert = MakeCertificate(kind, "/C=RU/O=Org/CN=Name");
        ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                           cert.der.data(),
                                                           static_cast<DWORD>(cert.der.size())));
        // Must stop the test, since everything below reads through the pointer.
        ASSERT_NE(context.p, nullptr);
        // The context must hold the encoding byte for byte, not one rebuilt from the decoded
        // fields.
        EXPECT_EQ(std::vector<BYTE>(context.p->pbCertEncoded,
                                    context.p->pbCertEncoded + context.p->cbCertEncoded),
                  cert.der);
        const CERT_INFO& info = *context.p->pCertInfo;
        EXPECT_EQ(info.dwVersion, static_cast<DWORD>(CERT_V3));
        EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, Info(kind).keyOid);
        EXPECT_GT(info.SubjectPublicKeyInfo.PublicKey.cbData, 0u);
        // The key is a bit string of whole bytes, so no bits of its last byte are unused.
        EXPECT_EQ(info.SubjectPublicKeyInfo.PublicKey.cUnusedBits, 0u);
        // Self-signed: issuer and subject are the same encoded name.
        ASSERT_EQ(info.Issuer.cbData, info.Subject.cbData);
        // The lengths were asserted equal just above, so reading Subject.cbData bytes stays inside
        // both names.
        EXPECT_EQ(std::memcmp(info.Issuer.pbData, info.Subject.pbData, info.Subject.cbData), 0);
        // Neither side is converted to local time: the Z in openssl's output means UTC, and a
        // FILETIME is split here without a time zone.
        ExpectSameTime(info.NotBefore, OpensslDate(cert.certPem, "startdate"));
        ExpectSameTime(info.NotAfter, OpensslDate(cert.certPem, "enddate"));

        // openssl's default request extensions: key identifiers and critical CA constraints.
        bool basicConstraints = false;
        // Looks the extension up by its identifier, so the test does not depend on the order in
        // which openssl writes them.
        for (DWORD i = 0; i < info.cExtension; ++i) {
            if (std::strcmp(info.rgExtension[i].pszObjId, "2.5.29.19") == 0) {
                basicConstraints = true;
                EXPECT_TRUE(info.rgExtension[i].fCritical);
                // BasicConstraints { cA TRUE }
                EXPECT_EQ(std::vector<BYTE>(
                              info.rgExtension[i].Value.pbData,
                              info.rgExtension[i].Value.pbData + info.rgExtension[i].Value.cbData),
                          (std::vector<BYTE>{0x30, 0x03, 0x01, 0x01, 0xFF}));
            }
        }
        // Without this flag, a certificate decoded with no extensions would pass, because the
        // checks inside the loop would not run.
        EXPECT_TRUE(basicConstraints);
    }
}

// DER stores the serial as a signed number, highest byte first, and CERT_INFO holds the same bytes
// reversed. 0x010A is 01 0A in DER and 0A 01 here. 0x80 alone would read as negative, so DER has
// 00 80, and the zero comes last after the reversal.
TEST_F(CertificateTest, SerialNumberIsLeastSignificantByteFirstWithItsSignByte) {
    struct Case {
        const char* serial;
        std::vector<BYTE> expected;
    } const cases[] = {
        {"0x010A", {0x0A, 0x01}},
        {"0x80", {0x80, 0x00}},  // DER keeps a zero byte in front, and so does CERT_INFO
        {"5", {0x05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256, "/CN=Serial",
                                                     std::string("-set_serial ") + c.serial);
        ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                           static_cast<DWORD>(cert.der.size())));
        ASSERT_NE(context.p, nullptr);
        // A reference into the context, so it may be used only while the context lives.
        const CRYPT_INTEGER_BLOB& serial = context.p->pCertInfo->SerialNumber;
        // The length is compared too, so a dropped or added zero byte fails the test.
        EXPECT_EQ(std::vector<BYTE>(serial.pbData, serial.pbData + serial.cbData), c.expected);
    }
}

TEST_F(CertificateTest, SerialTextMatchesOpenssl) {
    const TestCertificate cert = MakeCertificate(KeyKind::rsa, "/CN=Serial");
    ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                       static_cast<DWORD>(cert.der.size())));
    ASSERT_NE(context.p, nullptr);
    const CRYPT_INTEGER_BLOB& serial = context.p->pCertInfo->SerialNumber;
    // The serial is stored lowest byte first but written highest first, so a reversed copy is made
    // and the context's own bytes stay as they are.
    std::vector<BYTE> bigEndian(serial.pbData, serial.pbData + serial.cbData);
    std::reverse(bigEndian.begin(), bigEndian.end());
    DWORD size = 0;
    const DWORD flags = CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF;
    // The size query counts the terminator as well.
    ASSERT_TRUE(CryptBinaryToStringW(bigEndian.data(), static_cast<DWORD>(bigEndian.size()), flags,
                                     nullptr, &size));
    std::wstring text(size, L'\0');
    ASSERT_TRUE(CryptBinaryToStringW(bigEndian.data(), static_cast<DWORD>(bigEndian.size()), flags,
                                     text.data(), &size));
    // The second call has set size to the characters written without the terminator, so this cuts
    // the spare zero that would otherwise spoil the comparison.
    text.resize(size);
    // "serial=160571474B..." against "16 05 71 47 4b ...".
    std::string expected = Trimmed(MustRun("openssl x509 -noout -serial -in " + cert.certPem));
    expected = expected.substr(expected.find('=') + 1);
    std::string spaced;
    // Takes two digits at a time and relies on their number being even, as i + 1 is read without a
    // check. "1605" becomes "16 05".
    for (std::size_t i = 0; i < expected.size(); i += 2) {
        if (i) spaced += ' ';
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can have.
        spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(expected[i])));
        spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(expected[i + 1])));
    }
    EXPECT_EQ(Utf8(text), spaced);
}

TEST_F(CertificateTest, NameTextsMatchOpenssl) {
    // Attributes whose short names Windows and openssl share; Cyrillic in a UTF8String.
    const TestCertificate cert = MakeCertificate(
        KeyKind::gost2012_256, "/C=RU/L=Москва/O=ООО Ромашка/OU=Отдел/CN=Иван Петров");
    ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                       static_cast<DWORD>(cert.der.size())));
    ASSERT_NE(context.p, nullptr);
    CERT_INFO& info = *context.p->pCertInfo;

    // Gives one name as openssl prints it, without the label in front. The cut is at the first
    // '=', since the name has more of them further on.
    const auto opensslName = [&](const char* which, const char* options) {
        std::string line = Trimmed(MustRun("openssl x509 -noout -" + std::string(which) +
                                           " -nameopt " + options + " -in " + cert.certPem));
        return line.substr(line.find('=') + 1);
    };
    // The chosen openssl separators are the ones CertNameToStrW writes: a comma and a space
    // between the parts, a plus with spaces inside a multi-valued one.
    EXPECT_EQ(Utf8(NameText(&info.Subject, CERT_X500_NAME_STR)),
              opensslName("subject", "utf8,sep_comma_plus_space"));
    EXPECT_EQ(Utf8(NameText(&info.Issuer, CERT_X500_NAME_STR)),
              opensslName("issuer", "utf8,sep_comma_plus_space"));
    // The same name with dotted identifiers as keys, so this check does not depend on short names
    // at all.
    EXPECT_EQ(Utf8(NameText(&info.Subject, CERT_OID_NAME_STR)),
              opensslName("subject", "utf8,sep_comma_plus_space,oid"));
    // The values alone, without keys, in the order in which the certificate holds them.
    EXPECT_EQ(Utf8(NameText(&info.Subject, CERT_SIMPLE_NAME_STR)),
              "RU, Москва, ООО Ромашка, Отдел, Иван Петров");
}

TEST_F(CertificateTest, NameTextsUseWindowsKeysQuotingAndMultiValuedNames) {
    // The -multivalue-rdn option lets openssl take CN=A+OU=Unit as one part with two attributes.
    const TestCertificate cert = MakeCertificate(
        KeyKind::gost2012_256,
        "/ST=Moscow/emailAddress=a@b.ru/1.2.643.100.1=1027700132195/O=Say \"hi\", Inc/"
        "CN=A+OU=Unit",
        "-multivalue-rdn");
    ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                       static_cast<DWORD>(cert.der.size())));
    ASSERT_NE(context.p, nullptr);
    // Compared with a literal, because here the Windows form differs from openssl's: ST becomes S,
    // emailAddress becomes E, and an attribute without a short name gets "OID." before its number.
    // A value with a comma or a quote is put in quotes and its inner quotes are doubled, so Say
    // "hi", Inc turns into "Say ""hi"", Inc".
    EXPECT_EQ(NameText(&context.p->pCertInfo->Subject, CERT_X500_NAME_STR),
              L"S=Moscow, E=a@b.ru, OID.1.2.643.100.1=1027700132195, "
              L"O=\"Say \"\"hi\"\", Inc\", CN=A + OU=Unit");
}

TEST_F(CertificateTest, NameTextIsCutToTheBufferWithItsTerminator) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256, "/CN=Abcdef");
    ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                       static_cast<DWORD>(cert.der.size())));
    ASSERT_NE(context.p, nullptr);
    // The full text CN=Abcdef needs 10 places with its terminator, so 5 leave room for four
    // characters.
    wchar_t buffer[5];
    // A short buffer is no error here, unlike in the code page functions: the text is cut, still
    // terminated, and the result is the 5 places used.
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &context.p->pCertInfo->Subject, CERT_X500_NAME_STR,
                             buffer, 5),
              5u);
    EXPECT_STREQ(buffer, L"CN=A");
}

TEST_F(CertificateTest, GetNameStringFindsTheFirstAttributeOrNothing) {
    // Two common names in one subject, to show which of them is returned.
    const TestCertificate cert =
        MakeCertificate(KeyKind::gost2012_512, "/O=Org/CN=Первый/CN=Second");
    const TestCertificate noName = MakeCertificate(KeyKind::gost2012_512, "/O=Only Org");
    ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                       static_cast<DWORD>(cert.der.size())));
    ContextHandle without(CertCreateCertificateContext(X509_ASN_ENCODING, noName.der.data(),
                                                       static_cast<DWORD>(noName.der.size())));
    ASSERT_NE(context.p, nullptr);
    ASSERT_NE(without.p, nullptr);

    // Asks for one attribute of a name, first its size and then its text, and drops the
    // terminator. It is used for a missing attribute as well, where size is 1 and the result is
    // empty.
    const auto get = [](PCCERT_CONTEXT c, DWORD flags, const char* oid) {
        // The parameter is an untyped, non-const pointer; for CERT_NAME_ATTR_TYPE it carries the
        // identifier as a char string.
        char* para = const_cast<char*>(oid);
        const DWORD size = CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, flags, para, nullptr, 0);
        std::wstring text(size, L'\0');
        EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, flags, para, text.data(), size), size);
        text.resize(size - 1);
        return text;
    };
    EXPECT_EQ(get(context.p, 0, "2.5.4.3"), L"Первый");
    // The certificate is self-signed, so the issuer has the organisation given for the subject.
    EXPECT_EQ(get(context.p, CERT_NAME_ISSUER_FLAG, "2.5.4.10"), L"Org");
    EXPECT_EQ(get(without.p, 0, "2.5.4.3"), L"");
    // Asked directly, since the lambda hides the count: 1 means the terminator alone, which is how
    // a caller can tell that nothing was found.
    EXPECT_EQ(CertGetNameStringW(without.p, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>("2.5.4.3"),
                                 nullptr, 0),
              1u);
}

TEST_F(CertificateTest, PemAndBareBase64AndDerGiveTheSameCertificate) {
    const TestCertificate cert = MakeCertificate(KeyKind::rsa);
    const std::vector<BYTE> pem = ReadBytes(cert.certPem);
    // Widening byte by byte is enough because PEM is plain ASCII.
    std::wstring pemText(pem.begin(), pem.end());
    // Skips the BEGIN line. What is left up to the END line is base64 that still has its line
    // breaks, so the decoder must accept those too.
    const std::size_t begin = pemText.find(L'\n') + 1;
    const std::wstring bare = pemText.substr(begin, pemText.find(L"-----END") - begin);
    for (const std::wstring& text : {pemText, bare}) {
        DWORD size = 0;
        // CRYPT_STRING_BASE64_ANY accepts the text with or without the PEM lines, so one call
        // serves both forms.
        ASSERT_TRUE(CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()),
                                         CRYPT_STRING_BASE64_ANY, nullptr, &size, nullptr,
                                         nullptr));
        std::vector<BYTE> decoded(size);
        ASSERT_TRUE(CryptStringToBinaryW(text.c_str(), static_cast<DWORD>(text.size()),
                                         CRYPT_STRING_BASE64_ANY, decoded.data(), &size, nullptr,
                                         nullptr));
        // decoded keeps the length from the size query, so the query must be exact and not merely
        // large enough.
        EXPECT_EQ(decoded, cert.der);
    }
}

TEST_F(CertificateTest, BytesThatAreNotExactlyOneCertificateAreRefused) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256);
    std::vector<BYTE> trailing = cert.der;
    // Points at the vector object and not at its bytes, so it still holds after the push_back
    // below and sees the added zero.
    const std::vector<BYTE>* trailingBytes = &trailing;
    trailing.push_back(0);
    // One byte short, so the length in the outer header runs past the data.
    const std::vector<BYTE> cut(cert.der.begin(), cert.der.end() - 1);
    // Text in place of DER: M is 0x4D, while a certificate begins with the sequence tag 0x30.
    const std::vector<BYTE> garbage = {'M', 'I', 'I', 'B'};
    for (const std::vector<BYTE>* bytes : {trailingBytes, &cut, &garbage}) {
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bytes->data(),
                                               static_cast<DWORD>(bytes->size())),
                  nullptr);
        // All three faults give the same code, so a caller cannot tell extra bytes from missing
        // ones by it.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    }
}

TEST_F(CertificateTest, DuplicatesShareTheContextUntilTheLastIsFreed) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256);
    // Plain pointers, because the test itself makes and counts the calls that free the context.
    PCCERT_CONTEXT first = CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                        static_cast<DWORD>(cert.der.size()));
    ASSERT_NE(first, nullptr);
    PCCERT_CONTEXT second = CertDuplicateCertificateContext(first);
    // A duplicate is the same pointer with one more reference, not a copy, so each of the two
    // needs its own free.
    EXPECT_EQ(second, first);
    EXPECT_TRUE(CertFreeCertificateContext(first));
    // Still usable through the second reference (the sanitizer build checks the memory).
    EXPECT_EQ(
        std::vector<BYTE>(second->pbCertEncoded, second->pbCertEncoded + second->cbCertEncoded),
        cert.der);
    // Gives up the last reference; neither pointer may be read after this.
    EXPECT_TRUE(CertFreeCertificateContext(second));
    // Freeing null succeeds, so cleanup code needs no check of its own.
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

}  // namespace
