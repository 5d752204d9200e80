/*
 * Drives the plugin's root scripting object by member name, as a page would. The fixture makes the
 * plugin through the factory, gives it a test host and takes the API from it; scriptError then
 * turns a rejected call into text that the tests compare. kMembers is the expected list in order,
 * and the two shorter lists mark which of its names are properties and which methods take a
 * callback alone. Adding a member means changing kMembers, the count 49 and, where it applies, one
 * of the shorter lists. The logging tests count captured lines, so a record written twice shows
 * up.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "FactoryBase.h"
#include "LogCapture.h"
#include "TesmarBrowserPlugin.h"
#include "TesmarBrowserPluginAPI.h"
#include "TestBrowser.h"
#include "common/Log.h"

namespace {

using testbrowser::PageObject;
using testbrowser::TestHost;

using DebugOutput = qztest::LogCapture;

// The size test has to come first: with a shorter s the subtraction would wrap round and compare
// would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Api : public ::testing::Test {
protected:
    // The plugin has its host by the time it is asked for its API. The cast gives null for a
    // plugin of another type, which the SetHost line would then dereference.
    void SetUp() override {
        host = std::make_shared<TestHost>();
        plugin = std::dynamic_pointer_cast<TesmarBrowserPlugin>(
            getFactoryInstance()->createPlugin("application/x-TesmarBrowserPlugin"));
        plugin->SetHost(host);
        api = plugin->getRootJSAPI();
        callback = std::make_shared<PageObject>(host, std::vector<std::string>{"success", "error"});
    }

    // Turns FB::script_error alone into text; another exception escapes and fails the test. The
    // member's return value is dropped, and a call that goes through yields the marker.
    std::string scriptError(const std::string& member, const FB::VariantList& args) {
        try {
            api->Invoke(member, args);
        } catch (const FB::script_error& e) {
            return e.what();
        }
        return "<no error>";
    }

    std::shared_ptr<TestHost> host;
    std::shared_ptr<TesmarBrowserPlugin> plugin;
    FB::JSAPIPtr api;
    std::shared_ptr<PageObject> callback;
};

const std::vector<std::string> kMembers = {
    "Test",
    "Version",
    "OSVersion",
    "CSP",
    "IsLowPermisions",
    "TestResult",
    "OpenFileDialog",
    "ReadFile",
    "WriteFile",
    "GetFileSize",
    "GetCertificate",
    "SelectCertificate",
    "GetCertificateProperties",
    "HashData",
    "SignHash",
    "SignData",
    "EncryptData",
    "DecryptMessage",
    "GetContainerName",
    "Swix_GetProperties",
    "Swix_Personalization",
    "Swix_PinVerify",
    "Swix_Message",
    "Enroll_GenerateGuid",
    "Enroll_GetKeyUsage",
    "Enroll_ProbeCSP",
    "Enroll_InstallCertificateInStore",
    "Enroll_GetCertificatePolicies",
    "Enroll_GetSubjectSignTool",
    "Enroll_GetEKU",
    "Enroll_GetPrivateKeyUsagePeriod",
    "Enroll_GetPrivateKeyValidityPeriod",
    "Enroll_GetPrivateKeyValidityPeriodUnits",
    "Enroll_InstallCertificateInContainer",
    "Enroll_CreateCertificateRequest",
    "Enroll_GetUniqueContainerName",
    "Enroll_ProbeCSPByRegistry",
    "Enroll_GetCSPName",
    "Enroll_CreateCertificateRequestEx",
    "qzPKCS11_GetSlotList",
    "qzPKCS11_FindSoleToken",
    "qzPKCS11_FindEmptyToken",
    "qzPKCS11_FindTokenBySerial",
    "qzPKCS11_Format",
    "qzPKCS11_GetInfo",
    "qzPKCS11_CreateCertificateRequest",
    "qzPKCS11_InstallCertificate",
    "qzPKCS11_InitializeUserPin",
    "qzPKCS11_Sign",
};
// These names must answer to HasProperty and not to HasMethod; the other names in kMembers are the
// reverse.
const std::vector<std::string> kProperties = {"Version", "OSVersion", "CSP", "IsLowPermisions"};
// These take the callback as their one argument, where the other methods take a parameter map and
// then the callback.
const std::vector<std::string> kCallbackMembers = {"Enroll_GenerateGuid", "Enroll_GetKeyUsage",
                                                   "Enroll_ProbeCSP", "Enroll_ProbeCSPByRegistry"};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(Api, ListsTheMembersInOrderAfterTheBuiltIns) {
    std::vector<std::string> names = api->getMemberNames();
    std::vector<std::string> builtIns{"toString", "getAttribute", "setAttribute", "value", "valid"};
    // Stops the test on a wrong count, since begin() + 5 below is valid only if the list is long
    // enough.
    ASSERT_EQ(names.size(), builtIns.size() + 49);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), builtIns);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()), kMembers);
    for (const auto& name : kMembers) {
        EXPECT_EQ(api->HasProperty(name), contains(kProperties, name)) << name;
        EXPECT_EQ(api->HasMethod(name), !contains(kProperties, name)) << name;
    }
    EXPECT_EQ(api->Invoke("toString", {}).cast<std::string>(), "<JSAPI-Auto Javascript Object>");
    // Names match letter for letter: the member is spelt IsLowPermisions, and ReadFile is not
    // found in lower case.
    EXPECT_FALSE(api->HasMethod("IsLowPermissions"));
    EXPECT_FALSE(api->HasMethod("readfile"));
}

TEST_F(Api, ArgumentCountRulesOfEveryShape) {
    FB::VariantMap params;
    for (const auto& name : kMembers) {
        // Properties are not invoked, and Test accepts different argument counts and raises an
        // error of its own.
        if (contains(kProperties, name) || name == "Test") continue;
        if (contains(kCallbackMembers, name)) {
            EXPECT_EQ(scriptError(name, {}), "Error: Argument 1 is not optional.") << name;
            EXPECT_EQ(scriptError(name, {callback, 1}), "Too many arguments, expected 1.") << name;
        } else {
            EXPECT_EQ(scriptError(name, {}), "Error: Argument 1 is not optional.") << name;
            EXPECT_EQ(scriptError(name, {params}), "Error: Argument 2 is not optional.") << name;
            EXPECT_EQ(scriptError(name, {params, callback, 3}), "Too many arguments, expected 2.")
                << name;
        }
    }
    // Runs whatever is queued on the host first, so an empty list of calls shows that the rejected
    // invocations reached the page as exceptions and not through the callback as well.
    host->runPending();
    EXPECT_TRUE(callback->calls().empty());
    EXPECT_EQ(scriptError("Nothing", {}), "The specified member does not exist: Nothing");
    // rfind with position 0 tests for a prefix, which leaves the type names after it open.
    EXPECT_EQ(
        scriptError("ReadFile", {params, "text"}).rfind("Invalid argument conversion from ", 0),
        0u);
}

TEST_F(Api, VersionIsConstantAndReadOnly) {
    EXPECT_EQ(api->GetProperty("Version").cast<std::string>(), "1.0.42.0");
    // The assignment must neither throw nor take effect.
    api->SetProperty("Version", "2.0");
    EXPECT_EQ(api->GetProperty("Version").cast<std::string>(), "1.0.42.0");
}

TEST_F(Api, TestRaisesItsScriptErrorAndLogsOnce) {
    DebugOutput out;
    // No arguments and two arguments give the same error, and each call logs one line, hence two
    // lines below.
    for (const FB::VariantList& args : {FB::VariantList{}, FB::VariantList{1, "x"}})
        EXPECT_EQ(scriptError("Test", args), "\xD0\xAF 32");
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(endsWith(lines[0], "[error]TesmarBrowserPluginAPI::Test: ACTION\xD0\xAF 32\n"))
        << lines[0];
}

TEST_F(Api, ManyInstancesStillWriteEachRecordOnce) {
    // Keeps the three extra APIs alive while the record is written. With the fixture's own that
    // makes four, so a log sink added per instance would repeat the line.
    std::vector<FB::JSAPIPtr> more;
    for (int i = 0; i < 3; ++i) {
        auto p = getFactoryInstance()->createPlugin("application/x-TesmarBrowserPlugin");
        p->SetHost(host);
        more.push_back(p->getRootJSAPI());
    }
    DebugOutput out;
    QZ_LOG(qz::LogLevel::error) << "one record\n";
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], "[error]one record\n"));
}

}  // namespace
