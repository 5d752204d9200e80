// Enrolment members through the FireWyrm host, as the browser extension reaches them: the
// host's directory with and without the enrolment library beside the plug-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "EnrollFixture.h"
#include "HostProcess.h"

namespace {

using fwtest::Array;
using fwtest::ByValue;
using fwtest::Message;
using fwtest::Ref;
using fwtest::ToJson;

const char kOrigin[] = "https://bank.example";

class HostEnroll : public enrolltest::EnrollTest {
protected:
    // Calls the member with the page's callback object; the callback's member and its
    // arguments.
    std::pair<std::string, Json::Value> Invoke(fwtest::HostProcess& host, int spawn,
                                               const std::string& member,
                                               const Json::Value* params) {
        Json::Value args =
            params ? Array({ByValue(*params), Ref(spawn, 7)}) : Array({Ref(spawn, 7)});
        const Message started = host.call(++m_command, Array({"Invoke", spawn, 0, member, args}));
        EXPECT_EQ(started.body, Array({"success", Json::Value()})) << ToJson(started.body);
        // The host also gives references back (RelObj) as it goes; those are answered too.
        Message answer;
        for (;;) {
            if (!host.others().empty()) {
                answer = host.others().front();
                host.others().erase(host.others().begin());
            } else {
                answer = host.readMessage();
            }
            if (answer.body[0] != "RelObj") break;
            host.send(answer.cmdId, true, Array({"success", Json::Value()}));
        }
        EXPECT_EQ(answer.body[0], "Invoke") << ToJson(answer.body);
        EXPECT_EQ(answer.body[2], 7);
        host.send(answer.cmdId, true, Array({"success", Json::Value()}));
        return {answer.body[3].asString(), answer.body[4]};
    }

    uint32_t m_command = 1;
};

TEST_F(HostEnroll, WithoutTheLibraryTheMembersSaySo) {
    fwtest::HostProcess host({kOrigin});
    const int spawn = host.start(kOrigin);
    Json::Value oids(Json::objectValue);
    oids["oids"] = "1.3.6.1.5.5.7.3.2";
    auto [name, args] = Invoke(host, spawn, "Enroll_GetEKU", &oids);
    EXPECT_EQ(name, "error");
    EXPECT_EQ(args[0].asString(),
              "TesmarBrowserPluginAPI::Enroll_GetEKU: std::script_error = \"Ordal.EnrollUtils.dll "
              "not found.\"\n");
    Json::Value none(Json::objectValue);
    std::tie(name, args) = Invoke(host, spawn, "qzPKCS11_FindSoleToken", &none);
    EXPECT_EQ(args[0].asString(), enrolltest::MissingText("qzPKCS11_FindSoleToken", "Model"));
}

TEST_F(HostEnroll, TheLibraryBesideThePluginAnswers) {
    fwtest::HostProcess host({kOrigin});  // inherits the platform root of the test
    std::filesystem::copy_file(ENROLL_LIBRARY, host.directory() + "/Ordal.EnrollUtils.dll");
    const int spawn = host.start(kOrigin);

    auto [name, args] = Invoke(host, spawn, "Enroll_GenerateGuid", nullptr);
    ASSERT_EQ(name, "success") << ToJson(args);
    EXPECT_EQ(args[0].asString().size(), 38u) << ToJson(args);

    Json::Value params(Json::objectValue);
    params["subject"] = "CN=Через хост";
    params["attributesJson"] = "";
    params["useExistingKeySet"] = 0;
    params["userPin"] = "";
    params["containerName"] = "host";
    params["providerFlags"] = 0;
    params["keySpec"] = 2;
    params["genKeyFlags"] = 0;
    params["algorithm"] = 0;
    params["csp"] = 0;
    std::tie(name, args) = Invoke(host, spawn, "Enroll_CreateCertificateRequestEx", &params);
    ASSERT_EQ(name, "success") << ToJson(args);
    const std::string request =
        Write("host.req", enrolltest::Pem("CERTIFICATE REQUEST", args[0].asString()));
    const std::string text = enrolltest::MustRun("openssl req -in " + request +
                                                 " -verify -noout -subject -nameopt utf8");
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("subject=CN=Через хост"), std::string::npos) << text;

    params["useExistingKeySet"] = 0;
    std::tie(name, args) = Invoke(host, spawn, "Enroll_CreateCertificateRequestEx", &params);
    EXPECT_EQ(name, "error");
    EXPECT_NE(args[0].asString().find("[0x8009000F]"), std::string::npos) << ToJson(args);
}

}  // namespace
