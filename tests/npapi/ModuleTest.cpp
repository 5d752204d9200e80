// The plug-in module as a browser meets it: loaded from its file, started with the browser's
// table, asked for an instance and its scriptable object, and called from the page.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "TestBrowser.h"

namespace {

using npbrowser::Browser;
using npbrowser::ObjRef;
using npbrowser::Value;
using npbrowser::Values;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

const char kMime[] = "application/x-TesmarBrowserPlugin";

// Windows-1251 bytes of the plug-in's description.
const char kDescription1251[] =
    "\xCC\xEE\xE4\xF3\xEB\xFC \xE4\xEB\xFF \xF0\xE0\xE1\xEE\xF2\xFB \xF1 "
    "\xFD\xEB\xE5\xEA\xF2\xF0\xEE\xED\xED\xEE\xE9 \xEF\xEE\xE4\xEF\xE8\xF1\xFC\xFE "
    "\xED\xE0 \xE2\xE5\xE1-\xEF\xEE\xF0\xF2\xE0\xEB\xE0\xF5";

// The C library's converter, as a cross-check of the module's own.
std::string Cp1251ToUtf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv_open failed";
    std::string out(text.size() * 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* outPtr = &out[0];
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "iconv failed";
    out.resize(out.size() - outLeft);
    return out;
}

// The module file, loaded once and kept mapped: unloading does not wait for the plug-in's
// workers, and a browser keeps a module it still runs threads of.
class Module {
public:
    Module() : m_handle(dlopen(NPAPI_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (m_handle) dlclose(m_handle);
    }
    template <class F>
    F symbol(const char* name) const {
        return m_handle ? reinterpret_cast<F>(dlsym(m_handle, name)) : nullptr;
    }
    Browser::EntryPoints entryPoints() const {
        return {symbol<NP_GetEntryPointsFunc>("NP_GetEntryPoints"),
                symbol<NP_InitializeFunc>("NP_Initialize"), symbol<NP_ShutdownFunc>("NP_Shutdown"),
                symbol<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription"),
                symbol<NP_GetValueFunc>("NP_GetValue")};
    }
    bool loaded() const { return m_handle != nullptr; }

private:
    void* m_handle;
};

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.loaded()) << dlerror();
        auto entry = module.entryPoints();
        ASSERT_TRUE(entry.getEntryPoints && entry.initialize && entry.shutdown &&
                    entry.getMIMEDescription && entry.getValue);
        browser = std::make_unique<Browser>(entry);
    }
    void TearDown() override { browser.reset(); }
    Module module;
    std::unique_ptr<Browser> browser;
};

// A started browser; at the end every object is gone and nothing a browser forbids happened.
class StartedTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(browser->start(), NPERR_NO_ERROR);
    }
    void TearDown() override {
        for (NPP npp : instances) {
            if (browser->isLive(npp)) {
                EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
            }
        }
        browser->runPending();
        EXPECT_EQ(browser->liveObjects(), 0u);
        EXPECT_EQ(browser->violations(), std::vector<std::string>());
        EXPECT_EQ(browser->stop(), NPERR_NO_ERROR);
        ModuleTest::TearDown();
    }
    NPP newInstance(const std::vector<std::pair<std::string, std::string>>& params = {}) {
        NPError error;
        NPP npp = browser->newInstance(kMime, params, error);
        EXPECT_EQ(error, NPERR_NO_ERROR);
        instances.push_back(npp);
        return npp;
    }
    ObjRef scriptable(NPP npp) {
        NPError error;
        ObjRef obj = browser->scriptableObject(npp, &error);
        EXPECT_EQ(error, NPERR_NO_ERROR);
        EXPECT_TRUE(obj);
        return obj;
    }
    std::vector<NPP> instances;
};

TEST(ModuleFile, ExportsOnlyTheEntryPoints) {
    std::unique_ptr<FILE, int (*)(FILE*)> nm(
        popen("nm -D --defined-only '" NPAPI_MODULE_PATH "'", "r"), pclose);
    ASSERT_TRUE(nm);
    std::set<std::string> exported;
    char line[4096];
    while (fgets(line, sizeof line, nm.get())) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        if (type == "A") continue;  // version node names
        exported.insert(name.substr(0, name.find('@')));
    }
    const std::set<std::string> entryPoints = {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown",
                                               "NP_GetMIMEDescription", "NP_GetValue"};
    for (const std::string& name : entryPoints) EXPECT_EQ(exported.count(name), 1u) << name;
    for (const std::string& name : exported)
        EXPECT_TRUE(entryPoints.count(name) || name == "FireWyrm_Init" || name == "FireWyrm_Finit")
            << name;
}

TEST_F(ModuleTest, IdentityForTheBrowser) {
    const std::string description = Cp1251ToUtf8(kDescription1251);
    ASSERT_EQ(description, u8"Модуль для работы с электронной подписью на веб-порталах");
    EXPECT_EQ(std::string(browser->module().getMIMEDescription()),
              std::string(kMime) + "::" + description);

    const char* text = nullptr;
    ASSERT_EQ(browser->module().getValue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "TesmarBrowserPlugin");
    ASSERT_EQ(browser->module().getValue(nullptr, NPPVpluginDescriptionString, &text),
              NPERR_NO_ERROR);
    EXPECT_EQ(std::string(text), description);

    EXPECT_EQ(browser->module().getValue(nullptr, NPPVpluginScriptableNPObject, &text),
              NPERR_INVALID_PARAM);
    EXPECT_EQ(browser->module().getValue(nullptr, NPPVpluginNameString, nullptr),
              NPERR_INVALID_PARAM);
}

// Tables the module must refuse without touching them further, and the two ways of handing
// over the plug-in's table.
TEST_F(ModuleTest, StartupChecksTheTables) {
    struct Case {
        const char* what;
        void (*damage)(NPNetscapeFuncs&);
        NPError expected;
    };
    const Case cases[] = {
        {"newer major version", [](NPNetscapeFuncs& f) { f.version = (1 << 8) | 0; },
         NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"table ends before NPN_PluginThreadAsyncCall",
         [](NPNetscapeFuncs& f) {
             f.size = static_cast<uint16_t>(offsetof(NPNetscapeFuncs, pluginthreadasynccall));
         },
         NPERR_INCOMPATIBLE_VERSION_ERROR},
        {"no NPN_PluginThreadAsyncCall",
         [](NPNetscapeFuncs& f) { f.pluginthreadasynccall = nullptr; },
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"no NPN_Invoke", [](NPNetscapeFuncs& f) { f.invoke = nullptr; },
         NPERR_INVALID_FUNCTABLE_ERROR},
    };
    auto& module = browser->module();
    EXPECT_EQ(module.initialize(nullptr, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    for (const Case& c : cases) {
        NPNetscapeFuncs funcs = browser->browserFuncs();
        c.damage(funcs);
        EXPECT_EQ(module.initialize(&funcs, nullptr), c.expected) << c.what;
    }

    EXPECT_EQ(module.getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs tooSmall{};
    tooSmall.size = offsetof(NPPluginFuncs, getvalue);
    EXPECT_EQ(module.getEntryPoints(&tooSmall), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(tooSmall.newp, nullptr);

    // Unix order: the plug-in's table comes back from NP_Initialize itself.
    NPPluginFuncs unix{};
    unix.size = sizeof unix;
    ASSERT_EQ(module.initialize(&browser->browserFuncs(), &unix), NPERR_NO_ERROR);
    EXPECT_EQ(unix.size, sizeof unix);
    EXPECT_EQ(unix.version >> 8, NP_VERSION_MAJOR);
    EXPECT_TRUE(unix.newp && unix.destroy && unix.getvalue && unix.setwindow);
    EXPECT_EQ(module.shutdown(), NPERR_NO_ERROR);

    // Windows order, then a second start after a shutdown.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(browser->start(), NPERR_NO_ERROR);
        EXPECT_EQ(browser->pluginFuncs().newp, unix.newp);
        NPError error;
        NPP npp = browser->newInstance(kMime, {}, error);
        ASSERT_EQ(error, NPERR_NO_ERROR);
        EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
        EXPECT_EQ(browser->stop(), NPERR_NO_ERROR);
    }
    NPError error;
    browser->newInstance(kMime, {}, error);
    EXPECT_NE(error, NPERR_NO_ERROR) << "an instance of a module that was shut down";
}

// The members a page reaches first: a property, the synchronous callback member and the
// member that fails with a script error.
TEST_F(StartedTest, PageReachesTheMembers) {
    ObjRef plugin = scriptable(newInstance());
    EXPECT_EQ(browser->get(plugin, "Version").value, Value::Str("1.0.42.0"));

    ObjRef params = browser->newObject({{"any", Value::Str("thing")}});
    ObjRef callback = browser->newCallback();
    npbrowser::Result r =
        browser->invoke(plugin, "TestResult", {Value::Obj(params), Value::Obj(callback)});
    EXPECT_TRUE(r.ok) << r.exception;
    EXPECT_EQ(r.value, Value::Undefined());
    auto calls = browser->page(callback)->calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "success");
    EXPECT_EQ(calls[0].args, (Values{Value::Str("TestString"), Value::Str(u8"Тестовая Строка")}));
    EXPECT_TRUE(calls[0].onMainThread);
    EXPECT_TRUE(calls[0].insidePluginCall) << "success is called before TestResult returns";
    browser->runPending();
    EXPECT_EQ(browser->page(callback)->calls.size(), 1u);

    r = browser->invoke(plugin, "Test", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exception, u8"Я 32");
    r = browser->invoke(plugin, "Test", {Value::Of(int32_t{1}), Value::Str("ignored")});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exception, u8"Я 32");
}

TEST_F(StartedTest, OneScriptableObjectPerInstance) {
    NPP first = newInstance({{"windowless", "true"}, {"id", "plugin"}});
    ObjRef a = scriptable(first);
    EXPECT_EQ(scriptable(first).get(), a.get());
    ObjRef b = scriptable(newInstance());
    EXPECT_NE(b.get(), a.get());

    std::vector<std::string> names = browser->enumerate(a);
    for (const char* member : {"Test", "Version", "TestResult", "SignData", "IsLowPermisions"})
        EXPECT_NE(std::find(names.begin(), names.end(), member), names.end()) << member;
    EXPECT_TRUE(browser->hasMethod(a, "TestResult"));
    EXPECT_FALSE(browser->hasMethod(a, "Version"));
    EXPECT_TRUE(browser->hasProperty(a, "Version"));
    EXPECT_FALSE(browser->hasProperty(a, "TestResult"));
    EXPECT_FALSE(browser->hasMethod(a, "testresult"));

    // Assigning to a property changes nothing.
    EXPECT_TRUE(browser->set(a, "Version", Value::Str("2")).ok);
    EXPECT_EQ(browser->get(b, "Version").value, Value::Str("1.0.42.0"));
    EXPECT_EQ(browser->get(a, "Version").value, Value::Str("1.0.42.0"));
}

// What a page gets wrong reaches it as a script exception; the member is not called.
TEST_F(StartedTest, BadCallsAreScriptExceptions) {
    ObjRef plugin = scriptable(newInstance());
    ObjRef params = browser->newObject();
    ObjRef callback = browser->newCallback();
    const Value p = Value::Obj(params), cb = Value::Obj(callback);
    struct Case {
        std::string member;
        Values args;
        std::string prefix;
        std::string suffix;
    };
    const Case cases[] = {
        {"Nope", {}, "The specified member does not exist: Nope", ""},
        {"testresult", {p, cb}, "The specified member does not exist: testresult", ""},
        {"TestResult", {}, "Error: Argument 1 is not optional.", ""},
        {"TestResult", {p}, "Error: Argument 2 is not optional.", ""},
        {"TestResult", {p, cb, Value::Of(int32_t{1})}, "Too many arguments, expected 2.", ""},
        {"TestResult",
         {Value::Str("text"), cb},
         "Invalid argument conversion from ",
         " at index 1"},
        {"TestResult", {p, Value::Of(2.5)}, "Invalid argument conversion from ", " at index 2"},
        {"TestResult", {Value::Of(true), cb}, "Invalid argument conversion from ", " at index 1"},
    };
    for (const Case& c : cases) {
        npbrowser::Result r = browser->invoke(plugin, c.member, c.args);
        EXPECT_FALSE(r.ok) << c.member;
        EXPECT_THAT(r.exception, AllOf(StartsWith(c.prefix), EndsWith(c.suffix)));
    }
    npbrowser::Result r = browser->get(plugin, "Nope");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exception, "The specified member does not exist: Nope");
    EXPECT_FALSE(browser->invokeDefault(plugin, {}).ok);
    browser->runPending();
    EXPECT_TRUE(browser->page(callback)->calls.empty());

    // What a member does without a callback object is its own affair; the module survives it.
    browser->invoke(plugin, "TestResult", {p, Value::NullValue()});
    browser->runPending();
    EXPECT_EQ(browser->get(plugin, "Version").value, Value::Str("1.0.42.0"));
}

// A member that answers later: the answer waits for the browser's main loop.
TEST_F(StartedTest, QueuedAnswerRunsOnTheMainLoop) {
    ObjRef plugin = scriptable(newInstance());
    ObjRef params = browser->newObject();
    ObjRef callback = browser->newCallback();
    npbrowser::Result r =
        browser->invoke(plugin, "ReadFile", {Value::Obj(params), Value::Obj(callback)});
    ASSERT_TRUE(r.ok) << r.exception;
    EXPECT_TRUE(browser->page(callback)->calls.empty());
    ASSERT_TRUE(browser->runUntil([&] { return !browser->page(callback)->calls.empty(); }));
    auto calls = browser->page(callback)->calls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "error");
    EXPECT_TRUE(calls[0].onMainThread);
    EXPECT_FALSE(calls[0].insidePluginCall);
    ASSERT_EQ(calls[0].args.size(), 1u);
    EXPECT_EQ(calls[0].args[0].s.rfind("TesmarBrowserPluginAPI::ReadFile: ", 0), 0u)
        << calls[0].args[0].s;
}

TEST_F(StartedTest, ThePageMayKeepTheObjectPastItsInstance) {
    NPP npp = newInstance();
    ObjRef plugin = scriptable(npp);
    ASSERT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    npbrowser::Result r = browser->get(plugin, "Version");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exception, "This object is no longer valid");
    EXPECT_FALSE(browser->invoke(plugin, "Test", {}).ok);
    EXPECT_TRUE(browser->enumerate(plugin).empty());
    EXPECT_FALSE(browser->hasMethod(plugin, "Test"));
}

TEST_F(StartedTest, BadInstanceHandles) {
    const NPPluginFuncs& f = browser->pluginFuncs();
    NPObject* obj = nullptr;
    NPP_t unknown{};
    char mime[] = "application/x-TesmarBrowserPlugin";
    EXPECT_EQ(f.newp(mime, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroy(&unknown, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.getvalue(nullptr, NPPVpluginScriptableNPObject, &obj),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.getvalue(&unknown, NPPVpluginScriptableNPObject, &obj),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(obj, nullptr);

    NPP npp = newInstance();
    EXPECT_EQ(f.getvalue(npp, NPPVpluginScriptableNPObject, nullptr), NPERR_INVALID_PARAM);
    EXPECT_EQ(f.getvalue(npp, NPPVformValue, &obj), NPERR_INVALID_PARAM);
    const char* name = nullptr;
    EXPECT_EQ(f.getvalue(npp, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "TesmarBrowserPlugin");
    EXPECT_EQ(f.setwindow(npp, nullptr), NPERR_NO_ERROR);
    ASSERT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    EXPECT_EQ(f.destroy(npp, nullptr), NPERR_INVALID_INSTANCE_ERROR);

    // Parameters with names or values missing.
    char* names[] = {nullptr, const_cast<char*>("id"), const_cast<char*>("empty")};
    char* values[] = {const_cast<char*>("x"), const_cast<char*>("plugin"), nullptr};
    NPP_t odd{};
    EXPECT_EQ(f.newp(mime, &odd, NP_EMBED, 3, names, values, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.destroy(&odd, nullptr), NPERR_NO_ERROR);
    NPP_t none{};
    EXPECT_EQ(f.newp(nullptr, &none, NP_EMBED, 5, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.destroy(&none, nullptr), NPERR_NO_ERROR);
}

}  // namespace
