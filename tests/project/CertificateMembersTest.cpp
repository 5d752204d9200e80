/*
 * Calls the certificate members through a test page and checks the callback that answers: its
 * name, success or error, and its text. Certificates come from the base fixture or, when their
 * dates matter, from libcrypto, and go into the user's store My before the call. The user's choice
 * is played by a shell script named in TESMAR_DIALOG, which saves the offered list to a file and
 * echoes a thumbprint; a test therefore sets the chooser first, makes the call and then reads the
 * list back. Expected values are worked out apart from the plugin, with the openssl tool or direct
 * CryptoAPI calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <set>

#include "ApiFixture.h"
#include "common/Convert.h"
#include "crypt_fixture.h"

namespace {

using tesmar::test::KeyKind;
using tesmar::test::MustRun;
using tesmar::test::TestCertificate;
using testbrowser::ScopedEnv;

// Passed as storeLocation in the calls below, next to the store name My.
const int kUser = 65536;

class CertificateMembers : public tesmar::test::CryptTest {
protected:
    // A chooser that keeps the offered list and answers with the thumbprint given.
    void chooser(const std::string& answer) {
        // cat takes in the whole list before the answer is echoed, and its redirection empties the
        // file of an earlier run. With an empty answer the script prints nothing, which the
        // members treat as a cancelled dialog.
        std::string script = "#!/bin/sh\ncat > '" + Dir() + "/offered'\n";
        if (!answer.empty()) script += "echo '" + answer + "'\n";
        tesmar::test::WriteBytes(Dir() + "/chooser.sh", script);
        // The script is started as a program, so it needs the execute bit.
        chmod((Dir() + "/chooser.sh").c_str(), 0700);
        // Ends the earlier setting before the next one begins. With the assignment alone the new
        // object would be built first and the old one destroyed after it, so the old one's
        // clean-up would run last.
        dialog.reset();
        dialog = std::make_unique<ScopedEnv>("TESMAR_DIALOG", Dir() + "/chooser.sh");
    }
    // The thumbprints the dialog offered, in order.
    std::vector<std::string> offered() {
        std::vector<std::string> thumbprints;
        std::ifstream in(Dir() + "/offered");
        // The thumbprint is what stands before the first tab; a line without a tab is taken whole.
        // If the chooser never ran there is no file and the list is empty.
        for (std::string line; std::getline(in, line);)
            thumbprints.push_back(line.substr(0, line.find('\t')));
        return thumbprints;
    }
    static std::string base64(const TestCertificate& cert) { return qz::ToBase64(cert.der); }

    // An RSA certificate valid from now + fromDays to now + toDays, made with libcrypto
    // because the command line cannot date a certificate in the future.
    TestCertificate dated(long fromDays, long toDays) {
        TestCertificate cert;
        // The file is named after fromDays alone, as in dated1.pem and dated-30.pem, so two
        // certificates with the same start in one test would share a file.
        cert.certPem = Dir() + "/dated" + std::to_string(fromDays) + ".pem";
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* x = X509_new();
        // X.509 counts versions from zero: 2 means v3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        // The offset is in seconds from now, 86400 to a day. dated(-30, -1) thus began thirty days
        // ago and ended yesterday, and dated(1, 30) begins tomorrow.
        X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
        X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Dated"), -1, -1, 0);
        // Issuer and subject are the same name and the certificate is signed with its own key: it
        // is self-signed.
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        // Signing covers the fields set above, so it has to follow them and precede both the PEM
        // and the DER output.
        X509_sign(x, key, EVP_sha256());
        FILE* f = fopen(cert.certPem.c_str(), "w");
        PEM_write_X509(f, x);
        fclose(f);
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released
        // with OPENSSL_free after the copy.
        int length = i2d_X509(x, &der);
        cert.der.assign(der, der + length);
        OPENSSL_free(der);
        unsigned char sha1[20];
        unsigned int n = 0;
        // The thumbprint is the SHA-1 of the DER form: 20 bytes, 40 hex digits.
        X509_digest(x, EVP_sha1(), sha1, &n);
        cert.thumbprint = tesmar::test::Hex(std::vector<BYTE>(sha1, sha1 + n));
        X509_free(x);
        // The private key is gone after this and is written nowhere: the result carries a
        // certificate, its DER bytes and its thumbprint, but no key.
        EVP_PKEY_free(key);
        return cert;
    }

    // True means hide. The four flags go in as positional bools, so their order here has to match
    // the calls.
    FB::VariantMap selectParams(bool expired, bool nonGost, bool gost2001, bool nonQualified) {
        return {{"storeLocation", kUser},   {"storeName", "My"},
                {"hideExpired", expired},   {"hideNonGost", nonGost},
                {"hideGost2001", gost2001}, {"hideNonQualified", nonQualified}};
    }

    testbrowser::Page page;
    std::unique_ptr<ScopedEnv> dialog;
};

TEST_F(CertificateMembers, SelectCertificateFilters) {
    TestCertificate rsa = MakeCertificate(KeyKind::rsa, "/CN=RSA");
    // The extension makes this the one certificate left when hideNonQualified is set.
    TestCertificate g256 = MakeCertificate(KeyKind::gost2012_256, "/CN=G256",
                                           "-addext '1.2.643.100.111=ASN1:UTF8String:Tool'");
    TestCertificate g512 = MakeCertificate(KeyKind::gost2012_512, "/CN=G512");
    TestCertificate g2001 = MakeCertificate(KeyKind::gost2001, "/CN=G2001");
    TestCertificate future = dated(1, 30);
    TestCertificate past = dated(-30, -1);
    for (const auto* c : {&rsa, &g256, &g512, &g2001, &future, &past})
        Import(*c, "My", "user", false);

    // With no filter, six are offered. hideExpired drops the one that starts tomorrow along with
    // the one that ended yesterday. hideNonGost drops three, because dated() makes RSA keys, and
    // hideGost2001 then leaves the two 2012 kinds.
    struct Case {
        FB::VariantMap params;
        std::set<std::string> shown;
    } cases[] = {
        {selectParams(false, false, false, false),
         {rsa.thumbprint, g256.thumbprint, g512.thumbprint, g2001.thumbprint, future.thumbprint,
          past.thumbprint}},
        {selectParams(true, false, false, false),
         {rsa.thumbprint, g256.thumbprint, g512.thumbprint, g2001.thumbprint}},
        {selectParams(false, true, false, false),
         {g256.thumbprint, g512.thumbprint, g2001.thumbprint}},
        {selectParams(false, true, true, false), {g256.thumbprint, g512.thumbprint}},
        {selectParams(false, false, false, true), {g256.thumbprint}},
    };
    for (const auto& c : cases) {
        // g256 passes every filter combination above, so the scripted answer is always one of the
        // certificates offered.
        chooser(g256.thumbprint);
        auto answer = page.call("SelectCertificate", c.params);
        std::vector<std::string> list = offered();
        // Compared as sets: the order of the offered list is left open.
        EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), c.shown);
        EXPECT_EQ(answer.name, "success");
        EXPECT_EQ(answer.text(), base64(g256));
    }
}

TEST_F(CertificateMembers, SelectCertificateCancelAndMissingFilter) {
    Import(MakeCertificate(KeyKind::rsa), "My", "user", false);
    chooser("");
    // Cancelling is reported as a success with empty text, so a page tells it from a choice by the
    // text and not by the callback's name.
    auto cancelled = page.call("SelectCertificate", selectParams(false, false, false, false));
    EXPECT_EQ(cancelled.name, "success");
    EXPECT_EQ(cancelled.text(), "");

    FB::VariantMap params = selectParams(false, false, false, false);
    // A filter that is left out is an error naming it, not a silent false.
    params.erase("hideExpired");
    auto missing = page.call("SelectCertificate", params);
    EXPECT_EQ(missing.name, "error");
    EXPECT_EQ(missing.text(),
              "TesmarBrowserPluginAPI::SelectCertificate: std::wstring = \"Cant find parameter "
              "\"hideExpired\".\"\n");
}

// A dialog that was never shown is not the user's no: both members that show it fail, as
// the dialog does without a desktop to show it on, whether there is no chooser and no
// display or the chooser cannot start.
TEST_F(CertificateMembers, DialogThatCannotBeShownFails) {
    Import(MakeCertificate(KeyKind::rsa), "My", "user", false);
    ScopedEnv noDisplay("DISPLAY", "");
    ScopedEnv noWayland("WAYLAND_DISPLAY", "");
    const std::string failure =
        ": boost::system::system_error = [0x000005B3] \"This operation requires an interactive "
        "window station.\"\n";
    for (const std::string& program : {std::string(), Dir() + "/no-such-chooser"}) {
        // Hides the fixture's member of the same name and lasts for one round of the loop.
        ScopedEnv dialog("TESMAR_DIALOG", program);
        auto selected = page.call("SelectCertificate", selectParams(false, false, false, false));
        EXPECT_EQ(selected.name, "error") << program;
        EXPECT_EQ(selected.text(), "TesmarBrowserPluginAPI::SelectCertificate" + failure);
        // No thumbprint is passed, so GetCertificate has to show the dialog as well.
        auto got = page.call("GetCertificate", {{"storeLocation", kUser}, {"storeName", "My"}});
        EXPECT_EQ(got.name, "error") << program;
        EXPECT_EQ(got.text(), "TesmarBrowserPluginAPI::GetCertificate" + failure);
    }
}

TEST_F(CertificateMembers, GetCertificateByThumbprint) {
    TestCertificate a = MakeCertificate(KeyKind::rsa, "/CN=A");
    TestCertificate b = MakeCertificate(KeyKind::gost2012_256, "/CN=B");
    Import(a, "My", "user", false);
    Import(b, "My", "user", false);
    std::string spaced;
    // Puts a blank between the pairs of digits: 40 digits and 19 blanks make 59 characters.
    for (size_t i = 0; i < 40; i += 2) spaced += (i ? " " : "") + b.thumbprint.substr(i, 2);
    ASSERT_EQ(spaced.size(), 59u);
    std::string lower = a.thumbprint;
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    // Blanks between digits and lower case must both still find the certificate.
    struct Case {
        std::string thumbprint, base64;
    } cases[] = {{spaced, base64(b)}, {lower, base64(a)}};
    for (const auto& c : cases) {
        auto answer = page.call(
            "GetCertificate",
            {{"storeLocation", kUser}, {"storeName", "My"}, {"thumbprint", c.thumbprint}});
        EXPECT_EQ(answer.name, "success");
        EXPECT_EQ(answer.text(), c.base64);
    }

    // Only blanks is no thumbprint: the user chooses.
    chooser(a.thumbprint);
    auto chosen = page.call("GetCertificate",
                            {{"storeLocation", kUser}, {"storeName", "My"}, {"thumbprint", "   "}});
    EXPECT_EQ(chosen.text(), base64(a));
    // Both imported certificates are offered: a thumbprint of blanks does not narrow the list
    // either.
    EXPECT_EQ(offered().size(), 2u);
}

TEST_F(CertificateMembers, GetCertificateFailures) {
    Import(MakeCertificate(KeyKind::rsa), "My", "user", false);
    // Forty zeros are a well-formed thumbprint, so this gets as far as the search and fails there
    // with its code. The 41 characters below are refused for their form, with a different error.
    auto unknown = page.call(
        "GetCertificate",
        {{"storeLocation", kUser}, {"storeName", "My"}, {"thumbprint", std::string(40, '0')}});
    EXPECT_EQ(unknown.name, "error");
    EXPECT_NE(unknown.text().find("boost::system::system_error = [0x80092004]"), std::string::npos)
        << unknown.text();
    auto wrong = page.call(
        "GetCertificate",
        {{"storeLocation", kUser}, {"storeName", "My"}, {"thumbprint", std::string(41, 'A')}});
    EXPECT_EQ(wrong.text(),
              "TesmarBrowserPluginAPI::GetCertificate: std::exception = \"Wrong thumbprint\"\n");
}

TEST_F(CertificateMembers, CheckThumbprint) {
    // The second argument says whether an empty thumbprint is allowed; if so it comes back empty.
    EXPECT_EQ(TesmarBrowserPluginAPI::CheckThumbprint(L"", true), L"");
    // The two blanks go, leaving 40 digits, and the case of the letters is kept.
    EXPECT_EQ(TesmarBrowserPluginAPI::CheckThumbprint(
                  std::wstring(20, L'A') + L"  " + std::wstring(20, L'b'), false),
              std::wstring(20, L'A') + std::wstring(20, L'b'));
    // A tab is not dropped as a blank is, so the last string counts 41 characters and fails like
    // the one before it.
    for (const std::wstring& bad :
         {std::wstring(), std::wstring(41, L'A'), std::wstring(40, L'A') + L"\t"}) {
        try {
            TesmarBrowserPluginAPI::CheckThumbprint(bad, false);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Wrong thumbprint");
        }
    }
}

TEST_F(CertificateMembers, GetCertificateProperties) {
    // Dates are compared as text with what date -u prints, so local time has to be UTC here; tzset
    // makes the C library read the changed variable.
    ScopedEnv utc("TZ", "UTC");
    tzset();
    // Serial 266 is 0x010A, which the member shows as "01 0a".
    TestCertificate cert = MakeCertificate(
        KeyKind::gost2012_256, "/CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD/O=Org", "-set_serial 266");
    std::string start = MustRun("openssl x509 -noout -startdate -in " + cert.certPem);
    // openssl prints a name, an equals sign and the date. The name and the newline are cut off so
    // that the date command below can parse the rest.
    start = start.substr(start.find('=') + 1);
    start.erase(start.find_last_not_of("\n") + 1);
    std::string expectedDate = MustRun("date -u -d '" + start + "' '+%d-%m-%Y %H:%M:%S'");
    expectedDate.erase(expectedDate.find_last_not_of("\n") + 1);

    // Names match in another case and with blanks around them. The answer is keyed by the name as
    // asked, without the blanks. The empty entry between two commas and the unknown name each give
    // an empty value instead of an error.
    auto answer = page.call(
        "GetCertificateProperties",
        {{"certificate64", base64(cert)},
         {"propertyList", "notbefore, Thumbprint ,SerialNumber,2.5.4.3,Subject,,Nothing"}});
    ASSERT_EQ(answer.name, "success") << answer.text();
    auto map = answer.args.at(0).cast<FB::VariantMap>();
    std::map<std::string, std::string> got;
    for (auto& [key, value] : map) got[key] = value.cast<std::string>();
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {"notbefore", expectedDate},
                       {"Thumbprint", cert.thumbprint},
                       {"SerialNumber", "01 0a"},
                       {"2.5.4.3", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
                       {"Subject", "CN=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD, O=Org"},
                       {"", ""},
                       {"Nothing", ""},
                   }));

    auto empty = page.call("GetCertificateProperties",
                           {{"certificate64", base64(cert)}, {"propertyList", ""}});
    // An empty list counts as one empty name, as between the two commas above, so the map has one
    // entry.
    EXPECT_EQ(empty.args.at(0).cast<FB::VariantMap>().size(), 1u);
    TestCertificate noName = MakeCertificate(KeyKind::rsa, "/O=Nameless");
    auto nameless = page.call("GetCertificateProperties",
                              {{"certificate64", base64(noName)}, {"propertyList", "2.5.4.3"}});
    // A subject without a common name yields an empty string and the call still succeeds.
    EXPECT_EQ(nameless.args.at(0).cast<FB::VariantMap>().at("2.5.4.3").cast<std::string>(), "");
    auto broken = page.call("GetCertificateProperties",
                            {{"certificate64", "not base64!"}, {"propertyList", "Subject"}});
    EXPECT_EQ(broken.name, "error");
}

TEST_F(CertificateMembers, GetContainerName) {
    TestCertificate withKey = MakeCertificate(KeyKind::gost2012_256, "/CN=Key");
    TestCertificate without = MakeCertificate(KeyKind::rsa, "/CN=NoKey");
    // Imported with the default arguments, this one has a private key in the store; the next one
    // has none.
    Import(withKey);
    Import(without, "My", "user", false);

    // The expected name is read straight from the provider, independently of the plugin. The store
    // is declared before the context, so the context is released first.
    tesmar::test::StoreHandle store(tesmar::test::OpenUserStore(L"My"));
    tesmar::test::ContextHandle found(tesmar::test::FindByThumbprint(store.h, withKey.thumbprint));
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL free = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(found.p, 0, nullptr, &prov, &spec, &free));
    char name[256] = {};
    // Goes in as the capacity of the buffer and comes out as the length written.
    DWORD size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &size, 0));
    // CryptoAPI sets this flag when the caller owns the provider handle. If it is false, the
    // handle must not be released here.
    if (free) CryptReleaseContext(prov, 0);

    auto answer = page.call("GetContainerName", {{"certificate64", base64(withKey)}});
    EXPECT_EQ(answer.name, "success");
    EXPECT_EQ(answer.text(), std::string(name));
    EXPECT_FALSE(answer.text().empty());

    auto none = page.call("GetContainerName", {{"certificate64", base64(without)}});
    EXPECT_EQ(none.name, "error");
    // Checks the first half of the code and leaves its last four digits open.
    EXPECT_NE(none.text().find("boost::system::system_error = [0x8009"), std::string::npos)
        << none.text();
}

}  // namespace
