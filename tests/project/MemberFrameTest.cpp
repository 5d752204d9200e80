#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/system/system_error.hpp>
#include <win32_category.h>

#include "FactoryBase.h"
#include "MemberFrame.h"
#include "common/Common.FireBreath.h"
#include "common/Exception.h"
#include "TesmarBrowserPlugin.h"
#include "TesmarBrowserPluginAPI.h"
#include "TestBrowser.h"
#include "TextMatch.h"

namespace {

using testbrowser::PageObject;
using testbrowser::TestHost;

const qz::CheckSite kSite{"project/TesmarBrowserPluginAPI.cpp", 10,
                          "static void TesmarBrowserPluginAPI::ReadFile(const FB::VariantMap&, "
                          "const FB::JSObjectPtr&)",
                          ""};
const std::string M = "TesmarBrowserPluginAPI::ReadFile: ";

// The library's own exceptions derive from qz::Exception and share one std::system_error.
struct TokenError : qz::Exception {
    TokenError() : std::system_error(0xA0, std::generic_category(), "token") {}
};

struct MemberBody : ::testing::Test {
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<PageObject> callback =
        std::make_shared<PageObject>(host, std::vector<std::string>{"success", "error"});

    // Runs a body whose work throws, and returns the one error text the page got.
    template <class Throw>
    std::string errorOf(Throw raise, bool withPosition = false) {
        try {
            raise();
        } catch (...) {
            member::Fail(kSite, callback, withPosition);
        }
        host->runPending();
        auto calls = callback->calls();
        callback = std::make_shared<PageObject>(host, std::vector<std::string>{"success", "error"});
        if (calls.size() != 1 || calls[0].name != "error") return "<not one error call>";
        return calls[0].args.at(0).cast<std::string>();
    }
};

TEST_F(MemberBody, LadderTextOfEveryHandler) {
    const std::string fileNotFound = "The system cannot find the file specified.";
    struct Case {
        std::function<void()> raise;
        std::string text;
    } cases[] = {
        {[] { throw boost::system::system_error(2, Win32Category()); },
         M + "boost::system::system_error = [0x00000002] \"" +
             "The system cannot find the file "
             "specified.\"\n"},
        {[] { throw std::system_error(0x80090008, std::generic_category(), "gost"); },
         M + "std::system_error = [0x80090008] \"gost: " +
             std::generic_category().message(0x80090008) + "\"\n"},
        {[] { throw TokenError(); }, M + "std::system_error = [0x000000A0] \"token: " +
                                         std::generic_category().message(0xA0) + "\"\n"},
        {[] { throw FB::script_error("page failed"); },
         M + "std::script_error = \"page failed\"\n"},
        {[] { throw std::runtime_error("\xC7\xE0\xEF\xF0\xE5\xF9\xE5\xED\xEE"); },  // 1251
         M + "std::exception = \"\xD0\x97\xD0\xB0\xD0\xBF\xD1\x80\xD0\xB5\xD1\x89\xD0\xB5\xD0\xBD"
             "\xD0\xBE\"\n"},
        {[] { throw std::wstring(L"Cant find parameter \"fileName\"."); },
         M + "std::wstring = \"Cant find parameter \"fileName\".\"\n"},
        {[] { throw L"wide \u042F"; }, M + "wchar_t* = \"wide \xD0\xAF\"\n"},
        {[] { throw "narrow"; }, M + "char* = \"narrow\"\n"},
        {[] { throw 42; }, "Unknown error.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.raise), c.text);
}

TEST_F(MemberBody, PositionPrefixStandsBeforeEveryText) {
    std::string known = errorOf([] { throw std::runtime_error("x"); }, true);
    EXPECT_TRUE(testbrowser::HasPosition(known, "/TesmarBrowserPluginAPI.cpp",
                                         M + "std::exception = \"x\"\n"))
        << known;
    std::string unknown = errorOf([] { throw 1; }, true);
    EXPECT_TRUE(
        testbrowser::HasPosition(unknown, "/TesmarBrowserPluginAPI.cpp", M + "Unknown error.\n"))
        << unknown;
}

TEST_F(MemberBody, SuccessIsQueuedAndIsTheOnlyCall) {
    member::Succeed(kSite, callback, FB::VariantList{"result"});
    EXPECT_TRUE(callback->calls().empty());
    host->runPending();
    auto calls = callback->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "success");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST_F(MemberBody, HostGoneTheFailureIsOnlyLogged) {
    std::weak_ptr<TestHost> weak = host;
    host.reset();
    ASSERT_TRUE(weak.expired());
    // success cannot be queued, nor can error: nothing escapes.
    EXPECT_THROW(member::Succeed(kSite, callback, FB::VariantList{"r"}), std::runtime_error);
    try {
        member::Succeed(kSite, callback, FB::VariantList{"r"});
    } catch (...) {
        EXPECT_NO_THROW(member::Fail(kSite, callback));
    }
    EXPECT_TRUE(callback->calls().empty());
}

struct ApiFrame : ::testing::Test {
    void SetUp() override {
        plugin = std::dynamic_pointer_cast<TesmarBrowserPlugin>(
            getFactoryInstance()->createPlugin("application/x-TesmarBrowserPlugin"));
        plugin->SetHost(host);
        api = plugin->getRootJSAPI();
    }
    std::shared_ptr<PageObject> newCallback(std::vector<std::string> members = {"success",
                                                                                "error"}) {
        return std::make_shared<PageObject>(host, std::move(members));
    }
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<TesmarBrowserPlugin> plugin;
    FB::JSAPIPtr api;
};

TEST_F(ApiFrame, TestResultCallsSuccessBeforeItReturns) {
    auto cb = newCallback();
    api->Invoke("TestResult", {FB::VariantMap{}, cb});
    auto calls = cb->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "success");
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0].cast<std::string>(), "TestString");
    EXPECT_EQ(calls[0].args[1].cast<std::string>(),
              "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x8F "
              "\xD0\xA1\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0");
}

TEST_F(ApiFrame, TestResultReportsAFailingSuccessThroughError) {
    auto cb = newCallback();
    cb->setFunction("success", [](const FB::VariantList&) -> FB::variant {
        throw FB::script_error("page threw");
    });
    api->Invoke("TestResult", {FB::VariantMap{}, cb});
    host->runPending();
    auto calls = cb->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].name, "error");
    EXPECT_EQ(calls[1].args[0].cast<std::string>(),
              "TesmarBrowserPluginAPI::TestResult: std::script_error = \"page threw\"\n");
}

TEST_F(ApiFrame, AsynchronousCallsReturnAtOnceAndEachGetsOneAnswer) {
    auto first = newCallback();
    auto second = newCallback();
    api->Invoke("HashData", {FB::VariantMap{}, first});
    api->Invoke("HashData", {FB::VariantMap{}, second});
    ASSERT_TRUE(
        host->runUntil([&] { return first->calls().size() == 1 && second->calls().size() == 1; }));
    for (const auto& cb : {first, second}) {
        EXPECT_EQ(cb->calls()[0].name, "error");
        EXPECT_EQ(cb->calls()[0].thread, std::this_thread::get_id());
    }
}

TEST_F(ApiFrame, WindowOwningMembersGetThePluginWindowAsHwnd) {
    auto* self = dynamic_cast<TesmarBrowserPluginAPI*>(api.get());
    FB::VariantMap page{{"hwnd", 7}, {"HWND", 8}};
    auto hwndOf = [&] { return self->WithWindowHandle(page).at("hwnd").convert_cast<long>(); };
    EXPECT_EQ(hwndOf(), 0);  // no window yet

    FB::PluginWindowWin window(reinterpret_cast<HWND>(0x4242));
    plugin->SetWindow(&window);
    EXPECT_EQ(hwndOf(), 0x4242);
    plugin->ClearWindow();

    FB::PluginWindowlessWin windowless(reinterpret_cast<HWND>(0x99));
    plugin->SetWindow(&windowless);
    EXPECT_EQ(hwndOf(), 0x99);
    plugin->ClearWindow();

    plugin.reset();
    EXPECT_EQ(hwndOf(), 0);
}

// The page does not choose the dialogs' owner: whatever letter case it writes "hwnd" in, the
// worker's lookup finds the plug-in's window. Other keys stay as the page gave them.
TEST_F(ApiFrame, ThePagesHwndInAnyLetterCaseIsReplaced) {
    auto* self = dynamic_cast<TesmarBrowserPluginAPI*>(api.get());
    FB::PluginWindowWin window(reinterpret_cast<HWND>(0x4242));
    plugin->SetWindow(&window);
    const FB::VariantMap pages[] = {
        {{"HWND", 8}},
        {{"Hwnd", 8}, {"title", "t"}},
        {{"hWnD", 8}, {"hwnd", 7}, {"HWND", 9}},
        {{"hwnd", 7}},
        {},
    };
    for (const auto& page : pages) {
        const FB::VariantMap copy = self->WithWindowHandle(page);
        EXPECT_EQ(qz::GetParameter<int>(copy, "hwnd"), 0x4242) << page.size();
        EXPECT_EQ(copy.size(), page.count("title") + 1);
        EXPECT_EQ(qz::GetParameter<std::string>(copy, "title", true),
                  page.count("title") ? "t" : "");
    }
    plugin->ClearWindow();
}

}  // namespace
