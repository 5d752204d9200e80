// The members' copies of PINs, and those of the enrolment library's token calls, are wiped
// before they are freed, on the failure paths too, and no record shows a PIN, debug records
// included: the members on the real library and SoftHSM2. A binary of its own: it replaces
// the global allocation functions.
//
// The members are called straight, with the page's parameter map made beforehand and kept
// until afterwards, and with its PINs as wide text, so that none of the framework's own
// copies is freed while the frees are watched.
#include <memory>
#include <string>
#include <vector>

#include "EnrollFixture.h"
#include "FreedSecrets.h"
#include "common/Convert.h"
#include "LogCapture.h"

namespace {

using enrolltest::Base64Body;
using enrolltest::EnrollTest;
using enrolltest::MustRun;
using enrolltest::Pem;
using testbrowser::ScopedEnv;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// Long enough to leave the strings' own small buffers, with letters that UTF-8 writes in two
// bytes; the first group of each tells it in any record.
const std::wstring kUserPin = L"Wx93-пин-Lm2k-Tr5-Zq7u";
const std::wstring kAdminPin = L"So41-админ-Pk8v-Yn2-Hb6c";
const std::wstring kNewPin = L"Nw58-новый-Qe3r-Jd7-Vf1k";
const char* const kGroups[] = {"Wx93", "So41", "Nw58"};

std::string Utf8(const std::wstring& text) { return qz::ToUtf8(text); }

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

using MemberFunction = void (TesmarBrowserPluginAPI::*)(const FB::VariantMap&,
                                                        const FB::JSObjectPtr&) const;

class MemberWiping : public EnrollTest {
protected:
    void SetUp() override {
        EnrollTest::SetUp();
        MustRun("mkdir -p " + File("tokens"));
        conf = std::make_unique<ScopedEnv>(
            "SOFTHSM2_CONF",
            Write("softhsm2.conf", "directories.tokendir = " + File("tokens") +
                                       "\nobjectstore.backend = file\nlog.level = ERROR\n"));
        module = std::make_unique<ScopedEnv>("TESMAR_PKCS11_MODULE", kSoftHsm);
        const std::string made =
            MustRun("softhsm2-util --init-token --free --label Wipe --so-pin '" + Utf8(kAdminPin) +
                    "' --pin '" + Utf8(kUserPin) + "'");
        const std::string said = "reassigned to slot ";
        slot = static_cast<int>(std::stoul(made.substr(made.find(said) + said.size())));
        api = std::dynamic_pointer_cast<TesmarBrowserPluginAPI>(page.api);
        ASSERT_TRUE(api);
    }
    void TearDown() override {
        module.reset();
        conf.reset();
        EnrollTest::TearDown();
    }

    // Calls the member with the frees watched and the debug records on, and checks that it
    // answered as expected, that neither the system's code nor the library freed a copy of a
    // PIN unwiped (SoftHSM2's copies are its own business), and that no record shows a PIN.
    testbrowser::Answer Watched(const char* name, MemberFunction member,
                                const FB::VariantMap& params, const std::string& expected) {
        SCOPED_TRACE(name);
        qztest::ShowDebugRecords debug;
        qztest::LogCapture capture;
        const auto callback = page.newCallback();
        std::vector<freedtest::Leak> leaks;
        {
            const freedtest::Watch watch(pins);
            ((*api).*member)(params, callback);
            leaks = watch.Leaks();
        }
        testbrowser::Answer answer;
        page.host->runUntil([&] {
            for (const auto& call : callback->calls()) {
                if (call.name == "success" || call.name == "error") {
                    answer = {call.name, call.args};
                    return true;
                }
            }
            return false;
        });
        page.host->runPending();
        EXPECT_EQ(answer.name, expected) << answer.text();
        for (const auto& leak : leaks) {
            EXPECT_NE(leak.module, freedtest::TestBinary()) << leak.where;
            EXPECT_NE(FileName(leak.module), "Ordal.EnrollUtils.dll") << leak.where;
        }
        const auto lines = capture.Lines();
        EXPECT_FALSE(lines.empty());
        for (const auto& line : lines) {
            for (const char* group : kGroups)
                EXPECT_EQ(line.find(group), std::string::npos) << line;
        }
        return answer;
    }

    FB::VariantMap RequestParams(const std::string& container, const std::wstring& pin) const {
        return {{"subject", "CN=Wiped"},
                {"attributesJson", ""},
                {"useExistingKeySet", 0},
                {"userPin", pin},
                {"containerName", container},
                {"providerFlags", 0},
                {"keySpec", 1},
                {"genKeyFlags", 0},
                {"algorithm", 0},
                {"csp", 0}};
    }

    const std::vector<std::wstring> pins = {kUserPin, kAdminPin, kNewPin};
    std::unique_ptr<ScopedEnv> conf, module;
    int slot = 0;
    std::shared_ptr<TesmarBrowserPluginAPI> api;
};

TEST_F(MemberWiping, TheTokenMembersAndTheLibraryWipeEveryCopyOfAPin) {
    const int blank = std::stoi(Success("qzPKCS11_FindEmptyToken", {{"Model", ""}}));
    Watched("formatting a blank token", &TesmarBrowserPluginAPI::qzPKCS11_Format,
            {{"Slot", blank}, {"AdminPin", kAdminPin}, {"UserPin", kUserPin}, {"Label", "Blank"}},
            "success");

    Watched("setting the user PIN", &TesmarBrowserPluginAPI::qzPKCS11_InitializeUserPin,
            {{"Slot", slot}, {"AdminPin", kAdminPin}, {"UserPin", kNewPin}}, "success");
    Watched("setting it with a wrong officer PIN",
            &TesmarBrowserPluginAPI::qzPKCS11_InitializeUserPin,
            {{"Slot", slot}, {"AdminPin", kUserPin}, {"UserPin", kNewPin}}, "error");

    const auto request = Watched(
        "a request on the token", &TesmarBrowserPluginAPI::qzPKCS11_CreateCertificateRequest,
        {{"Slot", slot}, {"Subject", "CN=Wiped"}, {"AttributesJson", ""}, {"UserPin", kNewPin}},
        "success");
    Watched(
        "a request with a wrong PIN", &TesmarBrowserPluginAPI::qzPKCS11_CreateCertificateRequest,
        {{"Slot", slot}, {"Subject", "CN=Wiped"}, {"AttributesJson", ""}, {"UserPin", kUserPin}},
        "error");

    MakeCa();
    const std::string certificate64 =
        Base64Body(Issue(Write("token.req", Pem("CERTIFICATE REQUEST", request.text()))));
    Watched("installing its certificate", &TesmarBrowserPluginAPI::qzPKCS11_InstallCertificate,
            {{"Slot", slot}, {"UserPin", kNewPin}, {"Certificate64", certificate64}, {"Id", "W"}},
            "success");
    const struct {
        const char* name;
        std::wstring pin;
        const char* answer;
    } signings[] = {{"signing", kNewPin, "success"},
                    {"signing with a wrong PIN", kUserPin, "error"}};
    for (const auto& signing : signings) {
        Watched(signing.name, &TesmarBrowserPluginAPI::qzPKCS11_Sign,
                {{"Slot", slot},
                 {"UserPin", signing.pin},
                 {"Certificate64", certificate64},
                 {"Data64", "REFUQQ=="},
                 {"DetachedSignature", 1}},
                signing.answer);
    }

    // The requests and installation in containers, which take a PIN too.
    Watched("a request in a container", &TesmarBrowserPluginAPI::Enroll_CreateCertificateRequestEx,
            RequestParams("wiped", kUserPin), "success");
    Watched("a request without a container",
            &TesmarBrowserPluginAPI::Enroll_CreateCertificateRequestEx, RequestParams("", kUserPin),
            "error");
    Watched("a request with the first provider",
            &TesmarBrowserPluginAPI::Enroll_CreateCertificateRequest,
            RequestParams("wiped-too", kUserPin), "success");
    Watched("installing in a container that is not there",
            &TesmarBrowserPluginAPI::Enroll_InstallCertificateInContainer,
            {{"certificate64", certificate64}, {"pin", kUserPin}, {"containerName", "nobody"}},
            "error");
}

}  // namespace
