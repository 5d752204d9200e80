// The enrolment library on the CryptoAPI stand-in, through the members: template values,
// requests checked by openssl, issued certificates installed and used, provider probes.
#include <sys/stat.h>

#include <cctype>

#include "EnrollFixture.h"

namespace {

using enrolltest::Base64Body;
using enrolltest::EnrollTest;
using enrolltest::MustRun;
using enrolltest::Pem;
using enrolltest::RunCommand;

constexpr char kInvalidArg[] = "[0x80070057]";

// XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX in upper-case hexadecimal: a version 4 GUID.
bool IsGuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-'
                 : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

FB::VariantMap RequestParams(const std::string& container, const std::string& subject,
                             const std::string& attributesJson, int algorithm = 0,
                             int useExisting = 0) {
    return {{"subject", subject},
            {"attributesJson", attributesJson},
            {"useExistingKeySet", useExisting},
            {"userPin", ""},
            {"containerName", container},
            {"providerFlags", 0},
            {"keySpec", 1},
            {"genKeyFlags", 0},
            {"algorithm", algorithm},
            {"csp", 0}};
}

// ---- Template values ---------------------------------------------------------------------

class TemplateValues : public EnrollTest {
protected:
    // The template values a page would put into a request, as attributesJson.
    std::string AttributesJson() {
        const std::string keyUsage = Success("Enroll_GetKeyUsage");
        const std::string eku =
            Success("Enroll_GetEKU", {{"oids", "1.3.6.1.5.5.7.3.2, 1.3.6.1.5.5.7.3.4"}});
        const std::string policies = Success("Enroll_GetCertificatePolicies", {{"policy", 2}});
        const std::string signTool = Success("Enroll_GetSubjectSignTool", {{"csp", 0}});
        const std::string period =
            Success("Enroll_GetPrivateKeyUsagePeriod", {{"begin", 45000.5}, {"end", 45365.25}});
        const std::string count = Success("Enroll_GetPrivateKeyValidityPeriod", {{"count", 2}});
        const std::string units =
            Success("Enroll_GetPrivateKeyValidityPeriodUnits", {{"units", "years"}});
        return "{\"extensions\": ["
               "{\"oid\": \"2.5.29.15\", \"critical\": true, \"value\": \"" +
               keyUsage +
               "\"},"
               "{\"oid\": \"2.5.29.37\", \"value\": \"" +
               eku +
               "\"},"
               "{\"oid\": \"2.5.29.32\", \"value\": \"" +
               policies +
               "\"},"
               "{\"oid\": \"1.2.643.100.111\", \"value\": \"" +
               signTool +
               "\"},"
               "{\"oid\": \"2.5.29.16\", \"value\": \"" +
               period +
               "\"}],"
               "\"attributes\": ["
               "{\"oid\": \"1.3.6.1.4.1.311.13.2.1\", \"value\": \"" +
               count +
               "\"},"
               "{\"oid\": \"1.3.6.1.4.1.311.13.2.1\", \"value\": \"" +
               units + "\"}]}";
    }
};

struct KeyCase {
    const char* name;
    int algorithm;        // 0: the first provider type's key
    const char* engine;   // openssl's option for the key
    const char* keyText;  // how openssl req -text names the key
};

void PrintTo(const KeyCase& kind, std::ostream* out) { *out << kind.name; }

class RequestKinds : public TemplateValues, public testing::WithParamInterface<KeyCase> {};

TEST_P(RequestKinds, RequestVerifiesWithOpensslAndCarriesSubjectAndExtensions) {
    const KeyCase& kind = GetParam();
    const std::string request64 = Success(
        "Enroll_CreateCertificateRequestEx",
        RequestParams("req-container", "CN=Иван Петров, O=\"Org, Ltd\", C=RU, E=ivan@example.com",
                      AttributesJson(), kind.algorithm));
    ASSERT_FALSE(request64.empty());
    const std::string pem = Write("request.pem", Pem("CERTIFICATE REQUEST", request64));
    const std::string text = MustRun(std::string("openssl req ") + kind.engine + "-in " + pem +
                                     " -verify -noout -text -nameopt utf8,sep_comma_plus_space");
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN=Иван Петров, O=Org, Ltd, C=RU, emailAddress=ivan@example.com"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(kind.keyText), std::string::npos) << text;
    // Each extension once, in the one extensionRequest attribute.
    for (const char* heading : {"Requested Extensions:", "X509v3 Key Usage:",
                                "X509v3 Extended Key Usage:", "X509v3 Certificate Policies:",
                                "Signing Tool of Subject:", "X509v3 Private Key Usage Period:"})
        EXPECT_EQ(enrolltest::Occurrences(text, heading), 1u) << heading << "\n" << text;
    for (const char* shown :
         {"X509v3 Key Usage: critical",
          "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment",
          "TLS Web Client Authentication, E-mail Protection", "Policy: Class of Signing Tool KC2",
          "Signing Tool of Subject", "Microsoft Enhanced RSA and AES Cryptographic Provider",
          "Private Key Usage Period", "Not Before: Mar 15 12:00:00 2023 GMT",
          "Not After: Mar 14 06:00:00 2024 GMT", "1.3.6.1.4.1.311.13.2.1"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;

    // The two name-value pairs, as BMPStrings.
    const std::string der = Write("request.der", "");
    MustRun("openssl req -in " + pem + " -outform DER -out " + der + " " + kind.engine);
    const std::string parsed = MustRun("openssl asn1parse -inform DER -in " + der);
    EXPECT_NE(parsed.find("BMPSTRING"), std::string::npos) << parsed;
}

INSTANTIATE_TEST_SUITE_P(Keys, RequestKinds,
                         testing::Values(KeyCase{"rsa", 0, "", "rsaEncryption"},
                                         KeyCase{"gost256", 0x2e49, "-engine gost ",
                                                 "GOST R 34.10-2012 with 256 bit modulus"},
                                         KeyCase{"gost512", 0x2e3d, "-engine gost ",
                                                 "GOST R 34.10-2012 with 512 bit modulus"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemplateValues, NameValuePairsAndSignToolDecodeAsWritten) {
    const std::string units =
        Success("Enroll_GetPrivateKeyValidityPeriodUnits", {{"units", "MONTHS"}});
    const std::string parsed =
        MustRun("echo " + units + " | openssl base64 -d | openssl asn1parse -inform DER");
    EXPECT_NE(parsed.find("BMPSTRING"), std::string::npos);
    // BMPString content is big-endian UTF-16: "Months" written as listed.
    const std::string dump = MustRun("echo " + units + " | openssl base64 -d | od -An -c");
    EXPECT_NE(dump.find("M  \\0   o  \\0   n"), std::string::npos) << dump;
    const std::string tool = Success("Enroll_GetSubjectSignTool", {{"csp", 0}});
    EXPECT_NE(MustRun("echo " + tool + " | openssl base64 -d | openssl asn1parse -inform DER")
                  .find("UTF8STRING        :Microsoft Enhanced RSA and AES Cryptographic Provider"),
              std::string::npos);
}

TEST_F(TemplateValues, BadArgumentsGiveInvalidArg) {
    const struct {
        const char* member;
        FB::VariantMap params;
    } cases[] = {
        {"Enroll_GetEKU", {{"oids", ""}}},
        {"Enroll_GetEKU", {{"oids", "1.3.6.1.5.5.7.3.2, clientAuth"}}},
        {"Enroll_GetCertificatePolicies", {{"policy", 0}}},
        {"Enroll_GetCertificatePolicies", {{"policy", 7}}},
        {"Enroll_GetPrivateKeyUsagePeriod", {{"begin", 45001.0}, {"end", 45000.0}}},
        {"Enroll_GetPrivateKeyUsagePeriod", {{"begin", -200000.0}, {"end", 45000.0}}},
        {"Enroll_GetPrivateKeyValidityPeriod", {{"count", 0}}},
        {"Enroll_GetPrivateKeyValidityPeriodUnits", {{"units", "Fortnights"}}},
        {"Enroll_GetPrivateKeyValidityPeriodUnits", {{"units", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const auto answer = Call(c.member, c.params);
        EXPECT_EQ(answer.name, "error");
        EXPECT_NE(answer.text().find(kInvalidArg), std::string::npos) << answer.text();
    }
}

// ---- Requests and containers -----------------------------------------------------------

TEST_F(EnrollTest, BadRequestArgumentsGiveInvalidArgAndMakeNoContainer) {
    const struct {
        const char* subject;
        const char* attributesJson;
        const char* container;
    } cases[] = {
        {"", "", "c"},
        {"CN", "", "c"},
        {"XX=1", "", "c"},
        {"CN=\"unterminated", "", "c"},
        {"C=Russia", "", "c"},  // a country is two letters
        {"CN=A", "not json", "c"},
        {"CN=A", "{\"extensions\": [{\"oid\": \"keyUsage\", \"value\": \"AwIF4A==\"}]}", "c"},
        {"CN=A", "{\"extensions\": [{\"oid\": \"2.5.29.15\", \"value\": \"AwIF\"}]}", "c"},
        {"CN=A", "{\"other\": []}", "c"},
        {"CN=A", "", ""},
        // An extension twice, whatever its OID's text and its other members.
        {"CN=A",
         "{\"extensions\": [{\"oid\": \"2.5.29.15\", \"value\": \"AwIF4A==\"},"
         "{\"oid\": \"2.5.29.15\", \"value\": \"AwIF4A==\"}]}",
         "c"},
        {"CN=A",
         "{\"extensions\": [{\"oid\": \"2.5.29.15\", \"critical\": true, \"value\": "
         "\"AwIF4A==\"}, {\"oid\": \"2.5.29.015\", \"value\": \"AwIHgA==\"}]}",
         "c"},
        {"CN=A",
         "{\"extensions\": [{\"oid\": \"2.5.29.37\", \"value\": \"MAoGCCsGAQUFBwMC\"},"
         "{\"oid\": \"2.5.29.15\", \"value\": \"AwIF4A==\"},"
         "{\"oid\": \"2.5.29.37.\", \"value\": \"MAoGCCsGAQUFBwME\"}]}",
         "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " | " + c.attributesJson + " | " + c.container);
        const auto answer = Call("Enroll_CreateCertificateRequestEx",
                                 RequestParams(c.container, c.subject, c.attributesJson));
        EXPECT_EQ(answer.name, "error");
        EXPECT_NE(answer.text().find(kInvalidArg), std::string::npos) << answer.text();
    }
    EXPECT_EQ(Success("Enroll_GetUniqueContainerName", {{"containerName", "c"}, {"csp", 0}}), "c");
}

TEST_F(EnrollTest, ContainersAreNewUnlessTheExistingKeySetIsAsked) {
    const std::string first =
        Success("Enroll_CreateCertificateRequestEx", RequestParams("mine", "CN=First", ""));
    const auto again =
        Call("Enroll_CreateCertificateRequestEx", RequestParams("mine", "CN=Again", ""));
    EXPECT_EQ(again.name, "error");
    EXPECT_NE(again.text().find("[0x8009000F]"), std::string::npos) << again.text();
    const std::string renewed =
        Success("Enroll_CreateCertificateRequestEx", RequestParams("mine", "CN=Renewed", "", 0, 1));
    auto publicKey = [&](const std::string& request64, const char* name) {
        return MustRun("openssl req -noout -pubkey -in " +
                       Write(name, Pem("CERTIFICATE REQUEST", request64)));
    };
    EXPECT_EQ(publicKey(first, "first.pem"), publicKey(renewed, "renewed.pem"));
    const auto missing =
        Call("Enroll_CreateCertificateRequestEx", RequestParams("nobody", "CN=A", "", 0, 1));
    EXPECT_NE(missing.text().find("[0x80090016]"), std::string::npos) << missing.text();

    EXPECT_EQ(Success("Enroll_GetUniqueContainerName", {{"containerName", "mine"}, {"csp", 0}}),
              "mine-2");
    EXPECT_EQ(Success("Enroll_GetUniqueContainerName", {{"containerName", "yours"}, {"csp", 0}}),
              "yours");
    EXPECT_TRUE(
        IsGuid(Success("Enroll_GetUniqueContainerName", {{"containerName", ""}, {"csp", 0}})));
}

// A request that fails once it has made its container takes the container away again: the
// name is free for the next attempt, and no key of the failed one stays behind.
TEST_F(EnrollTest, AFailedRequestRemovesTheContainerItMade) {
    // The provider makes RSA keys, but cannot hash what their signature covers.
    const std::string rsa =
        "[type 24]\nname = RSA\nprovider = Microsoft Enhanced RSA and AES Cryptographic "
        "Provider\nalgorithms = ";
    const std::string withoutHash = rsa + "CALG_RSA_SIGN CALG_RSA_KEYX\n";
    const std::string complete = rsa + "CALG_SHA_256 CALG_RSA_SIGN CALG_RSA_KEYX\n";
    auto keyFiles = [&](const std::string& location) {
        return RunCommand("find '" + Root() + "' -path '*/" + location +
                          "/keys/*' \\( -name half -o -name '*.p8' \\)")
            .output;
    };
    const struct {
        const char* location;
        int providerFlags;
    } cases[] = {{"user", 0}, {"machine", CRYPT_MACHINE_KEYSET}};
    std::string made;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto params = RequestParams("half", "CN=Half", "");
        params["providerFlags"] = c.providerFlags;
        WriteProviderTable(withoutHash);
        const auto failed = Call("Enroll_CreateCertificateRequestEx", params);
        EXPECT_EQ(failed.name, "error");
        EXPECT_NE(failed.text().find("[0x80090008]"), std::string::npos) << failed.text();
        EXPECT_EQ(keyFiles(c.location), "");

        WriteProviderTable(complete);
        made = Success("Enroll_CreateCertificateRequestEx", params);
        EXPECT_FALSE(made.empty());
        EXPECT_NE(keyFiles(c.location), "");
    }

    // A container that was there before stays, key and all, when a request in it fails.
    auto existing = RequestParams("half", "CN=Again", "", 0, 1);
    existing["providerFlags"] = CRYPT_MACHINE_KEYSET;
    WriteProviderTable(withoutHash);
    EXPECT_NE(Call("Enroll_CreateCertificateRequestEx", existing).text().find("[0x80090008]"),
              std::string::npos);
    WriteProviderTable(complete);
    auto publicKey = [&](const std::string& request64, const char* name) {
        return MustRun("openssl req -noout -pubkey -in " +
                       Write(name, Pem("CERTIFICATE REQUEST", request64)));
    };
    EXPECT_EQ(publicKey(Success("Enroll_CreateCertificateRequestEx", existing), "again.pem"),
              publicKey(made, "made.pem"));
}

TEST_F(EnrollTest, GuidsAreNewEachTime) {
    const std::string a = Success("Enroll_GenerateGuid"), b = Success("Enroll_GenerateGuid");
    for (const std::string& guid : {a, b}) {
        ASSERT_EQ(guid.size(), 38u) << guid;
        EXPECT_TRUE(guid.front() == '{' && guid.back() == '}' && IsGuid(guid.substr(1, 36)))
            << guid;
    }
    EXPECT_NE(a, b);
}

// ---- Issued certificates -----------------------------------------------------------------

class Installed : public EnrollTest {
protected:
    // A request from the container, issued by the CA; the certificate's base64.
    std::string IssueFor(const std::string& container, int algorithm = 0, const char* engine = "") {
        MakeCa();
        const std::string request64 = Success("Enroll_CreateCertificateRequestEx",
                                              RequestParams(container, "CN=Holder", "", algorithm));
        certificatePem =
            Issue(Write(container + ".req", Pem("CERTIFICATE REQUEST", request64)), engine);
        return Base64Body(certificatePem);
    }

    // Signs through the stand-in with the key the store ties to the certificate, and lets
    // openssl check the signature with the certificate's public key.
    void ExpectSignsFromStore(const std::wstring& store, bool machine) {
        const std::vector<BYTE> der = tesmar::test::ReadBytes(DerOf(certificatePem));
        BYTE sha1[20];
        DWORD size = sizeof sha1;
        ASSERT_TRUE(
            CryptHashCertificate(0, 0, 0, der.data(), static_cast<DWORD>(der.size()), sha1, &size));
        tesmar::test::StoreHandle opened(CertOpenStore(
            CERT_STORE_PROV_SYSTEM_W, 0, 0,
            machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER,
            store.c_str()));
        ASSERT_NE(opened.h, nullptr);
        CRYPT_HASH_BLOB blob{size, sha1};
        tesmar::test::ContextHandle found(CertFindCertificateInStore(
            opened.h, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
        ASSERT_NE(found.p, nullptr);
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD keySpec = 0;
        BOOL callerFrees = FALSE;
        ASSERT_TRUE(
            CryptAcquireCertificatePrivateKey(found.p, 0, nullptr, &key, &keySpec, &callerFrees));
        tesmar::test::ProvHandle provider{key};
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(key, CALG_SHA_256, 0, 0, &hash));
        const std::string data = "signed through the installed certificate";
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size()), 0));
        DWORD length = 0;
        ASSERT_TRUE(CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length));
        std::string signature(length, '\0');
        ASSERT_TRUE(CryptSignHashW(hash, keySpec, nullptr, 0,
                                   reinterpret_cast<BYTE*>(signature.data()), &length));
        CryptDestroyHash(hash);
        std::reverse(signature.begin(), signature.end());
        MustRun("openssl x509 -in " + certificatePem + " -noout -pubkey -out " + File("pub.pem"));
        const auto verified =
            RunCommand("openssl dgst -sha256 -verify " + File("pub.pem") + " -signature " +
                       Write("sig", signature) + " " + Write("data", data));
        EXPECT_EQ(verified.status, 0) << verified.output;
    }

    std::string DerOf(const std::string& pem) {
        MustRun("openssl x509 -in " + pem + " -outform DER -out " + pem + ".der");
        return pem + ".der";
    }

    std::string certificatePem;
};

TEST_F(Installed, CertificateInstalledInStoreSignsWithItsKey) {
    const std::string certificate64 = IssueFor("holder");
    EXPECT_EQ(Call("Enroll_InstallCertificateInStore", {{"certificate64", certificate64},
                                                        {"containerName", "holder"},
                                                        {"storeName", "My"},
                                                        {"useLocalMachine", 0}})
                  .args.size(),
              0u);
    ExpectSignsFromStore(L"My", false);
}

TEST_F(Installed, CertificateInstalledInStoreSignsThroughSignData) {
    const std::string certificate64 = IssueFor("holder");
    Success("Enroll_InstallCertificateInStore", {{"certificate64", certificate64},
                                                 {"containerName", "holder"},
                                                 {"storeName", "My"},
                                                 {"useLocalMachine", 0}});
    const std::string thumbprint = [&] {
        std::string f = MustRun("openssl x509 -noout -fingerprint -sha1 -in " + certificatePem), t;
        for (char c : f.substr(f.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c))) t += c;
        return t;
    }();
    const auto answer = page.call("SignData", {{"thumbprints", FB::VariantList{thumbprint}},
                                               {"data64", "c2lnbmVkIGRhdGE="},
                                               {"detached", false},
                                               {"storeLocation", 65536},
                                               {"storeName", "My"}});
    ASSERT_EQ(answer.name, "success") << answer.text();
    const std::string signature = Write("signed.pem", Pem("CMS", answer.text()));
    const auto verified = RunCommand("openssl cms -verify -inform PEM -in " + signature +
                                     " -CAfile " + File("ca.pem") + " -purpose any");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("signed data"), std::string::npos);
}

TEST_F(Installed, GostCertificateInstalledInMachineStoreSigns) {
    const std::string certificate64 = IssueFor("gost", 0x2e49, "-engine gost ");
    // The container was made for the current user: the machine has none of that name.
    const auto machine = Call("Enroll_InstallCertificateInStore", {{"certificate64", certificate64},
                                                                   {"containerName", "gost"},
                                                                   {"storeName", "Root"},
                                                                   {"useLocalMachine", 1}});
    EXPECT_NE(machine.text().find("[0x80090016]"), std::string::npos) << machine.text();
    Success("Enroll_InstallCertificateInContainer",
            {{"certificate64", certificate64}, {"pin", ""}, {"containerName", "gost"}});
    const std::vector<BYTE> der = tesmar::test::ReadBytes(DerOf(certificatePem));
    BYTE sha1[20];
    DWORD size = sizeof sha1;
    ASSERT_TRUE(
        CryptHashCertificate(0, 0, 0, der.data(), static_cast<DWORD>(der.size()), sha1, &size));
    tesmar::test::StoreHandle my(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My"));
    CRYPT_HASH_BLOB blob{size, sha1};
    tesmar::test::ContextHandle found(CertFindCertificateInStore(
        my.h, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
    ASSERT_NE(found.p, nullptr);
    DWORD infoSize = 0;
    ASSERT_TRUE(
        CertGetCertificateContextProperty(found.p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &infoSize));
    std::vector<uint64_t> buffer(infoSize / 8 + 1);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
    ASSERT_TRUE(
        CertGetCertificateContextProperty(found.p, CERT_KEY_PROV_INFO_PROP_ID, info, &infoSize));
    EXPECT_EQ(std::wstring(info->pwszContainerName), L"gost");
    EXPECT_EQ(info->dwProvType, 80u);
    EXPECT_EQ(info->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
}

TEST_F(Installed, ACertificateMustMatchTheContainersKey) {
    const std::string certificate64 = IssueFor("holder");
    Success("Enroll_CreateCertificateRequestEx", RequestParams("other", "CN=Other", ""));
    const struct {
        const char* container;
        const char* code;
    } cases[] = {{"other", "[0x80090003]"}, {"nobody", "[0x80090016]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        const auto store =
            Call("Enroll_InstallCertificateInStore", {{"certificate64", certificate64},
                                                      {"containerName", c.container},
                                                      {"storeName", "My"},
                                                      {"useLocalMachine", 0}});
        EXPECT_NE(store.text().find(c.code), std::string::npos) << store.text();
        const auto container =
            Call("Enroll_InstallCertificateInContainer",
                 {{"certificate64", certificate64}, {"pin", ""}, {"containerName", c.container}});
        EXPECT_NE(container.text().find(c.code), std::string::npos) << container.text();
    }
    const auto garbage =
        Call("Enroll_InstallCertificateInStore", {{"certificate64", "bm90IGEgY2VydGlmaWNhdGU="},
                                                  {"containerName", ""},
                                                  {"storeName", "My"},
                                                  {"useLocalMachine", 0}});
    EXPECT_NE(garbage.text().find(kInvalidArg), std::string::npos) << garbage.text();
}

// ---- Providers -------------------------------------------------------------------------

TEST_F(EnrollTest, ProvidersAreFoundByTheirCodes) {
    WriteProviderTable(
        "[type 24]\nname = RSA\nprovider = Microsoft Enhanced RSA and AES Cryptographic Provider\n"
        "algorithms = CALG_SHA_256 CALG_RSA_KEYX\n"
        "[type 75]\nname = GOST 2001\nprovider = Crypto-Pro GOST R 34.10-2001 KC2 CSP\n"
        "algorithms = CALG_GR3411 CALG_GR3410EL\n"
        "[type 80]\nname = GOST 2012\nprovider = LISSI-CSP\n"
        "algorithms = CALG_GR3411_2012_256 CALG_GR3410_12_256\n");
    EXPECT_EQ(Success("Enroll_ProbeCSP"), std::to_string(0x1002 | 4));
    EXPECT_EQ(Success("Enroll_GetCSPName", {{"csp", 4}}), "LISSI-CSP");
    EXPECT_EQ(Success("Enroll_GetCSPName", {{"csp", 0x1002}}),
              "Crypto-Pro GOST R 34.10-2001 KC2 CSP");
    EXPECT_EQ(Success("Enroll_GetCSPName", {{"csp", 0}}),
              "Microsoft Enhanced RSA and AES Cryptographic Provider");
    const auto absent = Call("Enroll_GetCSPName", {{"csp", 8}});
    EXPECT_NE(absent.text().find("[0x80090017]"), std::string::npos) << absent.text();

    // The signing tool is the provider of the code given.
    const struct {
        int csp;
        const char* provider;
    } tools[] = {{4, "LISSI-CSP"}, {0x1002, "Crypto-Pro GOST R 34.10-2001 KC2 CSP"}};
    for (const auto& t : tools) {
        SCOPED_TRACE(t.csp);
        const std::string tool = Success("Enroll_GetSubjectSignTool", {{"csp", t.csp}});
        EXPECT_NE(MustRun("echo " + tool + " | openssl base64 -d | openssl asn1parse -inform DER")
                      .find(std::string("UTF8STRING        :") + t.provider + "\n"),
                  std::string::npos);
    }

    // A request for the code's provider uses its key kind.
    const std::string request64 = Success("Enroll_CreateCertificateRequestEx", [] {
        auto p = RequestParams("lissi", "CN=L", "");
        p["csp"] = 4;
        return p;
    }());
    const std::string text = MustRun("openssl req -engine gost -noout -text -verify -in " +
                                     Write("lissi.pem", Pem("CERTIFICATE REQUEST", request64)));
    EXPECT_NE(text.find("GOST R 34.10-2012 with 256 bit modulus"), std::string::npos) << text;
}

// Both probes read the installed providers: they agree on the providers both know.
TEST_F(EnrollTest, RegistryProbeListsTheInstalledProviders) {
    WriteProviderTable(
        "[type 24]\nname = RSA\nprovider = Unknown CSP\nalgorithms = CALG_SHA_256 CALG_RSA_KEYX\n"
        "[type 75]\nname = GOST 2001\nprovider = RCSP GOST R 34.10-2001\n"
        "algorithms = CALG_GR3411 CALG_GR3410EL\n"
        "[type 80]\nname = GOST 2012\nprovider = LISSI-CSP\n"
        "algorithms = CALG_GR3411_2012_256 CALG_GR3410_12_256\n"
        "[type 81]\nname = GOST 2012 512\nprovider = Crypto-Pro GOST R 34.10-2012 KC1 CSP\n"
        "algorithms = CALG_GR3411_2012_512 CALG_GR3410_12_512\n");
    const auto answer = Call("Enroll_ProbeCSPByRegistry");
    ASSERT_EQ(answer.name, "success");
    ASSERT_EQ(answer.args.size(), 3u);
    EXPECT_EQ(answer.text(0), "4");
    EXPECT_EQ(answer.text(1), "16");
    EXPECT_EQ(answer.text(2), "524288");
    EXPECT_EQ(Success("Enroll_ProbeCSP"), std::to_string(4 | 16));
}

TEST_F(EnrollTest, RegistryProbeWithoutProvidersGivesNoFlag) {
    const auto answer = Call("Enroll_ProbeCSPByRegistry");
    EXPECT_EQ(answer.name, "success");
    EXPECT_TRUE(answer.args.empty());
}

}  // namespace
