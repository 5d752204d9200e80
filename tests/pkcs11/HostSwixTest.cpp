// A terminal member through the FireWyrm host, as the browser extension reaches it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "HostProcess.h"
#include "Support.h"
#include "common/Convert.h"

namespace {

using fwtest::Array;
using fwtest::ByValue;
using fwtest::Message;
using fwtest::Ref;
using fwtest::ToJson;
using p11test::Terminal;

const char kOrigin[] = "https://bank.example";

// Follows one Swix_Message from the page's call to the callback, then has the openssl command
// check the signature against the terminal's certificate.
TEST(HostSwix, MessageComesBackSignedToThePagesCallback) {
    Terminal terminal;  // before the host starts: it inherits the variable
    fwtest::HostProcess host({kOrigin});
    // The plug-in looks for the terminal's module beside itself.
    std::filesystem::copy_file(p11test::TerminalModule(), host.directory() + "/jcPKCS11.dll");
    const int spawn = host.start(kOrigin);

    Json::Value params(Json::objectValue);
    params["reference"] = "A1B2";
    params["language"] = 1;
    params["timeout"] = 30;
    params["text"] = "Оплата 5 000 ₽";
    // Ref(spawn, 7) stands for the page's callback object; the same 7 must come back as the target
    // of the host's own Invoke.
    const Message started = host.call(
        2, Array({"Invoke", spawn, 0, "Swix_Message", Array({ByValue(params), Ref(spawn, 7)})}));
    // The call itself is answered with null; the signed result travels separately, to the
    // callback.
    EXPECT_EQ(started.body, Array({"success", Json::Value()})) << ToJson(started.body);

    Message success;
    // The callback may arrive while call still waits for its answer. It is then among others(),
    // and another read would wait for a message already taken.
    if (!host.others().empty()) {
        success = host.others().front();
    } else {
        success = host.readMessage();
    }
    ASSERT_EQ(success.body[0], "Invoke") << ToJson(success.body);
    EXPECT_EQ(success.body[1], spawn);
    EXPECT_EQ(success.body[2], 7);
    ASSERT_EQ(success.body[3], "success") << ToJson(success.body);
    // The map may come by value.
    Json::Value result = success.body[4][0];
    // A wrapped map carries its members under "data"; both forms are reduced to the plain map
    // here.
    if (result.isMember("$type")) result = result["data"];
    // The callback is a call made by the host, so it is answered under the host's own cmdId.
    host.send(success.cmdId, true, Array({"success", Json::Value()}));

    // Each character of "xml" is one byte of the signed document.
    std::string document;
    // The "О" of the text is D0 9E in UTF-8 and arrives as the characters U+00D0 and U+009E; the
    // cast turns them back into those two bytes, which the signature covers.
    for (const wchar_t c : qz::ToUtf16(result["xml"].asString())) document += static_cast<char>(c);
    // The four characters of the reference are filled up with zeros to sixteen.
    EXPECT_NE(document.find("reference=\"A1B2000000000000\""), std::string::npos) << document;
    EXPECT_NE(document.find("Оплата 5 000 ₽"), std::string::npos);

    const auto& dir = terminal.dir();
    p11test::WriteFile(dir.file("terminal.pem"), terminal.Certificate());
    p11test::WriteFile(dir.file("document"), document);
    p11test::WriteFile(dir.file("signature.b64"), result["signature"].asString() + "\n");
    // Decodes the signature, takes the public key out of the certificate and verifies the document
    // with it. The steps are chained with &&, so a failure in any of them leaves "Verified OK" out
    // of the output.
    const auto verified = p11test::Run(
        "openssl base64 -d -A -in " + dir.file("signature.b64") + " -out " + dir.file("signature") +
        " && openssl x509 -engine gost -in " + dir.file("terminal.pem") + " -pubkey -noout -out " +
        dir.file("public.pem") + " && openssl dgst -engine gost -md_gost12_256 -verify " +
        dir.file("public.pem") + " -signature " + dir.file("signature") + " " +
        dir.file("document"));
    EXPECT_NE(verified.text.find("Verified OK"), std::string::npos) << verified.text;
}

// Calls the page sends without waiting for answers: every one comes back a success.
TEST(HostSwix, CallsSentAtOnceEachSucceed) {
    Terminal terminal;
    fwtest::HostProcess host({kOrigin});
    // Copied before start, so the module is in place before the plug-in can look for it.
    std::filesystem::copy_file(p11test::TerminalModule(), host.directory() + "/jcPKCS11.dll");
    const int spawn = host.start(kOrigin);

    constexpr int kCalls = 24;
    constexpr int kFirstCallback = 100;
    for (int i = 0; i < kCalls; ++i) {
        // Odd calls sign a message, even ones ask for the properties with empty parameters, so
        // both kinds are under way together.
        const bool message = i % 2;
        Json::Value params(Json::objectValue);
        if (message) {
            params["reference"] = std::to_string(1000 + i);
            params["language"] = 1;
            params["timeout"] = 30;
            params["text"] = "Оплата " + std::to_string(i);
        }
        // Command ids run from 10 to 33 and callback objects from 100 to 123. Call 5 has command
        // 15, callback 105 and reference 1005, which ties each report to its call.
        host.send(10 + i, false,
                  Array({"Invoke", spawn, 0, message ? "Swix_Message" : "Swix_GetProperties",
                         Array({ByValue(params), Ref(spawn, kFirstCallback + i)})}));
    }

    // The answers to the calls and the calls of the page's callbacks, in whatever order.
    int answered = 0;
    std::map<int, Json::Value> reports;  // by callback object
    // Both counts must be reached, as answers and callbacks interleave. Reports are keyed by
    // callback object, so a repeated one does not count twice.
    while (answered < kCalls || static_cast<int>(reports.size()) < kCalls) {
        const Message m = host.readMessage();
        if (m.isResponse) {
            EXPECT_EQ(m.body, Array({"success", Json::Value()})) << ToJson(m.body);
            ++answered;
            continue;
        }
        host.send(m.cmdId, true, Array({"success", Json::Value()}));
        if (m.body[0] == "Invoke" && m.body[1] == spawn) reports[m.body[2].asInt()] = m.body;
    }
    for (int i = 0; i < kCalls; ++i) {
        // If a report came for some other object, this lookup yields a null value and the
        // assertion below names the missing call.
        const Json::Value& report = reports[kFirstCallback + i];
        ASSERT_EQ(report[3], "success") << i << ": " << ToJson(report);
        Json::Value result = report[4][0];
        if (result.isMember("$type")) result = result["data"];
        if (i % 2) {
            // No closing quote in the text searched for, since the reference may be followed by
            // filling zeros.
            EXPECT_NE(result["xml"].asString().find("reference=\"" + std::to_string(1000 + i)),
                      std::string::npos)
                << ToJson(result);
        } else {
            EXPECT_EQ(result["LcdMaxLines"], "4") << ToJson(result);
        }
    }
}

}  // namespace
