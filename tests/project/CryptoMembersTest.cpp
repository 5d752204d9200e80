/*
 * Runs the hashing, signing, encrypting and decrypting members through a test page and checks them
 * against the openssl tool: what a member signs or encrypts goes to the tool, and what the tool
 * encrypts goes to a member. Binary data crosses the page interface as Base64, so the fixture
 * converts both ways and hands the tool files from the test's own directory. Certificates are
 * imported first, since store() points the calls at the user's store My. Error texts are compared
 * whole where they are fixed; those of SignData start with a source position, which is checked
 * separately.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ApiFixture.h"
#include "DerTree.h"
#include "LogCapture.h"
#include "TextMatch.h"
#include "common/Convert.h"
#include "common/crypt/Crypt.h"
#include "common/crypt/Encrypt.h"
#include "crypt_fixture.h"

namespace {

using tesmar::test::Der;
using tesmar::test::Info;
using tesmar::test::KeyKind;
using tesmar::test::MustRun;
using tesmar::test::RunCommand;
using tesmar::test::TestCertificate;
using testbrowser::PageObject;

const int kUser = 65536;

class CryptoMembers : public tesmar::test::CryptTest {
protected:
    // The string is a container for raw bytes, zeros included; bytes() is the reverse.
    static std::string base64(const std::string& bytes) {
        return qz::ToBase64(std::vector<BYTE>(bytes.begin(), bytes.end()));
    }
    static std::string bytes(const std::string& base64) {
        std::vector<BYTE> b = qz::Crypt::FromBase64(base64);
        return std::string(b.begin(), b.end());
    }
    // A file of the same name is overwritten. The returned path goes into shell commands unquoted,
    // so a name must not contain blanks.
    std::string file(const std::string& name, const std::string& content) {
        std::string path = Dir() + "/" + name;
        tesmar::test::WriteBytes(path, content);
        return path;
    }
    // openssl's verdict on a DER signed message, with the data as content when detached.
    bool verifies(const std::string& message, const TestCertificate& signer,
                  const std::string& content = "") {
        // -noverify leaves out the check of the signer's certificate chain, which test
        // certificates would not pass; the signature over the data is still checked. -certfile
        // supplies the certificate to check it with.
        std::string command =
            "openssl cms -verify -engine gost -binary -inform DER -noverify -in " +
            file("msg.p7s", message) + " -certfile " + signer.certPem;
        // Empty content means that the message carries its own data, so a detached signature over
        // no data cannot be checked this way. The verdict is the tool's exit status.
        command += content.empty() ? " -out /dev/null"
                                   : " -content " + file("content", content) + " -out /dev/null";
        return RunCommand(command).status == 0;
    }
    // Works on its own copy of the map and overwrites both entries, so a test that needs another
    // store has to build its parameters without this helper.
    FB::VariantMap store(FB::VariantMap params) {
        params["storeLocation"] = kUser;
        params["storeName"] = "My";
        return params;
    }

    testbrowser::Page page;
};

TEST_F(CryptoMembers, HashDataByOidAndByCertificate) {
    TestCertificate gost = MakeCertificate(KeyKind::gost2012_256);
    Import(gost);
    const std::string data = "The quick brown fox";
    std::string dataFile = file("data", data);
    auto digest = [&](const char* alg) {
        std::string out =
            MustRun(std::string("openssl dgst -engine gost -binary -") + alg + " " + dataFile);
        // Keeps the tail of the output, 20 bytes for SHA-1 and 32 for the others, so that text the
        // tool may print before the digest does not count.
        return base64(out.substr(out.size() - (std::string(alg) == "sha1" ? 20 : 32)));
    };
    auto byOid = page.call(
        "HashData", store({{"data64", base64(data)}, {"algorithm", "2.16.840.1.101.3.4.2.1"}}));
    EXPECT_EQ(byOid.name, "success") << byOid.text();
    EXPECT_EQ(byOid.text(), digest("sha256"));

    // With an empty algorithm the certificate's key decides: a GOST 2012 key of 256 bits gives
    // md_gost12_256.
    auto byCertificate = page.call(
        "HashData",
        store({{"data64", base64(data)}, {"algorithm", ""}, {"thumbprint", gost.thumbprint}}));
    EXPECT_EQ(byCertificate.text(), digest("md_gost12_256"));

    // The algorithm given would be enough by itself, yet a thumbprint that is present is still
    // checked for its form.
    auto shortThumbprint = page.call(
        "HashData",
        store({{"data64", base64(data)}, {"algorithm", "1.3.14.3.2.26"}, {"thumbprint", "ABCD"}}));
    EXPECT_EQ(shortThumbprint.text(),
              "TesmarBrowserPluginAPI::HashData: std::exception = \"Wrong thumbprint\"\n");
    // With neither an algorithm nor a thumbprint there is nothing to choose the hash by, and the
    // call fails.
    auto neither = page.call("HashData", store({{"data64", base64(data)}, {"algorithm", ""}}));
    EXPECT_EQ(neither.name, "error");
    auto unknown =
        page.call("HashData", store({{"data64", base64(data)}, {"algorithm", "1.2.3.4"}}));
    EXPECT_EQ(unknown.name, "error");
}

TEST_F(CryptoMembers, HashDataReportsProgressAsText) {
    std::string data(300 * 1024, 'p');
    // Adds a progress method to the usual two, so that the reports are recorded along with the
    // final answer.
    auto cb = page.newCallback({"success", "error", "progress"});
    auto answer = page.call("HashData",
                            store({{"data64", base64(data)}, {"algorithm", "1.3.14.3.2.26"}}), cb);
    EXPECT_EQ(answer.name, "success");
    std::vector<std::string> reports;
    for (const auto& c : cb->calls())
        if (c.name == "progress") reports.push_back(c.args.at(0).cast<std::string>());
    // An empty vector has no back(), so the test must stop here if nothing was reported.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "100");
    // The page's callback belongs to the thread that made the call: reports and answer alike have
    // to arrive on the test's own thread.
    for (const auto& c : cb->calls()) EXPECT_EQ(c.thread, std::this_thread::get_id());
}

TEST_F(CryptoMembers, SignHashVerifiesOverTheData) {
    TestCertificate gost = MakeCertificate(KeyKind::gost2012_256);
    Import(gost);
    const std::string data = "document body";
    // The hash has to be made with the algorithm of the signer's key, so it is asked for by the
    // certificate and not by an identifier.
    auto hash = page.call(
        "HashData",
        store({{"data64", base64(data)}, {"algorithm", ""}, {"thumbprint", gost.thumbprint}}));
    ASSERT_EQ(hash.name, "success");
    std::string spaced;
    for (size_t i = 0; i < 40; i += 2) spaced += (i ? " " : "") + gost.thumbprint.substr(i, 2);
    auto signature =
        page.call("SignHash", store({{"hash64", hash.text()}, {"thumbprint", spaced}}));
    ASSERT_EQ(signature.name, "success") << signature.text();
    // The member saw just the hash, yet the signature holds over the whole data as detached
    // content, and one more character breaks it.
    EXPECT_TRUE(verifies(bytes(signature.text()), gost, data));
    EXPECT_FALSE(verifies(bytes(signature.text()), gost, data + "x"));

    auto missing = page.call("SignHash", store({{"hash64", hash.text()}}));
    EXPECT_EQ(missing.text(),
              "TesmarBrowserPluginAPI::SignHash: std::wstring = \"Cant find parameter "
              "\"thumbprint\".\"\n");
    // Four Base64 characters carry three bytes, where the digest for this key has 32, so the
    // length alone rules the hash out.
    auto shortHash = page.call("SignHash", store({{"hash64", "AQID"}, {"thumbprint", spaced}}));
    EXPECT_EQ(shortHash.text(),
              "TesmarBrowserPluginAPI::SignHash: boost::system::system_error = [0x80090002] "
              "\"Bad Hash.\"\n");
}

TEST_F(CryptoMembers, SignDataAttachedDetachedAndTwoSigners) {
    TestCertificate rsa = MakeCertificate(KeyKind::rsa, "/CN=RSA");
    TestCertificate g512 = MakeCertificate(KeyKind::gost2012_512, "/CN=G512");
    Import(rsa);
    Import(g512);
    const std::string data = "\xD0\xB4\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82";
    // The two keys are of different kinds, RSA and GOST, and sign in the same message.
    FB::VariantList both{rsa.thumbprint, g512.thumbprint};

    auto attached = page.call(
        "SignData", store({{"thumbprints", both}, {"data64", base64(data)}, {"detached", false}}));
    ASSERT_EQ(attached.name, "success") << attached.text();
    EXPECT_TRUE(verifies(bytes(attached.text()), rsa));
    EXPECT_TRUE(verifies(bytes(attached.text()), g512));
    // An attached message holds the data as plain bytes; the detached one below must not.
    EXPECT_NE(bytes(attached.text()).find(data), std::string::npos);

    // The list may also be a page array, read through the browser.
    auto array = std::make_shared<PageObject>(page.host, std::vector<std::string>{});
    array->SetProperty("length", 1);
    array->SetProperty("0", g512.thumbprint);
    auto detached = page.call(
        "SignData", store({{"thumbprints", array}, {"data64", base64(data)}, {"detached", true}}));
    ASSERT_EQ(detached.name, "success") << detached.text();
    EXPECT_EQ(bytes(detached.text()).find(data), std::string::npos);  // carries no content
    EXPECT_TRUE(verifies(bytes(detached.text()), g512, data));
    EXPECT_FALSE(verifies(bytes(detached.text()), g512, data + "!"));
}

TEST_F(CryptoMembers, SignDataFailuresCarryThePosition) {
    TestCertificate rsa = MakeCertificate(KeyKind::rsa);
    Import(rsa);
    // Paired with the cases below by index: thumbprints that are no list, no thumbprints, a
    // thumbprint of 39 digits, and no data.
    const std::string suffix[] = {
        "TesmarBrowserPluginAPI::SignData: std::exception = \"bad cast\"\n",
        "TesmarBrowserPluginAPI::SignData: std::wstring = \"Cant find parameter "
        "\"thumbprints\".\"\n",
        "TesmarBrowserPluginAPI::SignData: std::exception = \"Wrong thumbprint\"\n",
        "TesmarBrowserPluginAPI::SignData: std::wstring = \"Cant find parameter \"data64\".\"\n",
    };
    // In the third case the second thumbprint is a good one: a single bad entry fails the whole
    // call.
    FB::VariantMap cases[] = {
        store({{"thumbprints", "text"}, {"data64", "YWJj"}, {"detached", false}}),
        store({{"data64", "YWJj"}, {"detached", false}}),
        store({{"thumbprints", FB::VariantList{std::string(39, 'A'), rsa.thumbprint}},
               {"data64", "YWJj"},
               {"detached", false}}),
        store({{"thumbprints", FB::VariantList{rsa.thumbprint}}, {"detached", false}}),
    };
    for (size_t i = 0; i < 4; ++i) {
        auto answer = page.call("SignData", cases[i]);
        EXPECT_EQ(answer.name, "error");
        // The file name and the text after the position are given separately, so the test does not
        // tie itself to a line number.
        EXPECT_TRUE(
            testbrowser::HasPosition(answer.text(), "/TesmarBrowserPluginAPI.cpp", suffix[i]))
            << answer.text();
    }
    // Well formed but matching no certificate, so the failure comes from the store search and
    // carries a system code.
    auto notFound =
        page.call("SignData", store({{"thumbprints", FB::VariantList{std::string(40, '0')}},
                                     {"data64", "YWJj"},
                                     {"detached", false}}));
    EXPECT_NE(notFound.text().find("boost::system::system_error = [0x80092004]"), std::string::npos)
        << notFound.text();
}

// The success record of each names the member, at its own line: the continuation that
// writes it runs after the worker, and may run on another thread.
TEST_F(CryptoMembers, SignDataAndEncryptDataRecordTheirSuccessUnderTheMember) {
    TestCertificate gost = MakeCertificate(KeyKind::gost2012_256);
    Import(gost);
    const FB::VariantList one{gost.thumbprint};
    struct Case {
        std::string member;
        FB::VariantMap params;
    } const cases[] = {
        {"SignData", store({{"thumbprints", one}, {"data64", "YWJj"}, {"detached", false}})},
        {"EncryptData", store({{"thumbprints", one}, {"data64", "YWJj"}})},
    };
    std::vector<std::string> positions;
    for (const Case& c : cases) {
        // A fresh capture in each round keeps one member's success record out of the other's
        // count.
        qztest::LogCapture log;
        qztest::ShowDebugRecords all;
        ASSERT_EQ(page.call(c.member, c.params).name, "success") << c.member;
        // The record follows the queued success: wait for it, within a generous bound.
        std::vector<std::string> successes;
        // A steady clock, so that setting the system time cannot cut the wait short or stretch it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (successes.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& line : log.Lines()) {
                const qztest::LogLine parsed = qztest::ParseLine(line);
                const std::string tail = ": success";
                // The length has to exceed that of the tail before the subtraction below, which
                // would otherwise wrap round for a short message.
                if (parsed.valid && parsed.message.size() > tail.size() &&
                    parsed.message.compare(parsed.message.size() - tail.size(), tail.size(),
                                           tail) == 0)
                    successes.push_back(parsed.message);
            }
            if (successes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The lines are read afresh on each pass and the loop ends after the first that finds
        // something, so a record is not counted twice by the polling itself.
        ASSERT_EQ(successes.size(), 1u) << c.member;
        EXPECT_TRUE(testbrowser::HasPosition(successes[0], "/TesmarBrowserPluginAPI.cpp",
                                             "TesmarBrowserPluginAPI::" + c.member + ": success"))
            << successes[0];
        // Keeps what stands before the first "] ", that is the source position without the
        // message.
        positions.push_back(successes[0].substr(0, successes[0].find("] ")));
    }
    // Equal positions would mean that both records were written at one shared line instead of in
    // the member concerned.
    EXPECT_NE(positions[0], positions[1]);
}

TEST_F(CryptoMembers, EncryptDataForTwoAndDecryptMessage) {
    // Recipients share one content cipher, so both keys are GOST ones.
    TestCertificate a = MakeCertificate(KeyKind::gost2012_256, "/CN=A");
    TestCertificate b = MakeCertificate(KeyKind::gost2012_512, "/CN=B");
    Import(a);
    Import(b);
    const std::string data(100000, 's');
    auto encrypted = page.call("EncryptData",
                               store({{"thumbprints", FB::VariantList{a.thumbprint, b.thumbprint}},
                                      {"data64", base64(data)}}));
    ASSERT_EQ(encrypted.name, "success") << encrypted.text();
    std::string message = file("msg.p7m", bytes(encrypted.text()));
    for (const TestCertificate* r : {&a, &b}) {
        // Creating the file empty first wipes the previous recipient's output, which could
        // otherwise pass for this one's.
        std::string out = file("out", "");
        MustRun("openssl cms -decrypt -engine gost -binary -inform DER -in " + message +
                " -recip " + r->certPem + " -inkey " + r->keyPem + " -out " + out);
        // Compares sizes alone; the content itself is compared after DecryptMessage below.
        EXPECT_EQ(tesmar::test::ReadBytes(out).size(), data.size());
    }
    // No thumbprint is passed: the member has to find a recipient's key in the store by itself.
    auto decrypted = page.call("DecryptMessage", store({{"message64", encrypted.text()}}));
    ASSERT_EQ(decrypted.name, "success") << decrypted.text();
    EXPECT_EQ(bytes(decrypted.text()), data);

    // Built by hand because store() would replace the store name. Neither recipient was imported
    // into this store, so no key is found.
    FB::VariantMap otherStore{
        {"message64", encrypted.text()}, {"storeLocation", kUser}, {"storeName", "Other"}};
    auto none = page.call("DecryptMessage", otherStore);
    EXPECT_NE(none.text().find("[0x8009100B]"), std::string::npos) << none.text();
}

TEST_F(CryptoMembers, DecryptMessageOfOpensslsEnvelope) {
    TestCertificate r = MakeCertificate(KeyKind::rsa, "/CN=R");
    Import(r);
    std::string data = file("plain", "from openssl");
    std::string message = Dir() + "/env.der";
    // The opposite direction: an envelope from another implementation, with an RSA key and AES
    // content.
    MustRun("openssl cms -encrypt -binary -aes256 -outform DER -in " + data + " -out " + message +
            " " + r.certPem);
    std::vector<BYTE> raw = tesmar::test::ReadBytes(message);
    auto decrypted = page.call("DecryptMessage", store({{"message64", qz::ToBase64(raw)}}));
    ASSERT_EQ(decrypted.name, "success") << decrypted.text();
    EXPECT_EQ(bytes(decrypted.text()), "from openssl");
}

// A crafted envelope is a failure the page reads, not the end of the process.
TEST_F(CryptoMembers, DecryptMessageOfDamagedParameters) {
    TestCertificate r = MakeCertificate(KeyKind::gost2012_256, "/CN=R");
    Import(r);
    std::string data = file("plain", "for the GOST key");
    std::string made = Dir() + "/env.der";
    MustRun("openssl cms -encrypt -engine gost -gost89 -binary -outform DER -in " + data +
            " -out " + made + " " + r.certPem);
    // Parsed once and kept const; each case damages a copy of its own, so the damage does not add
    // up.
    const Der envelope = Der::Parse(tesmar::test::ReadBytes(made));
    // The content-encryption parameters, and the recipient's key transport.
    const auto parameters = [](Der& m) -> Der& { return m[1][0][2][1][1]; };
    // The path follows CMS: the content, its EnvelopedData, the set of recipients, the first of
    // them and then its fourth field, the encrypted key. Both helpers return a reference into m,
    // so that a change through them alters the tree that is encoded later.
    const auto transport = [](Der& m) -> Der& { return m[1][0][1][0][3]; };
    // Each entry breaks one thing and expects its own code. Setting the top bit of an identifier's
    // last byte announces a further byte that does not exist, and one byte added to the 8 of the
    // UKM makes 9. The UKM sits in DER nested inside the encrypted key, hence EditInner.
    struct Case {
        const char* name;
        std::function<void(Der&)> damage;
        const char* error;
    } const cases[] = {
        {"IV tag", [&](Der& m) { parameters(m)[0].tag = 0x05; },
         "[0x8009310B] \"ASN1 bad tag value met.\""},
        {"parameter set unterminated", [&](Der& m) { parameters(m)[1].value.back() |= 0x80; },
         "[0x80093103] \"ASN1 corrupted data.\""},
        {"no parameters", [&](Der& m) { m[1][0][2][1].children.pop_back(); },
         "[0x80093102] \"ASN1 unexpected end of data.\""},
        {"UKM of 9 octets",
         [&](Der& m) { transport(m).EditInner([](Der& t) { t[1][2].value.push_back(0); }); },
         "[0x80093105] \"ASN1 constraint violated.\""},
        {"parameter set unknown",
         [&](Der& m) {
             // A well-formed identifier that names no known parameter set: decoding succeeds and
             // the lookup fails, so the code differs from the ASN.1 ones.
             parameters(m)[1] = Der::Primitive(0x06, {0x2A, 0x03});
         },
         "[0x80091002] \"Unknown cryptographic algorithm.\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Der damaged = envelope;
        c.damage(damaged);
        auto answer =
            page.call("DecryptMessage", store({{"message64", qz::ToBase64(damaged.Encode())}}));
        EXPECT_EQ(answer.name, "error");
        // The whole text is compared, so an error raised at a later step, with another code, fails
        // the case.
        EXPECT_EQ(answer.text(), std::string("TesmarBrowserPluginAPI::DecryptMessage: "
                                             "boost::system::system_error = ") +
                                     c.error + "\n");
    }
}

TEST_F(CryptoMembers, DecryptMessageOfNoContent) {
    // The recipient's key decides the content cipher, so empty content is tried with both kinds.
    for (KeyKind kind : {KeyKind::rsa, KeyKind::gost2012_256}) {
        SCOPED_TRACE(Info(kind).name);
        TestCertificate r = MakeCertificate(kind, "/CN=R");
        Import(r);
        // Gives Encrypt a valid address to go with the length of 0.
        const BYTE none = 0;
        std::vector<qz::Crypt::X509Certificate> recipients;
        recipients.emplace_back(r.der);
        const std::vector<BYTE> message =
            qz::Crypt::Encrypt(&none, 0, recipients, [](int) { return true; });
        auto decrypted = page.call("DecryptMessage", store({{"message64", qz::ToBase64(message)}}));
        EXPECT_EQ(decrypted.name, "success") << decrypted.text();
        // The empty text is the correct plaintext here; the callback's name is what tells it from
        // a failure.
        EXPECT_EQ(decrypted.text(), "");
    }
}

}  // namespace
