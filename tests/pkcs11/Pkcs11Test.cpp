// The module wrapper on real modules: SoftHSM2 and the terminal simulator.

#include <gtest/gtest.h>

#include <dlfcn.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "Support.h"
#include "TestData.h"
#include "common/Convert.h"
#include "common/pkcs11/Pkcs11.h"

namespace {

using p11test::kSoftHsmModule;
using p11test::RecordsWith;
using p11test::SoftHsm;
using p11test::Terminal;
using qz::Pkcs11::Pkcs11;

using qztest::Wide;

using p11test::Failure;
using p11test::FailureOf;

// compare cuts the range to the length of text, so a text shorter than head is simply unequal; an
// empty head matches every text.
bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// Constructing without a path is no error. The failure comes with the first use of the module, or
// at once from an explicit Load, each with its own message.
TEST(Load, WithoutAPathNothingIsLoaded) {
    Pkcs11 module(L"");
    EXPECT_FALSE(module.IsLoaded());
    const Failure slots = FailureOf([&] { module.GetSlotList(CK_TRUE); });
    EXPECT_EQ(slots.kind, "std::exception");
    EXPECT_EQ(slots.what, "Library is not loaded.");
    const Failure load = FailureOf([&] { module.Load(L"", nullptr); });
    EXPECT_EQ(load.kind, "std::exception");
    EXPECT_EQ(load.what, "path is empty");
}

// Tells apart two stages of failure: the wrapper's own file checks, which log the condition that
// failed, and the errors of the loader, which leave no such record.
TEST(Load, PathsThatNameNoModuleFail) {
    p11test::TempDir dir;
    p11test::WriteFile(dir.file("text.so"), "not a module");
    struct Case {
        std::string path;
        std::string kind;
        int code;  // 0: the loader's own
        std::string whatHead;
        std::string record;  // the check that failed, when one did
    } cases[] = {
        {dir.file("missing.so"), "boost::system::system_error", 2,
         "The system cannot find the file specified.", "boost::filesystem::exists( p )"},
        {dir.path(), "boost::system::system_error", 336, "",
         "boost::filesystem::is_regular_file( p )"},
        {dir.file("text.so"), "boost::system::system_error", 0,
         "boost::dll::shared_library::load() failed", ""},
        // A bare name that is nowhere: the loader's search, no file checks.
        {"noSuchModule.dll", "boost::system::system_error", 0,
         "boost::dll::shared_library::load() failed", ""},
        // Found by the loader's search, but no PKCS #11 module.
        {"libc.so.6", "boost::system::system_error", 0, "boost::dll::shared_library::get() failed",
         ""},
    };
    for (const auto& c : cases) {
        qztest::LogCapture capture;
        // Built without a path, so the exception comes from Load and the object is still there to
        // be asked whether it is loaded.
        Pkcs11 module(L"");
        const Failure failure = FailureOf([&] { module.Load(Wide(c.path), nullptr); });
        EXPECT_EQ(failure.kind, c.kind) << c.path;
        // The loader's own codes are not compared, only the exception's kind and the start of its
        // text.
        if (c.code) {
            EXPECT_EQ(failure.code, c.code) << c.path;
        }
        EXPECT_TRUE(StartsWith(failure.what, c.whatHead)) << c.path << ": " << failure.what;
        EXPECT_FALSE(module.IsLoaded()) << c.path;
        const auto checks = RecordsWith(capture, "CHECK_THROW( boost::filesystem::");
        if (c.record.empty()) {
            EXPECT_TRUE(checks.empty()) << c.path;
        } else {
            ASSERT_EQ(checks.size(), 1u) << c.path;
            EXPECT_EQ(checks[0].severity, "error");
            // The log shows the checked expression followed by its value, here 0 for false, as in
            // "exists( p ) ) = 0".
            EXPECT_NE(checks[0].message.find(c.record + " ) = 0"), std::string::npos);
        }
    }
}

TEST(Load, ARealModuleByPath) {
    // Declared before the module, so it is set up when the module loads and is destroyed after it.
    SoftHsm hsm;
    Pkcs11 module(Wide(kSoftHsmModule));
    EXPECT_TRUE(module.IsLoaded());
    // CK_FALSE asks for all slots, with or without a token.
    EXPECT_EQ(module.GetSlotList(CK_FALSE).size(), 1u);  // SoftHSM2's free slot
    module.Dispose();
    EXPECT_FALSE(module.IsLoaded());
    module.Dispose();  // nothing more to do
    EXPECT_FALSE(module.IsLoaded());
}

TEST(Load, ABareNameFromThePluginsDirectory) {
    Terminal terminal;
    Pkcs11 module(L"jcPKCS11.dll");
    EXPECT_TRUE(module.IsLoaded());
    // The simulator answers: it is the file beside the plug-in's code.
    EXPECT_EQ(module.GetSlotList(CK_TRUE), std::vector<CK_SLOT_ID>{0});
    // The first journal entry shows that loading alone already initialises the module.
    EXPECT_EQ(terminal.Journal().front(), "C_Initialize rv=0x00000000");
}

// Another component of the process, with SoftHSM2 initialised the plain way.
class OtherComponent {
public:
    // dlopen gives the same loaded library to everyone in the process who opens this file, so this
    // component and the wrapper share one initialised state.
    OtherComponent() : m_library(dlopen(kSoftHsmModule, RTLD_NOW)) {
        CK_C_GetFunctionList getFunctionList = nullptr;
        if (m_library)
            getFunctionList =
                reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_library, "C_GetFunctionList"));
        // The order matters: each condition makes sure of the pointer that the next one calls
        // through.
        if (!getFunctionList || getFunctionList(&m_functions) != CKR_OK ||
            m_functions->C_Initialize(nullptr) != CKR_OK)
            throw std::runtime_error("SoftHSM2 does not start");
    }
    ~OtherComponent() {
        // The function list lies inside the library, so it is used before dlclose.
        m_functions->C_Finalize(nullptr);
        dlclose(m_library);
    }
    bool StillInitialised() {
        // With a null list C_GetSlotList only reports the count. After a C_Finalize by anyone in
        // the process it would return an error, which makes it a probe for the shared state.
        CK_ULONG count = 0;
        return m_functions->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK;
    }

private:
    void* m_library;
    CK_FUNCTION_LIST_PTR m_functions = nullptr;
};

TEST(Load, AModuleAnotherComponentInitialisedIsOnlyLogged) {
    SoftHsm hsm;
    // Must come before the wrapper, whose own C_Initialize then finds the module already
    // initialised.
    OtherComponent other;
    qztest::LogCapture capture;
    Pkcs11 module(Wide(kSoftHsmModule));
    ASSERT_TRUE(module.IsLoaded());
    const auto records = RecordsWith(capture, "C_Initialize");
    // The refusal is logged as an error but not thrown: the module counts as loaded and goes on to
    // answer.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, "error");
    EXPECT_NE(records[0].message.find("CK_CHECK( _FUNCTION_LIST_PTR->C_Initialize( pInitArgs ) ) = "
                                      "CKR_CRYPTOKI_ALREADY_INITIALIZED (0x00000191)"),
              std::string::npos);
    EXPECT_EQ(module.GetSlotList(CK_FALSE).size(), 1u);
    // Theirs to finalise, not ours.
    module.Dispose();
    EXPECT_TRUE(RecordsWith(capture, "C_Finalize( 0 )").empty());
    // Asks the library itself, in case a finalisation went unlogged.
    EXPECT_TRUE(other.StillInitialised());
}

// Three objects share one initialisation, also when one of them names the module differently; only
// the last to let go finalises it.
TEST(Load, TheModuleIsInitialisedOnceForAllItsObjects) {
    Terminal terminal;
    // Successful calls are looked for in the log as well, so debug records are turned on before
    // anything loads.
    qztest::ShowDebugRecords debug;
    qztest::LogCapture capture;
    // On the heap, so that it can be destroyed in the middle of the test: this one leaves through
    // its destructor, the other two through Dispose.
    auto first = std::make_unique<Pkcs11>(Wide(p11test::TerminalModule()));
    Pkcs11 second(Wide(p11test::TerminalModule()));
    Pkcs11 third(L"jcPKCS11.dll");  // the same module by its bare name
    EXPECT_EQ(RecordsWith(capture, "C_Initialize").size(), 1u);
    // The first to go leaves it to the others.
    first.reset();
    EXPECT_EQ(second.GetSlotList(CK_TRUE), std::vector<CK_SLOT_ID>{0});
    second.Dispose();
    EXPECT_EQ(third.GetSlotList(CK_TRUE), std::vector<CK_SLOT_ID>{0});
    EXPECT_TRUE(RecordsWith(capture, "C_Finalize").empty());
    // The last one finalises.
    third.Dispose();
    const auto finalised = RecordsWith(capture, "C_Finalize");
    ASSERT_EQ(finalised.size(), 1u);
    EXPECT_NE(finalised[0].message.find("CK_CHECK( _FUNCTION_LIST_PTR->C_Finalize( 0 ) ) = CKR_OK"),
              std::string::npos);
    // The simulator's own journal confirms the log: one start and one end for three objects.
    EXPECT_EQ(terminal.Journal(),
              (std::vector<std::string>{"C_Initialize rv=0x00000000", "C_Finalize rv=0x00000000"}));
    // Loaded again, it is initialised afresh.
    Pkcs11 again(Wide(p11test::TerminalModule()));
    EXPECT_EQ(terminal.Journal().back(), "C_Initialize rv=0x00000000");
}

// A failed start must not be remembered as done, nor counted as a share in the later, successful
// one.
TEST(Load, AFailedInitialisationIsTriedAgainByTheNextObject) {
    Terminal terminal("slots = 1");
    // A state the terminal cannot read: its module does not start.
    p11test::WriteFile(terminal.dir().file("state"), "slots = x\n");
    // The constructor does not throw here. The object stays alive while the next one loads, so
    // both exist when the second attempt is made.
    Pkcs11 failed(Wide(p11test::TerminalModule()));
    // Puts back a state the terminal can read before the second object tries.
    terminal.Script("slots = 1");
    Pkcs11 module(Wide(p11test::TerminalModule()));
    EXPECT_EQ(module.GetSlotList(CK_TRUE), std::vector<CK_SLOT_ID>{1});
    // The one that did not initialise it does not finalise it either.
    failed.Dispose();
    // A C_Finalize by the failed object would have made this call fail.
    EXPECT_EQ(module.GetSlotList(CK_TRUE), std::vector<CK_SLOT_ID>{1});
}

// What the module was given, as OpenSC's spy writes it.
TEST(Load, TheModuleMayBeCalledFromSeveralThreads) {
    SoftHsm hsm;
    p11test::TempDir dir;
    // The spy passes calls on to the module named in PKCS11SPY and writes them to the file in
    // PKCS11SPY_OUTPUT; both are set before it is loaded.
    p11test::ScopedEnv spied("PKCS11SPY", kSoftHsmModule);
    p11test::ScopedEnv output("PKCS11SPY_OUTPUT", dir.file("spy"));
    {
#ifdef __SANITIZE_ADDRESS__
        // The spy never frees what it allocates for itself.
        __lsan::ScopedDisabler spysOwn;
#endif
        // Loaded and released within this block, so C_Finalize is already in the log when it is
        // read below.
        Pkcs11 module(Wide(PKCS11_SPY_MODULE));
    }
    const std::string log = p11test::ReadFile(dir.file("spy"));
    const auto initialize = log.find(": C_Initialize\n");
    const auto finalize = log.find(": C_Finalize\n");
    // Both positions must be valid before the cut: substr throws when it starts at npos.
    ASSERT_NE(initialize, std::string::npos) << log;
    ASSERT_NE(finalize, std::string::npos) << log;
    // Only the text between the two calls, so that the flags and the result found belong to
    // C_Initialize. Flag 2 is CKF_OS_LOCKING_OK, which lets the module lock with the system's own
    // primitives.
    const std::string given = log.substr(initialize, finalize - initialize);
    EXPECT_NE(given.find("flags: 2\n"), std::string::npos) << given;
    EXPECT_NE(given.find("CKF_OS_LOCKING_OK"), std::string::npos) << given;
    EXPECT_NE(given.find("Returned:  0 CKR_OK"), std::string::npos) << given;
}

TEST(SlotList, HoldsEveryTokenSoftHsmMade) {
    SoftHsm hsm;
    hsm.InitToken("one", "so-pin", "user-pin");
    hsm.InitToken("two", "so-pin", "user-pin");
    Pkcs11 module(Wide(kSoftHsmModule));
    const auto slots = module.GetSlotList(CK_TRUE);
    // Two tokens made here and the one uninitialised slot that SoftHSM2 keeps ready make three.
    ASSERT_EQ(slots.size(), 3u);  // and the free slot
    // The same slots as pkcs11-tool finds.
    const auto listed = hsm.Tool("--list-slots");
    for (const CK_SLOT_ID slot : slots) {
        char id[32];
        // The parentheses keep a short id from matching inside a longer one: "(0x1)" is not found
        // in "(0x12)".
        std::snprintf(id, sizeof id, "(0x%lx)", slot);
        EXPECT_NE(listed.text.find(id), std::string::npos) << id << "\n" << listed.text;
    }
}

// No token and more than one token are different failures: 0xE0 and 0xE1. With slots 4 and 7 but a
// terminal only in 7, the answer is 7.
TEST(SoleSlot, IsTheOneSlotWithAToken) {
    // The simulator's terminals are the slots with a token.
    struct Case {
        std::string state;
        CK_SLOT_ID slot;
        int code;  // of the failure, 0 for none
        std::string whatHead;
    } cases[] = {
        {"slots = 4 7\nterminals = 7", 7, 0, ""},
        {"slots = 4 7\nterminals =", 0, 0xE0, "CKR_TOKEN_NOT_PRESENT (0x000000E0)"},
        {"slots =", 0, 0xE0, "CKR_TOKEN_NOT_PRESENT (0x000000E0)"},
        {"slots = 4 7", 0, 0xE1, "More than one token found.: CKR_TOKEN_NOT_RECOGNIZED"},
    };
    for (const auto& c : cases) {
        // A new terminal for each state, declared before the module so that it outlives it.
        Terminal terminal(c.state);
        Pkcs11 module(Wide(p11test::TerminalModule()));
        if (!c.code) {
            EXPECT_EQ(module.GetSoleSlot(), c.slot) << c.state;
            continue;
        }
        const Failure failure = FailureOf([&] { module.GetSoleSlot(); });
        EXPECT_EQ(failure.kind, "std::system_error") << c.state;
        EXPECT_EQ(failure.code, c.code) << c.state;
        EXPECT_TRUE(StartsWith(failure.what, c.whatHead)) << c.state << ": " << failure.what;
    }
}

// SoftHSM2 reports its uninitialised slot as holding a token. With nothing made that slot is the
// sole one; after one InitToken there are two, and the choice fails with 0xE1.
TEST(SoleSlot, SoftHsmsFreeSlotHoldsAToken) {
    SoftHsm hsm;
    {
        // Released at the end of the block, before the token is made, so the second object loads
        // the module afresh.
        Pkcs11 empty(Wide(kSoftHsmModule));
        EXPECT_EQ(FailureOf([&] { empty.GetSoleSlot(); }).kind, "none");
    }
    hsm.InitToken("one", "so-pin", "user-pin");
    Pkcs11 module(Wide(kSoftHsmModule));
    EXPECT_EQ(FailureOf([&] { module.GetSoleSlot(); }).code, 0xE1);
}

// The free slot of a SoftHSM2 of its own.
CK_SLOT_ID FreeSlot(Pkcs11& module) {
    // CK_TRUE still lists the free slot, since SoftHSM2 counts it as having a token.
    const auto slots = module.GetSlotList(CK_TRUE);
    // EXPECT, because gtest's ASSERT macros work only in functions that return void.
    EXPECT_EQ(slots.size(), 1u);
    return slots.front();
}

// The label field of a token holds 32 bytes, not characters: "Токен" takes ten of them in UTF-8,
// 32 letters fill it exactly and 33 are refused.
TEST(Initialize, LabelsUpToTheirFieldAndTheUserPin) {
    struct Case {
        std::string label;
        std::string listed;  // what pkcs11-tool shows, "" when refused
    } cases[] = {
        {"Token", "Token"},
        {"Токен", "Токен"},
        {std::string(32, 'L'), std::string(32, 'L')},
        {std::string(33, 'L'), ""},
    };
    for (const auto& c : cases) {
        SoftHsm hsm;
        Pkcs11 module(Wide(kSoftHsmModule));
        const CK_SLOT_ID slot = FreeSlot(module);
        const Failure failure = FailureOf(
            [&] { module.Initialize(slot, L"so-secret", L"user-secret", Wide(c.label)); });
        // The wrapper lets go of the module before pkcs11-tool looks at the result.
        module.Dispose();
        const auto listed = hsm.Tool("--list-token-slots");
        if (c.listed.empty()) {
            // The length is refused before the token is touched, so the slot is still listed as
            // uninitialized.
            EXPECT_EQ(failure.what, "size of src is too much");
            EXPECT_NE(listed.text.find("uninitialized"), std::string::npos) << listed.text;
            continue;
        }
        EXPECT_EQ(failure.kind, "none") << failure.what;
        // The line break right after the label shows that nothing else follows it in the listing.
        EXPECT_NE(listed.text.find("token label        : " + c.listed + "\n"), std::string::npos)
            << listed.text;
        // The token knows both PINs.
        EXPECT_EQ(hsm.Tool("--login --pin user-secret --list-objects").status, 0);
        // Proves the admin PIN by using it: the security officer logs in and sets the user PIN to
        // the value it already has.
        EXPECT_EQ(hsm.Tool("--login --login-type so --so-pin so-secret --init-pin --new-pin "
                           "user-secret")
                      .status,
                  0);
        // The counter-check: a wrong PIN is turned away, so the successful login above does mean
        // something.
        EXPECT_NE(hsm.Tool("--login --pin wrong-one --list-objects").status, 0);
    }
}

// With no PIN given Initialize turns to ObtainAdminPin, which the base class does not support. The
// code 0x54 is CKR_FUNCTION_NOT_SUPPORTED.
TEST(Initialize, WithoutAnAdminPinIsNotSupported) {
    SoftHsm hsm;
    Pkcs11 module(Wide(kSoftHsmModule));
    const CK_SLOT_ID slot = FreeSlot(module);
    const Failure failure = FailureOf([&] { module.Initialize(slot, L"", L"user", L"Token"); });
    EXPECT_EQ(failure.kind, "std::system_error");
    EXPECT_EQ(failure.code, 0x54);
    module.Dispose();
    // The refusal comes before C_InitToken could change anything: the slot is still uninitialized.
    EXPECT_NE(hsm.Tool("--list-token-slots").text.find("uninitialized"), std::string::npos);
}

// A module that knows the PINs nobody typed.
class KnowsPins : public Pkcs11 {
public:
    KnowsPins() : Pkcs11(Wide(kSoftHsmModule)) {}
    // The assignment fills the caller's variable and its value is returned as well, so both ways
    // of taking the PIN agree.
    std::wstring ObtainAdminPin(std::wstring& pin) override { return pin = L"obtained-so"; }
    std::wstring ObtainUserPin(std::wstring& pin) override { return pin = L"obtained-user"; }
};

TEST(Initialize, AnObtainedPinServesTheTokenAndTheSession) {
    SoftHsm hsm;
    KnowsPins module;
    // Neither PIN is passed, so both must come from the overrides above.
    module.Initialize(FreeSlot(module), L"", L"", L"Obtained");
    module.Dispose();
    EXPECT_EQ(hsm.Tool("--login --pin obtained-user --list-objects").status, 0);
    // As in the label test, the admin PIN is proved by setting the user PIN again with it.
    EXPECT_EQ(hsm.Tool("--login --login-type so --so-pin obtained-so --init-pin --new-pin "
                       "obtained-user")
                  .status,
              0);
}

// What no class of the system offers, for a token's own class to supply.
TEST(Unsupported, OperationsFailWithFunctionNotSupported) {
    // No module is loaded, yet the error is the unsupported function and not "Library is not
    // loaded.": these operations refuse before they need the library.
    Pkcs11 module(L"");
    std::wstring pin;
    const struct {
        const char* name;
        std::function<void()> call;
    } operations[] = {
        {"ChangeUserPin", [&] { module.ChangeUserPin(0, L"old", L"new"); }},
        {"ChangeAdminPin", [&] { module.ChangeAdminPin(0, L"old", L"new"); }},
        {"UnblockUserPin", [&] { module.UnblockUserPin(0, L"admin", L"new"); }},
        {"ClearToken", [&] { module.ClearToken(0, L"admin"); }},
        {"ObtainAdminPin", [&] { module.ObtainAdminPin(pin); }},
        {"ObtainUserPin", [&] { module.ObtainUserPin(pin); }},
    };
    for (const auto& operation : operations) {
        // Caught by its own type instead of through FailureOf, so that the class of the exception
        // is checked too; a different type would leave the loop and fail the test.
        try {
            operation.call();
            // Records the failure without leaving the loop, so the remaining operations are still
            // tried.
            ADD_FAILURE() << operation.name << " returned";
        } catch (const qz::Pkcs11::Exception& e) {
            EXPECT_EQ(e.code().value(), 0x54) << operation.name;
            EXPECT_STREQ(e.what(), qz::Pkcs11::GetCategory().message(0x54).c_str())
                << operation.name;
        }
    }
}

}  // namespace
