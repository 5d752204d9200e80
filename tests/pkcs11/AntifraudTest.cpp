// The terminal's module class over the simulator, and the simulator's answers to records a
// real module would refuse.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "Support.h"
#include "TestData.h"
#include "common/Convert.h"
#include "common/pkcs11/jacarta/JaCartaAntifraud.h"

#ifndef TOOL_PRELOAD
// Goes unchanged in front of the word pkcs11-tool on a command line, so a definition given by the
// build has to bring its own trailing space.
#define TOOL_PRELOAD ""
#endif

namespace {

using p11test::RecordsWith;
using p11test::Terminal;
using p11test::Windows1251;
using qz::Pkcs11::JaCartaAntifraud;
using namespace qz::Pkcs11;  // the commands

using qztest::Wide;
std::wstring TerminalModule() { return Wide(p11test::TerminalModule()); }

using p11test::Failure;
using p11test::FailureOf;

// Gives the text expected of an exception made from a message: the message, a colon and a space,
// then the category's text for 0xE1. The message is converted before the two are joined because
// the category's text is already in Windows-1251, and a mixture could not be compared with what().
std::string TokenNotRecognized(const std::string& utf8) {
    return Windows1251(utf8) + ": " + GetCategory().message(0xE1);
}

TEST(TerminalSlot, IsTheOneSlotThatAnswersAsATerminal) {
    struct Case {
        // Settings of the simulator, one to a line. A fault is written slot:answer, so 3:0x54
        // makes slot 3 answer CKR_FUNCTION_NOT_SUPPORTED. Without a terminals line the listed
        // slots count as terminals: "slots = 1 2" is refused for having several, while "terminals
        // =" leaves none.
        std::string state;
        CK_SLOT_ID slot;
        // Zero marks a row whose search succeeds. Then slot is compared; otherwise code and what
        // are, and slot is not read.
        int code;
        std::string what;
    } cases[] = {
        {"slots = 3 5 9\nterminals = 5", 5, 0, ""},
        {"slots = 3 5 9\nterminals =", 0, 0xE1,
         TokenNotRecognized("Не удается найти Антифрод-терминал.")},
        {"slots =", 0, 0xE0, GetCategory().message(0xE0)},
        {"slots = 1 2", 0, 0xE1,
         TokenNotRecognized("Работа с несколькими подключенными одновременно "
                            "Антифрод-терминалами не поддерживается.")},
        // Answers that say a slot holds no terminal: a reader without the terminal's
        // commands, an empty slot, something else in it, a reader gone since the list.
        {"slots = 3 5 9 11 13\nterminals = 9\nfaults = 3:0x54 5:0xE0 11:0xE1 13:0x03", 9, 0, ""},
        {"slots = 3 5 9\nterminals = 3\nfaults = 5:0x32 9:0xE0", 3, 0, ""},
        {"slots = 3 5\nterminals =\nfaults = 3:0xE0 5:0x32", 0, 0xE1,
         TokenNotRecognized("Не удается найти Антифрод-терминал.")},
        // Any other answer fails the search with its own code, wherever the terminal is.
        {"slots = 3 5\nterminals = 5\nfaults = 3:0x30", 0, 0x30, GetCategory().message(0x30)},
        {"slots = 3 5\nterminals = 3\nfaults = 5:0x190", 0, 0x190, GetCategory().message(0x190)},
        {"slots = 5\nfaults = 5:0x90", 0, 0x90, GetCategory().message(0x90)},
        {"slots = 5\nterminals =\nfaults = 5:0x05", 0, 0x05, GetCategory().message(0x05)},
        {"slots = 5\nfaults = 5:0x150", 0, 0x150, GetCategory().message(0x150)},
    };
    for (const auto& c : cases) {
        // The simulator gets its state before the module is loaded. Locals are destroyed in
        // reverse order, so the module is gone before the terminal that it runs on.
        Terminal terminal(c.state);
        JaCartaAntifraud module(TerminalModule());
        // Begins after the load, so that records written by loading the module are not counted
        // against the search.
        qztest::LogCapture capture;
        if (!c.code) {
            EXPECT_EQ(module.GetSoleSlot(), c.slot) << c.state;
            // The slots passed over leave no error record.
            EXPECT_TRUE(RecordsWith(capture, "CK_CHECK_THROW( rv )").empty()) << c.state;
            continue;
        }
        const Failure failure = FailureOf([&] { module.GetSoleSlot(); });
        EXPECT_EQ(failure.kind, "std::system_error") << c.state;
        EXPECT_EQ(failure.code, c.code) << c.state;
        EXPECT_EQ(failure.what, c.what) << c.state;
        // In this table 0xE0 and 0xE1 are conclusions of the search about how many slots or
        // terminals it found, since slots that answer with these values are passed over. The other
        // codes are answers handed on from a module call, and those must leave a record.
        if (c.code != 0xE0 && c.code != 0xE1) {
            const auto records = RecordsWith(
                capture, "qz::Pkcs11::JaCartaAntifraud::GetSoleSlot: CK_CHECK_THROW( rv ) = ");
            // An assertion, because the next lines read records[0]. When it fails it leaves the
            // whole test, so the rows after it do not run.
            ASSERT_EQ(records.size(), 1u) << c.state;
            EXPECT_EQ(records[0].severity, "error");
            EXPECT_NE(records[0].message.find(" = " + c.what), std::string::npos)
                << records[0].message;
        }
    }
}

// The search goes through the slots in order and gives up at the second terminal. Slots 1 and 2
// are asked for their properties and slot 3 is not, hence two commands in the journal, the later
// one for slot 2.
TEST(TerminalSlot, ASecondTerminalFailsAsSoonAsItAnswers) {
    Terminal terminal("slots = 1 2 3\nterminals = 1 2 3");
    JaCartaAntifraud module(TerminalModule());
    EXPECT_EQ(FailureOf([&] { module.GetSoleSlot(); }).code, 0xE1);
    const auto asked = terminal.Commands("AFT_GET_PROPERTIES");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[1].find(" slot=2 "), std::string::npos);
}

// SoftHSM is a working PKCS #11 module that lacks the terminal's extra function. Load gets as far
// as initialising it and then fails, and has to undo what it did so that neither the library nor
// the function pointer stays behind.
TEST(TerminalModule, WithoutTheExtensionIsNotLeftLoaded) {
    p11test::SoftHsm hsm;
    qztest::LogCapture capture;
    // The empty name makes an object without a module. Load can then fail on an object that still
    // exists, and its state can be examined afterwards; a constructor that threw would leave
    // nothing to ask.
    JaCartaAntifraud module(L"");
    const Failure failure = FailureOf([&] { module.Load(Wide(p11test::kSoftHsmModule), nullptr); });
    EXPECT_EQ(failure.kind, "boost::system::system_error");
    EXPECT_EQ(failure.code, 127);  // ERROR_PROC_NOT_FOUND
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_EQ(module.GetJC_Antifraud(), nullptr);
    const auto records = RecordsWith(capture, "LE_CHECK_THROW( _JC_Antifraud = ");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find(" ) = [0x0000007F] "), std::string::npos);
    // SoftHSM2 was finalised on the way out: it initialises afresh.
    capture.Clear();
    // A module that was still initialised would answer CKR_CRYPTOKI_ALREADY_INITIALIZED to this
    // second user, and the failed call would be named in the log.
    qz::Pkcs11::Pkcs11 again(Wide(p11test::kSoftHsmModule));
    EXPECT_TRUE(RecordsWith(capture, "C_Initialize").empty());
}

TEST(TerminalModule, DisposedWithoutALoadStaysEmpty) {
    JaCartaAntifraud module(L"");
    module.Dispose();
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_EQ(module.GetJC_Antifraud(), nullptr);
}

TEST(DisplayRequest, CarriesTheTextUpToItsFirstZeroByte) {
    struct Case {
        std::string text;
        uint32_t language;
        uint8_t timeout, displayIndex;
        // Four little-endian 32-bit numbers and then the text without its terminator: timeout,
        // language, length in bytes, display index. For the first row, 30, 1, 3 and 2 give
        // 1E000000 01000000 03000000 02000000, followed by 616263. The length counts bytes and not
        // letters: the four Cyrillic letters of the last row make 8.
        std::string request;  // hexadecimal
    } cases[] = {
        {"abc", 1, 30, 2, "1E000000010000000300000002000000616263"},
        {"", 0x419, 0, 0, "00000000190400000000000000000000"},
        {std::string("ab\0cd", 5), 7, 255, 9,
         "FF000000070000000200000009000000"
         "6162"},
        {"Счёт", 1, 5, 1,
         "05000000010000000800000001000000"
         "D0A1D187D191D182"},
    };
    Terminal terminal;
    JaCartaAntifraud module(TerminalModule());
    const CK_SLOT_ID slot = module.GetSoleSlot();
    for (const auto& c : cases) {
        BYTE reference[8] = {};
        // A display is refused outside a session, so each row opens one. The stop at the end of
        // the loop closes it again, otherwise the next row's start would get CKR_OPERATION_ACTIVE.
        ASSERT_EQ(module.GetJC_Antifraud()(slot, AFT_SWYX_START, reference, 8, nullptr, nullptr),
                  CKR_OK);
        // A copy, because the method takes a pointer to bytes that are not const. It keeps the
        // zero inside "ab\0cd", and data() ends in a zero, which is where the method finds the end
        // of the other texts.
        std::string text = c.text;
        EXPECT_EQ(module.AftSwyxDisplay(slot, c.language, c.timeout, c.displayIndex,
                                        reinterpret_cast<CK_BYTE_PTR>(text.data())),
                  CKR_OK);
        // The terminal is shared by the rows and its journal grows, so the last display command is
        // the one this row sent.
        const auto shown = terminal.Commands("AFT_SWYX_DISPLAY");
        EXPECT_EQ(Terminal::Input(shown.back()), c.request);
        BYTE data[SwyxDataSize];
        CK_ULONG length = sizeof data;
        ASSERT_EQ(module.GetJC_Antifraud()(slot, AFT_SWYX_STOP, nullptr, 0, data, &length), CKR_OK);
    }
}

// Its answer is for its caller to check, even without a module.
TEST(DisplayRequest, MakesNoCheckOfItsOwn) {
    Terminal terminal;
    JaCartaAntifraud unloaded(L"");
    JaCartaAntifraud loaded(TerminalModule());
    const struct {
        const char* what;
        // A reference, since the rows use the two modules above and must not copy them.
        JaCartaAntifraud& module;
        CK_RV rv;
    } cases[] = {
        {"no module", unloaded, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"outside a session", loaded, CKR_OPERATION_NOT_INITIALIZED},
    };
    // Debug records are shown as well, so that a check which succeeded or failed quietly would
    // still be seen. The empty list below therefore covers both severities.
    qztest::ShowDebugRecords debug;
    for (const auto& c : cases) {
        qztest::LogCapture capture;
        BYTE text[] = "abc";
        EXPECT_EQ(c.module.AftSwyxDisplay(0, 1, 30, 2, text), c.rv) << c.what;
        EXPECT_TRUE(p11test::Records(capture).empty()) << c.what;
    }
}

// The second call, when the first succeeded.
CK_RV Then(CK_RV first, const std::function<CK_RV()>& next) {
    // When the set-up call fails, its own code is returned and the second call is not made. The
    // row then reports an unexpected value instead of blaming the call it is about.
    return first != CKR_OK ? first : next();
}

// Records a real module would refuse, one call after a few that set it up.
TEST(TerminalSimulator, RefusesBadRecords) {
    struct Case {
        const char* what;
        std::string state;
        std::function<CK_RV(JC_Antifraud, CK_SLOT_ID)> call;
        CK_RV expected;
    };
    // The cases capture these by reference and share them. The calls take the address of length
    // and may change it, so a case that passes it sets it first.
    BYTE buffer[SwyxDataSize] = {};
    CK_ULONG length = 0;
    BYTE args[8] = {};
    const auto start = [&](JC_Antifraud f, CK_SLOT_ID slot) {
        return f(slot, AFT_SWYX_START, args, 8, nullptr, nullptr);
    };
    const auto display = [&](JC_Antifraud f, CK_SLOT_ID slot, std::vector<BYTE> request) {
        return f(slot, AFT_SWYX_DISPLAY, request.data(), static_cast<CK_ULONG>(request.size()),
                 nullptr, nullptr);
    };
    // The fixed part of a display request: timeout 5, language 1, text length 2, display index 0.
    // withText replaces the length.
    const std::vector<BYTE> head = {5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    const auto withText = [&](std::vector<BYTE> text) {
        std::vector<BYTE> request = head;
        // Writes the lowest byte of the length and leaves the other three at zero, which is right
        // for texts shorter than 256 bytes.
        request[8] = static_cast<BYTE>(text.size());
        request.insert(request.end(), text.begin(), text.end());
        return request;
    };
    const Case cases[] = {
        {"input to a command without one", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             // Room enough for the properties, as the row with 27 bytes shows by being one too
             // small. The unwanted input is then the sole reason for a refusal.
             length = 28;
             return f(s, AFT_GET_PROPERTIES, args, 8, buffer, &length);
         },
         CKR_ARGUMENTS_BAD},
        {"no output length", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             return f(s, AFT_GET_PROPERTIES, nullptr, 0, buffer, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"a short properties buffer", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             length = 27;
             return f(s, AFT_GET_PROPERTIES, nullptr, 0, buffer, &length);
         },
         CKR_BUFFER_TOO_SMALL},
        {"PIN arguments of 7 bytes", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             length = 32;
             return f(s, AFT_PIN_VERIFY, args, 7, buffer, &length);
         },
         CKR_ARGUMENTS_BAD},
        {"PIN arguments with padding set", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             // The size is right at 8 bytes, so the refusal has to come from the 1 at offset 6,
             // which lies in the padding.
             BYTE bad[8] = {1, 0, 0, 0, 30, 0, 1, 0};
             length = 32;
             return f(s, AFT_PIN_VERIFY, bad, 8, buffer, &length);
         },
         CKR_ARGUMENTS_BAD},
        {"a display outside a session", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) { return display(f, s, withText({'a'})); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"a second start", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             return Then(start(f, s), [&] { return start(f, s); });
         },
         CKR_OPERATION_ACTIVE},
        {"a display whose length is not its text's", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             auto request = withText({'a', 'b'});
             // Claims three bytes where two follow: the request is 18 bytes long and its header
             // describes 19.
             request[8] = 3;
             return Then(start(f, s), [&] { return display(f, s, request); });
         },
         CKR_ARGUMENTS_BAD},
        {"a display of bytes that are not UTF-8", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             // 0xC3 opens a two-byte UTF-8 sequence, and the second byte is absent.
             return Then(start(f, s), [&] { return display(f, s, withText({0xC3})); });
         },
         CKR_DATA_INVALID},
        {"a display past the terminal's size", "max_virtual_size = 2",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             return Then(start(f, s), [&] { return display(f, s, withText({'a', 'b', 'c'})); });
         },
         CKR_DATA_LEN_RANGE},
        {"a command the terminal does not know", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) { return f(s, 2, nullptr, 0, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"a slot the module does not have", "",
         [&](JC_Antifraud f, CK_SLOT_ID) {
             length = 28;
             return f(77, AFT_GET_PROPERTIES, nullptr, 0, buffer, &length);
         },
         CKR_SLOT_ID_INVALID},
        {"a plain reader", "slots = 0 1\nterminals = 0",
         [&](JC_Antifraud f, CK_SLOT_ID) {
             length = 8;
             // Slot 1 exists but is not among the terminals, so the answer differs from that for
             // slot 77, which is not in the list at all.
             return f(1, AFT_GET_READER_VERSION, nullptr, 0, buffer, &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"output to personalisation", "",
         [&](JC_Antifraud f, CK_SLOT_ID s) {
             length = 8;
             return f(s, AFT_PERFORM_PERSONALIZATION, nullptr, 0, buffer, &length);
         },
         CKR_ARGUMENTS_BAD},
    };
    // A new terminal and a new module for each row. Several rows leave a session open, and it must
    // not reach the next one.
    for (const auto& c : cases) {
        Terminal terminal(c.state);
        JaCartaAntifraud module(TerminalModule());
        EXPECT_EQ(c.call(module.GetJC_Antifraud(), 0), c.expected) << c.what;
    }
}

TEST(TerminalSimulator, AShortBufferKeepsTheSession) {
    Terminal terminal("document = 41424344");
    JaCartaAntifraud module(TerminalModule());
    const JC_Antifraud f = module.GetJC_Antifraud();
    BYTE reference[8] = {}, data[SwyxDataSize];
    ASSERT_EQ(f(0, AFT_SWYX_START, reference, 8, nullptr, nullptr), CKR_OK);
    // Has to be less than the document's 4 bytes and the signature together. The refused call puts
    // the needed size in length, and the next call passes it back as it stands.
    CK_ULONG length = 67;
    EXPECT_EQ(f(0, AFT_SWYX_STOP, nullptr, 0, data, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u + SwyxSignatureSize);
    EXPECT_EQ(f(0, AFT_SWYX_STOP, nullptr, 0, data, &length), CKR_OK);
    EXPECT_EQ(std::string(data, data + 4), "ABCD");
    // The successful stop ended the session, where the refused one had left it open for another
    // try.
    EXPECT_EQ(f(0, AFT_SWYX_STOP, nullptr, 0, data, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST(TerminalSimulator, IsFinishedForEveryUserOnceFinalised) {
    Terminal terminal;
    JaCartaAntifraud user(TerminalModule());
    // Another component of the process finalises the module under it.
    void* library = dlopen(p11test::TerminalModule().c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr);
    // dlopen on a library that is already loaded gives the same instance and raises its count.
    // C_Finalize called through this function list therefore reaches the state that user depends
    // on.
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR functions = nullptr;
    ASSERT_EQ(getFunctionList(&functions), CKR_OK);
    EXPECT_EQ(functions->C_Finalize(nullptr), CKR_OK);
    // Drops just the reference taken above. The module stays mapped for user, whose function
    // pointer can still be called.
    dlclose(library);
    BYTE version[8];
    CK_ULONG length = sizeof version;
    EXPECT_EQ(user.GetJC_Antifraud()(0, AFT_GET_READER_VERSION, nullptr, 0, version, &length),
              CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST(TerminalModule, StaysInitialisedForItsOtherUsers) {
    Terminal terminal;
    JaCartaAntifraud first(TerminalModule());
    JaCartaAntifraud second(TerminalModule());
    first.Dispose();
    BYTE version[8];
    CK_ULONG length = sizeof version;
    EXPECT_EQ(second.GetJC_Antifraud()(0, AFT_GET_READER_VERSION, nullptr, 0, version, &length),
              CKR_OK);
    const auto journal = terminal.Journal();
    // Counts whole journal lines equal to this text. The first user's Dispose must not finalise
    // the module while the second holds it; the last one to leave does, as the check below shows.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "C_Finalize rv=0x00000000"), 0);
    second.Dispose();
    EXPECT_EQ(terminal.Journal().back(), "C_Finalize rv=0x00000000");
}

TEST(TerminalSimulator, IsAModulePkcs11ToolReads) {
    Terminal terminal("slots = 2 6\nterminals = 6");
    // The tool is a program of its own, so this tests the module's standard PKCS #11 functions
    // with a caller that knows nothing of the terminal's extra one.
    const auto listed = p11test::Run(std::string(TOOL_PRELOAD) + "pkcs11-tool --module " +
                                     p11test::TerminalModule() + " --list-slots");
    ASSERT_EQ(listed.status, 0) << listed.text;
    EXPECT_NE(listed.text.find("(0x2): Card reader 2"), std::string::npos) << listed.text;
    EXPECT_NE(listed.text.find("(0x6): Antifraud terminal 6"), std::string::npos);
    // What the tool prints for a token with the CKF_PROTECTED_AUTHENTICATION_PATH flag, that is,
    // one whose PIN is entered on the device.
    EXPECT_NE(listed.text.find("PIN pad present"), std::string::npos);
}

}  // namespace
