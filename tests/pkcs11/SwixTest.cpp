// The four terminal members as a page calls them, with the simulator scripted as the user.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "FactoryBase.h"
#include "Support.h"
#include "TesmarBrowserPlugin.h"
#include "TesmarBrowserPluginAPI.h"
#include "TestBrowser.h"
#include "common/Convert.h"
#include "common/pkcs11/Exception.h"

namespace {

using p11test::Terminal;
using p11test::Windows1251;
using testbrowser::PageObject;
using testbrowser::TestHost;

// The page's text for a member's failure: the table's Windows-1251 text made UTF-8 again.
std::string Pkcs11Text(uint32_t rv) {
    // Expected texts come from the error category itself, so these tests check which code's text
    // is shown and not its wording.
    return qz::ToUtf8(qz::ToUtf16(qz::Pkcs11::GetCategory().message(static_cast<int>(rv))));
}

// Characters U+0000 to U+00FF back to the bytes they stand for.
std::string Bytes(const std::string& utf8) {
    std::string bytes;
    // The cast keeps the low eight bits, which is lossless only up to U+00FF: the UTF-8 pair C3 83
    // is U+00C3 and becomes the single byte C3.
    for (const wchar_t c : qz::ToUtf16(utf8)) bytes += static_cast<char>(c);
    return bytes;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each trailing
// "=". For 88 characters ending in "==" it returns 66, and 64 remain.
std::string FromBase64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return "<not base64>";
    bytes.resize(static_cast<size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
    return bytes;
}

// Each test gets a fresh fixture, and with it a host, plug-in and API object of its own. Success
// and Error build on Call, which turns the asynchronous report into a return value.
class Swix : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = std::dynamic_pointer_cast<TesmarBrowserPlugin>(
            getFactoryInstance()->createPlugin("application/x-TesmarBrowserPlugin"));
        // The host is handed over before the root API is requested, so it is in place when that
        // object is made.
        plugin->SetHost(host);
        api = plugin->getRootJSAPI();
    }

    // The one report the page gets.
    testbrowser::Call Call(const std::string& member, const FB::VariantMap& params = {}) {
        auto callback =
            std::make_shared<PageObject>(host, std::vector<std::string>{"success", "error"});
        api->Invoke(member, FB::VariantList{params, FB::JSObjectPtr(callback)});
        EXPECT_TRUE(host->runUntil([&] { return !callback->calls().empty(); }));
        // Waiting stops at the first report. Running what is still pending gives a second one the
        // chance to show up, and the count below would then fail.
        host->runPending();
        const auto calls = callback->calls();
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? testbrowser::Call{"<none>", {}, {}} : calls[0];
    }
    // On failure the error text is added to the test's output and an empty map returned. Callers
    // that then use at() get an exception.
    FB::VariantMap Success(const std::string& member, const FB::VariantMap& params = {}) {
        const auto call = Call(member, params);
        EXPECT_EQ(call.name, "success");
        if (call.name != "success" || call.args.empty()) {
            if (!call.args.empty()) ADD_FAILURE() << call.args[0].convert_cast<std::string>();
            return {};
        }
        return call.args[0].cast<FB::VariantMap>();
    }
    std::string Error(const std::string& member, const FB::VariantMap& params = {}) {
        const auto call = Call(member, params);
        EXPECT_EQ(call.name, "error");
        return call.args.empty() ? "" : call.args[0].cast<std::string>();
    }

    // Verified with openssl against the terminal's own certificate.
    bool Verifies(const Terminal& terminal, const std::string& document,
                  const std::string& signature) {
        // The files go into the terminal's temporary directory and vanish with it; a second call
        // in the same test overwrites them.
        const auto& dir = terminal.dir();
        p11test::WriteFile(dir.file("terminal.pem"), terminal.Certificate());
        p11test::WriteFile(dir.file("document"), document);
        p11test::WriteFile(dir.file("signature"), signature);
        // dgst -verify takes a public key, not a certificate, so the key is extracted first. Both
        // commands need OpenSSL's gost engine.
        const auto key = p11test::Run("openssl x509 -engine gost -in " + dir.file("terminal.pem") +
                                      " -pubkey -noout -out " + dir.file("public.pem"));
        EXPECT_EQ(key.status, 0) << key.text;
        const auto verified = p11test::Run("openssl dgst -engine gost -md_gost12_256 -verify " +
                                           dir.file("public.pem") + " -signature " +
                                           dir.file("signature") + " " + dir.file("document"));
        return verified.status == 0 && verified.text.find("Verified OK") != std::string::npos;
    }

    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<TesmarBrowserPlugin> plugin;
    FB::JSAPIPtr api;
};

// The valid parameter set that tests copy and alter. The reference is ten bytes long, two more
// than are sent at the start, and the text holds characters that XML must escape as well as some
// outside ASCII.
const FB::VariantMap kMessage = {{"reference", "0102030405060708090A"},
                                 {"language", 1},
                                 {"timeout", 30},
                                 {"text", "Платёж 100 ₽ «Ромашке» & <Co>"}};

TEST_F(Swix, PropertiesAreTheTerminalsInDecimal) {
    // 4294967295 is the largest 32-bit value; read as a signed number it would come out as -1.
    Terminal terminal(
        "display_type = 1\nlcd_max_characters = 16\nlcd_max_lines = 4\ngraphic_max_width = 128\n"
        "graphic_max_height = 64\ngraphic_color_depth = 16\nmax_virtual_size = 4294967295\n"
        "os_version = 1.0\napplication_version = 2.10");
    const FB::VariantMap properties = Success("Swix_GetProperties");
    // Whole maps are compared, so a property too many fails the test just as a missing or wrong
    // one does. The explicit length keeps the null in OSVersion, which a plain literal would lose.
    const std::map<std::string, std::string> expected = {
        {"DisplayType", "1"},
        {"LcdMaxCharacters", "16"},
        {"LcdMaxLines", "4"},
        {"GraphicMaxWidth", "128"},
        {"GraphicMaxHeight", "64"},
        {"GraphicColorDepth", "16"},
        {"MaxVirtualSize", "4294967295"},
        {"OSVersion", std::string("1.0\0", 4)},  // always four characters
        {"ApplicationVersion", "2.10"},
    };
    std::map<std::string, std::string> got;
    for (const auto& entry : properties) got[entry.first] = entry.second.cast<std::string>();
    EXPECT_EQ(got, expected);
    // The module was loaded for the call and finished with it.
    const auto journal = terminal.Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.front(), "C_Initialize rv=0x00000000");
    EXPECT_EQ(journal.back(), "C_Finalize rv=0x00000000");
}

TEST_F(Swix, PersonalizationReportsNothingButItsEnd) {
    Terminal terminal;
    const auto call = Call("Swix_Personalization");
    EXPECT_EQ(call.name, "success");
    EXPECT_TRUE(call.args.empty());
    EXPECT_EQ(terminal.Commands("AFT_PERFORM_PERSONALIZATION").size(), 1u);
}

TEST_F(Swix, PinVerifyAnswersTheWholeRecord) {
    Terminal terminal("pin_answer = PIN verified");
    const auto call = Call("Swix_PinVerify", {{"language", 0x419}, {"timeout", 30}});
    ASSERT_EQ(call.name, "success");
    // The terminal reports 12 bytes; the page gets all 32.
    EXPECT_EQ(call.args.at(0).cast<std::string>(), "PIN verified" + std::string(20, '\0'));
    const auto verify = terminal.Commands("AFT_PIN_VERIFY");
    ASSERT_EQ(verify.size(), 1u);
    // Two 32-bit numbers, lowest byte first: language 0x419 is 19040000 and timeout 30 is
    // 1E000000.
    EXPECT_EQ(Terminal::Input(verify[0]), "190400001E000000");
}

TEST_F(Swix, MessageReturnsTheSignedDocument) {
    Terminal terminal;
    const FB::VariantMap result = Success("Swix_Message", kMessage);
    ASSERT_EQ(result.size(), 2u);
    const std::string document = Bytes(result.at("xml").cast<std::string>());
    const std::string signature = result.at("signature").cast<std::string>();
    // 64 signature bytes in Base64: 21 full groups of three bytes and one byte left over make 22
    // groups of four characters.
    EXPECT_EQ(signature.size(), 88u);
    // The document shows what the terminal displayed.
    EXPECT_NE(document.find("Платёж 100 ₽ «Ромашке» &amp; &lt;Co&gt;"),
              std::string::npos)
        << document;
    EXPECT_TRUE(Verifies(terminal, document, FromBase64(signature)));
    // One added space must break the signature; this shows that the check above can fail at all.
    EXPECT_FALSE(Verifies(terminal, document + " ", FromBase64(signature)));
}

TEST_F(Swix, MessageSendsTheFirstEightReferenceBytes) {
    struct Case {
        std::string reference, start;
    } cases[] = {
        {"0102030405060708090A", "0102030405060708"},
        {"AB", "AB00000000000000"},
        {"", "0000000000000000"},
    };
    for (const auto& c : cases) {
        Terminal terminal;
        FB::VariantMap params = kMessage;
        params["reference"] = c.reference;
        Success("Swix_Message", params);
        const auto start = terminal.Commands("AFT_SWYX_START");
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(Terminal::Input(start[0]), c.start);
    }
}

TEST_F(Swix, MessageDisplaysAtThePagesIndexOrTheDefault) {
    struct Case {
        FB::variant displayIndex;  // empty: not given
        std::string index;         // the request's byte
    } cases[] = {
        {FB::variant(), "00"},
        {7, "07"},
        {255, "FF"},
    };
    for (const auto& c : cases) {
        Terminal terminal;
        FB::VariantMap params = kMessage;
        // The null inside the text is deliberate: only "ab" before it reaches the terminal, seen
        // as 6162 at the end of the expected bytes.
        params["text"] = std::wstring(L"ab\0cd", 5);
        params["language"] = 0x419;
        // An empty variant is left out of the map altogether, so the first case tests a missing
        // key and not an empty value.
        if (!c.displayIndex.empty()) params["displayIndex"] = c.displayIndex;
        Success("Swix_Message", params);
        const auto display = terminal.Commands("AFT_SWYX_DISPLAY");
        ASSERT_EQ(display.size(), 1u);
        // The request opens with timeout 30 as 1E000000 and language 0x419 as 19040000, lowest
        // byte first. The index is a single byte, so 255 appears as FF.
        EXPECT_EQ(Terminal::Input(display[0]), "1E0000001904000002000000" + c.index +
                                                   "000000"
                                                   "6162");
    }
}

// The last 64 bytes of the answer are the signature and everything before them is the document,
// which may be empty.
TEST_F(Swix, MessageSplitsTheAnswerBeforeItsSignature) {
    struct Case {
        std::string documentHex, xml;
    } cases[] = {
        {"", ""},  // an answer of 64 bytes
        {p11test::Hex("0123456789abcdefghijklmnopqrstuvwxyz"),
         "0123456789abcdefghijklmnopqrstuvwxyz"},
        {"C3", "\xC3\x83"},  // each byte its own character
    };
    for (const auto& c : cases) {
        Terminal terminal("document = " + c.documentHex);
        const FB::VariantMap result = Success("Swix_Message", kMessage);
        EXPECT_EQ(result.at("xml").cast<std::string>(), c.xml);
        const std::string signature = FromBase64(result.at("signature").cast<std::string>());
        EXPECT_EQ(signature.size(), 64u);
        // The signature covers the raw bytes, so the page's text is turned back first: C3 83
        // becomes C3 again.
        EXPECT_TRUE(Verifies(terminal, Bytes(c.xml), signature)) << c.documentHex;
    }
}

// Each row scripts one failure and gives the exact text for the page: the exception's kind, the
// code in hexadecimal where it has one, and the message. Two slots without a terminal give "not
// found", two slots left as they are give "several connected", and no slots at all give 0xE0.
// Where the plug-in adds its own sentence, it stands before the category's text with ": " between
// them.
TEST_F(Swix, FailuresReachThePageAsOneText) {
    const std::string notFound = Pkcs11Text(0xE1);
    struct Case {
        const char* member;
        std::string state;
        FB::VariantMap params;
        std::string text;  // after the member's name and ": "
    } cases[] = {
        {"Swix_Message", "user = cancel", kMessage,
         "std::system_error = [0x00000001] \"" + Pkcs11Text(CKR_CANCEL) + "\"\n"},
        {"Swix_PinVerify",
         "user = cancel",
         {{"language", 1}, {"timeout", 5}},
         "std::system_error = [0x00000001] \"" + Pkcs11Text(CKR_CANCEL) + "\"\n"},
        {"Swix_Personalization",
         "user = cancel",
         {},
         "std::system_error = [0x00000001] \"" + Pkcs11Text(CKR_CANCEL) + "\"\n"},
        {"Swix_PinVerify",
         "pin = 1111\ncard_pin = 2222",
         {{"language", 1}, {"timeout", 5}},
         "std::system_error = [0x000000A0] \"" + Pkcs11Text(CKR_PIN_INCORRECT) + "\"\n"},
        {"Swix_GetProperties",
         "slots = 0 1\nterminals =",
         {},
         "std::system_error = [0x000000E1] \"Не удается найти Антифрод-терминал.: " + notFound +
             "\"\n"},
        {"Swix_Message", "slots = 0 1", kMessage,
         "std::system_error = [0x000000E1] \"Работа с несколькими подключенными одновременно "
         "Антифрод-терминалами не поддерживается.: " +
             notFound + "\"\n"},
        {"Swix_Personalization",
         "slots =",
         {},
         "std::system_error = [0x000000E0] \"" + Pkcs11Text(CKR_TOKEN_NOT_PRESENT) + "\"\n"},
        {"Swix_Message", "stop_answer = 00112233445566778899", kMessage,
         "std::exception = \"string too long\"\n"},
        // A module that says it wrote more than it was offered.
        {"Swix_Message", "stop_length = 16001", kMessage,
         "std::exception = \"The terminal's answer overran its buffer.\"\n"},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the last journal line checked below belongs to this row's
        // call and not to an earlier one.
        Terminal terminal(c.state);
        EXPECT_EQ(Error(c.member, c.params),
                  "TesmarBrowserPluginAPI::" + std::string(c.member) + ": " + c.text)
            << c.state;
        // The module is finished with on the way out too.
        const auto journal = terminal.Journal();
        ASSERT_FALSE(journal.empty()) << c.state;
        EXPECT_EQ(journal.back(), "C_Finalize rv=0x00000000") << c.state;
    }
}

// The page starts calls of all four members at once, round after round: the terminal
// serves one dialogue at a time and each call gets its own answer.
TEST_F(Swix, CallsStartedAtOnceEachSucceed) {
    Terminal terminal;
    const std::string members[] = {"Swix_GetProperties", "Swix_Personalization", "Swix_PinVerify",
                                   "Swix_Message"};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<PageObject>> callbacks;
        std::vector<std::string> references;
        // Twenty calls make five of each member per round, and none is waited for before the next
        // is started.
        for (int i = 0; i < 20; ++i) {
            const std::string& member = members[i % 4];
            char reference[17];
            // Sixteen hexadecimal digits are eight bytes, as many as the start command takes, and
            // the array has one more place for the null. Since i stays below 100, no two calls
            // share a number: round 2 with i 19 is 219, written 00000000000000DB.
            std::snprintf(reference, sizeof reference, "%016X", round * 100 + i);
            FB::VariantMap params;
            if (member == "Swix_PinVerify") params = {{"language", 1}, {"timeout", 5}};
            if (member == "Swix_Message") {
                params = kMessage;
                params["reference"] = std::string(reference);
            }
            callbacks.push_back(
                std::make_shared<PageObject>(host, std::vector<std::string>{"success", "error"}));
            // Kept at the same index as its callback, so that each answer can be matched to its
            // request afterwards.
            references.push_back(reference);
            api->Invoke(member, FB::VariantList{params, FB::JSObjectPtr(callbacks.back())});
        }
        // Returns once each callback has at least one report; that none has two is checked after
        // the pending work has run.
        EXPECT_TRUE(host->runUntil(
            [&] {
                return std::all_of(callbacks.begin(), callbacks.end(),
                                   [](const auto& callback) { return !callback->calls().empty(); });
            },
            std::chrono::seconds(60)));
        host->runPending();
        for (size_t i = 0; i < callbacks.size(); ++i) {
            const auto calls = callbacks[i]->calls();
            ASSERT_EQ(calls.size(), 1u) << members[i % 4];
            const auto& call = calls[0];
            EXPECT_EQ(call.name, "success")
                << members[i % 4] << ": "
                << (call.args.empty() ? "" : call.args[0].convert_cast<std::string>());
            if (members[i % 4] != "Swix_Message" || call.name != "success") continue;
            // Its own document, not one of a call beside it.
            const std::string xml =
                call.args.at(0).cast<FB::VariantMap>().at("xml").cast<std::string>();
            // The quotes are part of the search, so the attribute has to hold exactly this
            // reference.
            EXPECT_NE(xml.find("reference=\"" + references[i] + "\""), std::string::npos) << xml;
        }
    }
    // Every initialisation found the module idle and every finalisation found it initialised.
    for (const auto& line : terminal.Journal()) {
        // Only the module's own C_ calls are checked here; the lines of terminal commands start
        // with JC_ and are passed over.
        if (line.compare(0, 2, "C_") == 0) {
            EXPECT_NE(line.find(" rv=0x00000000"), std::string::npos) << line;
        }
    }
}

// The map is taken by value, so erasing the key leaves the shared kMessage or the caller's map as
// it was.
FB::VariantMap Without(FB::VariantMap params, const char* key) {
    params.erase(key);
    return params;
}

TEST_F(Swix, ParameterFailuresLeaveTheTerminalAlone) {
    const FB::VariantMap pin = {{"language", 1}, {"timeout", 5}};
    // The opening of the text for a missing parameter; each row adds the name and the closing
    // quotes.
    const std::string notFound = "std::wstring = \"Cant find parameter \"";
    struct Case {
        const char* member;
        FB::VariantMap params;
        std::string text;
    } cases[] = {
        {"Swix_Message", Without(kMessage, "timeout"), notFound + "timeout\".\"\n"},
        {"Swix_Message", Without(kMessage, "reference"), notFound + "reference\".\"\n"},
        {"Swix_Message", Without(kMessage, "text"), notFound + "text\".\"\n"},
        {"Swix_PinVerify", Without(pin, "language"), notFound + "language\".\"\n"},
        // The record holds 32 bits, as the page's unsigned long does on Windows.
        {"Swix_PinVerify",
         {{"language", 4294967296.0}, {"timeout", 5}},
         "std::exception = \"bad numeric conversion: positive overflow\"\n"},
    };
    // The number in the last row is 2 to the power of 32, one more than 32 bits can hold. It is
    // written as a double and has to be refused, not wrapped round to 0.
    for (const auto& c : cases) {
        Terminal terminal;
        EXPECT_EQ(Error(c.member, c.params),
                  "TesmarBrowserPluginAPI::" + std::string(c.member) + ": " + c.text);
        // Not even C_Initialize was recorded, so the parameters are checked before the module is
        // started. A journal file that was never created reads as empty too.
        EXPECT_TRUE(terminal.Journal().empty()) << c.text;
    }
}

}  // namespace
