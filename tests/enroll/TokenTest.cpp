// The token exports on SoftHSM2, through the members, with a token directory of its own
// per test: the whole life of a token, cross-checked with pkcs11-tool and openssl.
#include <json/json.h>

#include <sstream>

#include "EnrollFixture.h"

namespace {

using enrolltest::Base64Body;
using enrolltest::EnrollTest;
using enrolltest::MustRun;
using enrolltest::Occurrences;
using enrolltest::Pem;
using enrolltest::RunCommand;
using testbrowser::ScopedEnv;

// Drives the token members against SoftHSM2 and checks the results with tools that do not share
// their code. The fixture writes a SoftHSM2 configuration and names the module through environment
// variables, so a test begins with one blank token. The first test is a single chain: formatting
// gives the slot, the slot takes the PIN, the PIN allows the request, the request gets a
// certificate, and the certificate is installed and signs. The second collects failures and tells
// the library's own HRESULTs from the codes of the token.
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
// The officer PIN given at formatting, and needed again to set the user PIN.
constexpr char kAdminPin[] = "87654321";
constexpr char kUserPin[] = "12345678";

// Adds a token directory to EnrollTest and short forms of the calls that the tests repeat.
class TokenTest : public EnrollTest {
protected:
    void SetUp() override {
        EnrollTest::SetUp();
        MustRun("mkdir -p " + File("tokens"));
        // The directory has to exist and the configuration has to be written before a member loads
        // the module, as SoftHSM2 finds its tokens through this variable.
        conf = std::make_unique<ScopedEnv>(
            "SOFTHSM2_CONF",
            Write("softhsm2.conf", "directories.tokendir = " + File("tokens") +
                                       "\nobjectstore.backend = file\nlog.level = ERROR\n"));
        module = std::make_unique<ScopedEnv>("TESMAR_PKCS11_MODULE", kSoftHsm);
    }
    // Ends the two environment settings in reverse order, before the base class takes down what
    // they point to.
    void TearDown() override {
        module.reset();
        conf.reset();
        EnrollTest::TearDown();
    }

    // The member answers with a JSON array of slot numbers in text form. By default it asks for
    // slots with a token present and for no particular model.
    std::vector<int> Slots(int present = 1, const std::string& model = "") {
        Json::Value list;
        std::istringstream in(
            Success("qzPKCS11_GetSlotList", {{"TokenPresent", present}, {"Model", model}}));
        in >> list;
        std::vector<int> slots;
        for (const auto& slot : list) slots.push_back(slot.asInt());
        return slots;
    }
    std::string Info(int slot, const std::string& name) {
        return Success("qzPKCS11_GetInfo", {{"Slot", slot}, {"Parameter", name}});
    }
    // SoftHSM2 gives a token a slot of its own once it is initialised: find it by label.
    int SlotOf(const std::string& label) {
        // Asks for the label of one slot after another and compares it whole, so this relies on
        // the member returning the label without the blanks that PKCS#11 pads it with.
        for (const int slot : Slots())
            if (Info(slot, "label") == label) return slot;
        ADD_FAILURE() << "no token " << label;
        // The failure above does not stop the test; -1 goes on to the caller as the slot.
        return -1;
    }
    std::string Tool(int slot, const std::string& arguments) {
        // Slot numbers are unsigned in PKCS#11 but travel as int here, so one above 2147483647
        // arrives negative. The cast restores it for the command line: -2 becomes 4294967294.
        return MustRun(std::string("pkcs11-tool --module ") + kSoftHsm + " --slot " +
                       std::to_string(static_cast<uint32_t>(slot)) + " " + arguments);
    }

    // Held by pointer so that TearDown can end them at a chosen point, not after the base class is
    // done.
    std::unique_ptr<ScopedEnv> conf, module;
};

TEST_F(TokenTest, FormatPinRequestInstallAndSignInSequence) {
    // A fresh SoftHSM2 has one blank token.
    const std::vector<int> blank = Slots();
    // Stops the test here, since blank[0] is read next.
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_EQ(Success("qzPKCS11_FindEmptyToken", {{"Model", ""}}), std::to_string(blank[0]));
    EXPECT_EQ(Success("qzPKCS11_FindSoleToken", {{"Model", "SoftHSM v2"}}),
              std::to_string(blank[0]));
    // No match is a successful answer of -1, not an error; further down, more than one match gives
    // -2 in the same way.
    EXPECT_EQ(Success("qzPKCS11_FindSoleToken", {{"Model", "JaCarta"}}), "-1");
    // The user PIN set here is a passing one. InitializeUserPin replaces it with kUserPin below,
    // after which the same digits serve as the wrong PIN.
    EXPECT_EQ(Call("qzPKCS11_Format", {{"Slot", blank[0]},
                                       {"AdminPin", kAdminPin},
                                       {"UserPin", "00000000"},
                                       {"Label", "Enrolment token"}})
                  .args.size(),
              0u);

    // The number in blank[0] may no longer name this token, so all later steps use the slot found
    // by label.
    const int slot = SlotOf("Enrolment token");
    const std::string serial = Info(slot, "SERIALNUMBER");
    EXPECT_EQ(Success("qzPKCS11_FindTokenBySerial", {{"SerialNumber", serial}, {"Model", ""}}),
              std::to_string(slot));
    EXPECT_EQ(Info(slot, "model"), "SoftHSM v2");
    // The formatted token and SoftHSM2's new blank one.
    EXPECT_EQ(Success("qzPKCS11_FindSoleToken", {{"Model", ""}}), "-2");
    const std::string listed = MustRun(std::string("pkcs11-tool --module ") + kSoftHsm + " -L");
    EXPECT_NE(listed.find("Enrolment token"), std::string::npos) << listed;
    EXPECT_NE(listed.find(serial), std::string::npos) << listed;

    EXPECT_TRUE(Call("qzPKCS11_InitializeUserPin",
                     {{"Slot", slot}, {"AdminPin", kAdminPin}, {"UserPin", kUserPin}})
                    .args.empty());
    // A wrong PIN reaches the page as the token's failure, with its text.
    const struct {
        const char* member;
        FB::VariantMap params;
    } wrongPins[] = {
        {"qzPKCS11_CreateCertificateRequest",
         {{"Slot", slot}, {"Subject", "CN=A"}, {"AttributesJson", ""}, {"UserPin", "00000000"}}},
        {"qzPKCS11_InitializeUserPin",
         {{"Slot", slot}, {"AdminPin", "00000000"}, {"UserPin", kUserPin}}},
    };
    // The two cases cover both roles: the request fails on the user PIN, the PIN change on the
    // officer's.
    for (const auto& c : wrongPins) {
        const auto answer = Call(c.member, c.params);
        EXPECT_EQ(answer.name, "error");
        // Compares the whole text, so the member's name, the token's code, the Russian description
        // and the final newline all count.
        EXPECT_EQ(answer.text(), std::string("TesmarBrowserPluginAPI::") + c.member +
                                     ": std::system_error = [0x000000A0] \"CKR_PIN_INCORRECT "
                                     "(0x000000A0) - неверный PIN-код.\"\n");
    }

    // Goes into the attribute JSON below unescaped, as the value of an extension.
    const std::string eku = Success("Enroll_GetEKU", {{"oids", "1.3.6.1.5.5.7.3.4"}});
    // The same extension twice, its OID written two ways, is refused before the token is used.
    const auto twice = Call(
        "qzPKCS11_CreateCertificateRequest",
        {{"Slot", slot},
         {"Subject", "CN=Token Holder"},
         {"AttributesJson", "{\"extensions\": [{\"oid\": \"2.5.29.37\", \"value\": \"" + eku +
                                "\"}, {\"oid\": \"2.5.29.037\", \"value\": \"" + eku + "\"}]}"},
         {"UserPin", kUserPin}});
    EXPECT_EQ(twice.name, "error");
    EXPECT_NE(twice.text().find("[0x80070057]"), std::string::npos) << twice.text();
    const std::string request64 =
        Success("qzPKCS11_CreateCertificateRequest",
                {{"Slot", slot},
                 {"Subject", "CN=Token Holder, O=Tesmar, C=RU"},
                 {"AttributesJson",
                  "{\"extensions\": [{\"oid\": \"2.5.29.37\", \"value\": \"" + eku + "\"}]}"},
                 {"UserPin", kUserPin}});
    const std::string request = Write("token.req", Pem("CERTIFICATE REQUEST", request64));
    // The -verify option checks the request's signature against the public key inside it, which
    // shows that the token signed with the matching private key.
    const std::string text = MustRun("openssl req -in " + request + " -verify -noout -text");
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = Token Holder, O = Tesmar, C = RU"), std::string::npos) << text;
    EXPECT_NE(text.find("E-mail Protection"), std::string::npos) << text;
    // The extension must appear once, not merely be present.
    EXPECT_EQ(Occurrences(text, "X509v3 Extended Key Usage"), 1u) << text;

    // The test CA issues the certificate from the token's request, so it certifies the key that
    // stays on the token. Its ca.pem is also the trust anchor when the signatures are verified.
    MakeCa();
    const std::string certificatePem = Issue(request);
    const std::string certificate64 = Base64Body(certificatePem);
    EXPECT_TRUE(Call("qzPKCS11_InstallCertificate", {{"Slot", slot},
                                                     {"UserPin", kUserPin},
                                                     {"Certificate64", certificate64},
                                                     {"Id", "Holder"}})
                    .args.empty());
    // Private objects are listed only after a login, so without the PIN the private key would be
    // missing from the output.
    const std::string objects =
        Tool(slot, std::string("--login --pin ") + kUserPin + " --list-objects");
    EXPECT_NE(objects.find("Certificate Object; type = X.509 cert"), std::string::npos) << objects;
    EXPECT_NE(objects.find("label:      Holder"), std::string::npos) << objects;
    EXPECT_NE(objects.find("Private Key Object; RSA"), std::string::npos) << objects;
    // The certificate carries its key's CKA_ID.
    std::vector<std::string> ids;
    std::istringstream lines(objects);
    // Keeps the part from "ID:" to the end of the line, so that different indents do not matter in
    // the comparison.
    for (std::string line; std::getline(lines, line);)
        if (line.find("ID:") != std::string::npos) ids.push_back(line.substr(line.find("ID:")));
    // At least three: the certificate, the private key and the public key. The assertion also
    // guards ids[0] in the next check.
    ASSERT_GE(ids.size(), 3u) << objects;
    // Every ID equals the first one, which is how PKCS#11 programs match a certificate to its key.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), static_cast<long>(ids.size())) << objects;

    // Empty content is signed as SignData signs it.
    for (const std::string& data : {std::string("signed on the token"), std::string()}) {
        // The -A option keeps the base64 on one line, as a parameter needs it.
        const std::string data64 =
            data.empty() ? "" : MustRun("printf '%s' '" + data + "' | openssl base64 -A");
        for (const int detached : {0, 1}) {
            SCOPED_TRACE(detached);
            SCOPED_TRACE(data);
            const std::string signature64 =
                Success("qzPKCS11_Sign", {{"Slot", slot},
                                          {"UserPin", kUserPin},
                                          {"Certificate64", certificate64},
                                          {"Data64", data64},
                                          {"DetachedSignature", detached}});
            const std::string signature = Write("signature.pem", Pem("CMS", signature64));
            const std::string content = Write("content", data);
            // A detached signature does not hold the data, so the content file is passed just for
            // that shape. With -binary the bytes are not converted as text, and -purpose any lifts
            // the check on the certificate's purpose.
            const auto verified =
                RunCommand("openssl cms -verify -binary -inform PEM -in " + signature +
                           " -CAfile " + File("ca.pem") + " -purpose any -out " + File("verified") +
                           (detached ? " -content " + content : ""));
            EXPECT_EQ(verified.status, 0) << verified.output;
            // For both shapes openssl writes out the content it verified, so an attached signature
            // must carry the data unchanged, empty data included.
            EXPECT_EQ(enrolltest::ReadText(File("verified")), data);
        }
    }
}

TEST_F(TokenTest, FailuresOfTheLibraryAreHresultsAndThoseOfTheTokenItsOwn) {
    // The blank token's slot: no case below formats it, as the label of 44 bytes exceeds the 32
    // that PKCS#11 allows and is refused.
    const int slot = Slots()[0];
    const struct {
        const char* member;
        FB::VariantMap params;
        const char* code;
    } cases[] = {
        // Not initialised yet: no user to log in.
        {"qzPKCS11_Sign",
         {{"Slot", slot},
          {"UserPin", kUserPin},
          {"Certificate64", "AA=="},
          {"Data64", ""},
          {"DetachedSignature", 0}},
         "[0x80070057]"},
        {"qzPKCS11_GetInfo", {{"Slot", slot}, {"Parameter", "colour"}}, "[0x80070057]"},
        {"qzPKCS11_GetInfo",
         {{"Slot", 77777}, {"Parameter", "label"}},
         "std::system_error = [0x00000003] \"CKR_SLOT_ID_INVALID (0x00000003) - недопустимый "
         "идентификатор слота.\"\n"},
        {"qzPKCS11_Format",
         {{"Slot", slot},
          {"AdminPin", kAdminPin},
          {"UserPin", kUserPin},
          {"Label", "a label that is longer than thirty-two bytes"}},
         "[0x80070057]"},
        {"qzPKCS11_FindTokenBySerial", {{"SerialNumber", ""}, {"Model", ""}}, "[0x80070057]"},
    };
    // Looks for a part of the text: the bare code for the library's own refusals, the type and
    // description too for the token's, which must not be turned into an HRESULT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const auto answer = Call(c.member, c.params);
        EXPECT_EQ(answer.name, "error");
        EXPECT_NE(answer.text().find(c.code), std::string::npos) << answer.text();
    }
    // A serial number that no token has is a plain -1, whereas the empty one in the table above is
    // an invalid argument.
    EXPECT_EQ(Success("qzPKCS11_FindTokenBySerial", {{"SerialNumber", "nothing"}, {"Model", ""}}),
              "-1");

    // Hides the fixture's setting until the end of the test, and is destroyed before TearDown ends
    // that one. Earlier calls already used the real module, so the answer also shows that the path
    // is looked up again.
    ScopedEnv missing("TESMAR_PKCS11_MODULE", File("no-such-module.so"));
    const auto answer = Call("qzPKCS11_GetSlotList", {{"TokenPresent", 0}, {"Model", ""}});
    // The HRESULT form of ERROR_MOD_NOT_FOUND: 126 is 7E in hexadecimal.
    EXPECT_NE(answer.text().find("[0x8007007E]"), std::string::npos) << answer.text();
}

}  // namespace
