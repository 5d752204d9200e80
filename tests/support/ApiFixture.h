// A page with one plug-in instance on the test browser, and helpers to call its members.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "FactoryBase.h"
#include "TesmarBrowserPlugin.h"
#include "TesmarBrowserPluginAPI.h"
#include "TestBrowser.h"

namespace testbrowser {

// What the page's callback object received: the one call and its arguments.
struct Answer {
    std::string name;  // "success" or "error"; empty when no answer came
    FB::VariantList args;
    std::string text(size_t i = 0) const {
        return i < args.size() ? args[i].convert_cast<std::string>() : "<no argument>";
    }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old.empty())
            unsetenv(m_name.c_str());
        else
            setenv(m_name.c_str(), m_old.c_str(), 1);
    }

private:
    std::string m_name, m_old;
};

// One plug-in instance on a page of the test browser.
class Page {
public:
    Page() {
        plugin = std::dynamic_pointer_cast<TesmarBrowserPlugin>(
            getFactoryInstance()->createPlugin("application/x-TesmarBrowserPlugin"));
        plugin->SetHost(host);
        api = plugin->getRootJSAPI();
    }

    std::shared_ptr<PageObject> newCallback(std::vector<std::string> members = {"success",
                                                                                "error"}) {
        return std::make_shared<PageObject>(host, std::move(members));
    }

    // Calls the member with a parameter object and a fresh callback object, runs the main
    // loop until the page got its answer, and checks that it got exactly one.
    Answer call(const std::string& member, const FB::VariantMap& params) {
        return call(member, params, newCallback());
    }
    Answer call(const std::string& member, const FB::VariantMap& params,
                const std::shared_ptr<PageObject>& cb) {
        api->Invoke(member, {params, cb});
        host->runUntil([&] {
            for (const auto& c : cb->calls())
                if (c.name == "success" || c.name == "error") return true;
            return false;
        });
        host->runPending();
        std::vector<Call> answers;
        for (const auto& c : cb->calls())
            if (c.name == "success" || c.name == "error") answers.push_back(c);
        EXPECT_EQ(answers.size(), 1u) << member;
        if (answers.empty()) return {};
        return {answers[0].name, answers[0].args};
    }

    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<TesmarBrowserPlugin> plugin;
    FB::JSAPIPtr api;
};

// A page, and a fresh directory that is also the platform root's home.
class ApiFixture : public ::testing::Test, public Page {
protected:
    void SetUp() override {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("tesmar-test-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        root = std::make_unique<ScopedEnv>("TESMAR_PLATFORM_ROOT", (dir / "root").string());
    }
    void TearDown() override {
        root.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    boost::filesystem::path dir;
    std::unique_ptr<ScopedEnv> root;
};

}  // namespace testbrowser
