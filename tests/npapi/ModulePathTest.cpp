// The plug-in module loaded by a browser from a copy in a directory of the test's choosing:
// it looks for its libraries beside itself, wherever that is, and never above.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Rerun.h"
#include "TestBrowser.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using npbrowser::Browser;
using npbrowser::ObjRef;
using npbrowser::Value;

const char kMime[] = "application/x-TesmarBrowserPlugin";
const char kLibrary[] = "Ordal.EnrollUtils.dll";

// A copy of the module in a directory, loaded and started by the test browser, with one
// instance. The copy stays mapped: a browser keeps a module whose threads may still run.
class ModuleCopy {
public:
    explicit ModuleCopy(const fs::path& directory) {
        fs::create_directories(directory);
        const fs::path file = directory / "npTesmarBrowserPlugin.so";
        fs::copy_file(NPAPI_MODULE_PATH, file);
        m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!m_handle) throw std::runtime_error(dlerror());
        m_browser = std::make_unique<Browser>(Browser::EntryPoints{
            symbol<NP_GetEntryPointsFunc>("NP_GetEntryPoints"),
            symbol<NP_InitializeFunc>("NP_Initialize"), symbol<NP_ShutdownFunc>("NP_Shutdown"),
            symbol<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription"),
            symbol<NP_GetValueFunc>("NP_GetValue")});
        if (m_browser->start() != NPERR_NO_ERROR) throw std::runtime_error("NP_Initialize");
        NPError error = NPERR_NO_ERROR;
        m_npp = m_browser->newInstance(kMime, {}, error);
        if (error != NPERR_NO_ERROR) throw std::runtime_error("NPP_New");
        m_plugin = m_browser->scriptableObject(m_npp);
    }
    ModuleCopy(const ModuleCopy&) = delete;
    ModuleCopy& operator=(const ModuleCopy&) = delete;
    ~ModuleCopy() {
        m_plugin.reset();
        m_browser->destroyInstance(m_npp);
        m_browser->runPending();
        m_browser->stop();
        m_browser.reset();
        dlclose(m_handle);
    }

    // Calls a member that takes only the callback object; the member the plug-in called
    // back and its first argument.
    std::pair<std::string, std::string> Call(const std::string& member) {
        ObjRef callback = m_browser->newCallback();
        npbrowser::Result r = m_browser->invoke(m_plugin, member, {Value::Obj(callback)});
        if (!r.ok) return {"exception", r.exception};
        m_browser->runUntil([&] { return !m_browser->page(callback)->calls.empty(); });
        const auto& calls = m_browser->page(callback)->calls;
        if (calls.empty()) return {"no answer", ""};
        return {calls[0].name, calls[0].args.empty() ? "" : calls[0].args[0].s};
    }

private:
    template <class F>
    F symbol(const char* name) const {
        return reinterpret_cast<F>(dlsym(m_handle, name));
    }

    void* m_handle = nullptr;
    std::unique_ptr<Browser> m_browser;
    NPP m_npp = nullptr;
    ObjRef m_plugin;
};

// A fresh directory, also the platform root's home.
class ModulePath : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tesmar-path-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        fs::create_directories(base / "root");
        setenv("TESMAR_PLATFORM_ROOT", (base / "root").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TESMAR_PLATFORM_ROOT");
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    fs::path base;
};

const std::string kNotFound =
    "TesmarBrowserPluginAPI::Enroll_GenerateGuid: std::script_error = "
    "\"Ordal.EnrollUtils.dll not found.\"\n";

// A module path longer than the 260 characters of the first buffer, cut inside the name of
// the module's directory: the cut name's directory is the parent, and a library planted
// there must never be loaded. The scripted library planted there says when it is.
TEST_F(ModulePath, ALongPathIsUsedWhole) {
    fs::copy_file(FAKE_ENROLL_LIBRARY, base / kLibrary);
    const fs::path loads = base / "loads";
    setenv("TESMAR_FAKE_ENROLL_LOG", loads.c_str(), 1);
    struct Case {
        std::string directory;
        bool libraryBeside;
    } cases[] = {{std::string(255, 'd'), true}, {std::string(255, 'e'), false}};
    for (const auto& c : cases) {
        const fs::path directory = base / c.directory;
        ASSERT_GE((directory / "npTesmarBrowserPlugin.so").string().size(), 300u);
        ASSERT_LT(base.string().size() + 1, 260u);
        if (c.libraryBeside) {
            fs::create_directories(directory);
            fs::copy_file(ENROLL_LIBRARY, directory / kLibrary);
        }
        ModuleCopy module(directory);
        auto [name, text] = module.Call("Enroll_GenerateGuid");
        if (c.libraryBeside) {
            EXPECT_EQ(name, "success") << text;
            EXPECT_EQ(text.size(), 38u) << text;  // {8-4-4-4-12}
        } else {
            EXPECT_EQ(name, "error");
            EXPECT_EQ(text, kNotFound);
        }
        EXPECT_FALSE(fs::exists(loads)) << "the library above the module was loaded";
    }
    unsetenv("TESMAR_FAKE_ENROLL_LOG");
}

// Runs the current test again in a process of its own whose locale is C; true in the
// process that did so.
bool RerunInTheCLocale() {
    const char* all = getenv("LC_ALL");
    if (all && std::string(all) == "C") return false;
    qztest::RerunCurrentTest({}, {"LC_ALL=C"}, "under LC_ALL=C");
    return true;
}

// Under the C locale a directory with Cyrillic letters still gives the module's path.
TEST_F(ModulePath, ANonAsciiDirectoryUnderTheCLocale) {
    if (RerunInTheCLocale()) return;
    const fs::path directory = base / u8"Плагин для подписи";
    fs::create_directories(directory);
    fs::copy_file(ENROLL_LIBRARY, directory / kLibrary);
    ModuleCopy module(directory);
    auto [name, text] = module.Call("Enroll_GenerateGuid");
    EXPECT_EQ(name, "success") << text;
    EXPECT_EQ(text.size(), 38u) << text;
}

}  // namespace
