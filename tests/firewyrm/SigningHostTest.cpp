// The signing members through the native-messaging host, as a portal page calls them: the
// thumbprints by value or as a page array read back through the browser, the callback
// object in the page, and the result checked with openssl.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "HostProcess.h"
#include "common/Convert.h"
#include "common/crypt/Crypt.h"
#include "crypt_fixture.h"

namespace {

using fwtest::Array;
using fwtest::ByValue;
using fwtest::HostProcess;
using fwtest::Message;
using fwtest::Ref;
using fwtest::ToJson;
using tesmar::test::KeyKind;
using tesmar::test::MustRun;
using tesmar::test::RunCommand;
using tesmar::test::TestCertificate;

const char kOrigin[] = "http://127.0.0.1:8080";
// Ids the page gives its own objects. They only have to differ from each other, since serve tells
// the objects apart by them; 0, used as the target in call, is the plug-in's root object.
const int kCallback = 7;
const int kArray = 8;
const int kParams = 9;

Json::Value Object() { return Json::Value(Json::objectValue); }
// What the page's callback object received.
struct PageAnswer {
    std::string name;  // success or error
    // The argument array of the final callback call; on success args[0] is the base64 result, on
    // error the text.
    Json::Value args;
    // First argument of each progress call as text, in order of arrival.
    std::vector<std::string> progress;
};

// The host is held by pointer so that it can start after the base class has set up and stop before
// the base class cleans up. A plain member would be constructed before SetUp and live on past
// TearDown.
class SigningHost : public tesmar::test::CryptTest {
protected:
    void SetUp() override {
        CryptTest::SetUp();
        host = std::make_unique<HostProcess>(std::vector<std::string>{kOrigin});
        spawn = host->start(kOrigin);
    }
    void TearDown() override {
        host.reset();
        CryptTest::TearDown();
    }

    // Plays the page: answers the host's calls into the callback object and the array until
    // success or error arrives.
    PageAnswer serve(const std::vector<std::string>& array = {},
                     const Json::Value& params = Json::Value()) {
        PageAnswer answer;
        for (;;) {
            Message m = host->readMessage();
            // The direct answer to the Invoke is passed over: the outcome is taken from the
            // callback alone, and progress or requests for page values may come before or after
            // that answer.
            if (m.isResponse) continue;
            const Json::Value& c = m.body;
            const std::string verb = c[0].asString();
            if (verb == "RelObj") continue;
            int obj = c[2].asInt();
            if (verb == "Enum") {
                Json::Value names =
                    obj == kCallback ? Array({"success", "error", "progress"}) : Array({"length"});
                if (obj == kParams) {
                    names = Json::Value(Json::arrayValue);
                    for (const std::string& key : params.getMemberNames()) names.append(key);
                }
                host->send(m.cmdId, true, Array({"success", ByValue(names)}));
            } else if (verb == "GetP" && obj == kParams) {
                // A member may itself be a reference: "thumbprints" then goes out as a Ref to
                // kArray, and the host's next reads come to the branch below.
                host->send(m.cmdId, true, Array({"success", params[c[3].asString()]}));
            } else if (verb == "GetP" && obj == kArray) {
                std::string name = c[3].asString();
                // With two thumbprints, "length" gives 2, then "0" and "1" give the strings. A
                // name that is no number makes stoul throw and an index past the end makes at
                // throw, so a wrong read fails the test.
                Json::Value value = name == "length" ? Json::Value(static_cast<int>(array.size()))
                                                     : Json::Value(array.at(std::stoul(name)));
                host->send(m.cmdId, true, Array({"success", value}));
            } else if (verb == "Invoke" && obj == kCallback) {
                // Answered before the member is looked at, so the closing success or error call
                // gets its reply too before serve returns.
                host->send(m.cmdId, true, Array({"success", Json::Value()}));
                std::string member = c[3].asString();
                if (member == "progress") {
                    answer.progress.push_back(c[4][0].asString());
                    continue;
                }
                answer.name = member;
                answer.args = c[4];
                return answer;
            } else {
                // Unexpected requests get an error, so that the caller isn't left waiting for a
                // reply while serve waits for the callback.
                host->send(m.cmdId, true, Array({"error", Object()}));
            }
        }
    }

    // Sends the parameters whole, by value, so serve needs neither an array nor parameters to
    // answer from. Blocks until the callback is called.
    PageAnswer call(const std::string& member, const Json::Value& params) {
        host->send(
            ++cmd, false,
            Array({"Invoke", spawn, 0, member, Array({ByValue(params), Ref(spawn, kCallback)})}));
        return serve();
    }
    // The parameter object stays in the page, its "thumbprints" a page array: the framework
    // reads both through the browser.
    PageAnswer callByReference(const std::string& member, const Json::Value& params,
                               const std::vector<std::string>& array) {
        host->send(++cmd, false,
                   Array({"Invoke", spawn, 0, member,
                          Array({Ref(spawn, kParams), Ref(spawn, kCallback)})}));
        return serve(array, params);
    }

    std::string writeFile(const std::string& name, const std::string& bytes) {
        std::string path = Dir() + "/" + name;
        tesmar::test::WriteBytes(path, bytes);
        return path;
    }
    // Built from the byte range, so zero bytes inside a DER message are kept.
    static std::string decode64(const std::string& text) {
        std::vector<BYTE> bytes = qz::Crypt::FromBase64(text);
        return std::string(bytes.begin(), bytes.end());
    }

    std::unique_ptr<HostProcess> host;
    int spawn = 0;
    // Raised before each use: the first command is 11, and no two commands of a test share an id.
    uint32_t cmd = 10;
};

// The thumbprints are either a list by value or a Ref to the page's array; the rest is the same
// for both ways of calling.
Json::Value SignParams(const Json::Value& thumbprints, const std::string& data64, bool detached) {
    Json::Value p = Object();
    p["thumbprints"] = thumbprints;
    p["data64"] = data64;
    p["detached"] = detached;
    p["storeLocation"] = 65536;
    p["storeName"] = "My";
    return p;
}

TEST_F(SigningHost, SignDataVerifiesWithOpenssl) {
    TestCertificate rsa = MakeCertificate(KeyKind::rsa, "/CN=RSA signer");
    TestCertificate gost = MakeCertificate(KeyKind::gost2012_256, "/CN=GOST signer");
    Import(rsa);
    Import(gost);
    std::string data(200 * 1024, 'x');  // more than one block: progress reaches the page
    std::string data64 = qz::ToBase64(std::vector<BYTE>(data.begin(), data.end()));
    std::string dataFile = writeFile("data", data);
    // One byte longer than the signed data, for the check that must fail.
    std::string otherFile = writeFile("other", data + "!");

    struct Case {
        const char* what;
        bool detached;
        bool asPageArray;
        std::vector<const TestCertificate*> signers;
    } cases[] = {
        {"attached RSA by value", false, false, {&rsa}},
        {"detached GOST as page array", true, true, {&gost}},
        {"two signers as page array", false, true, {&rsa, &gost}},
    };
    for (const auto& c : cases) {
        Json::Value thumbprints(Json::arrayValue);
        std::vector<std::string> array;
        for (const auto* s : c.signers) {
            thumbprints.append(s->thumbprint);
            array.push_back(s->thumbprint);
        }
        // In the page-array cases two references are followed: first the parameter object, then
        // the array its "thumbprints" points to.
        Json::Value params =
            SignParams(c.asPageArray ? Ref(spawn, kArray) : thumbprints, data64, c.detached);
        PageAnswer answer =
            c.asPageArray ? callByReference("SignData", params, array) : call("SignData", params);
        ASSERT_EQ(answer.name, "success") << c.what << ": " << ToJson(answer.args);
        EXPECT_FALSE(answer.progress.empty()) << c.what;
        EXPECT_EQ(answer.progress.back(), "100") << c.what;

        std::string message = writeFile("message.p7s", decode64(answer.args[0].asString()));
        for (const auto* s : c.signers) {
            // The signature is checked but, with -noverify, not the signer's certificate chain, as
            // these are test certificates. Each run names one certificate, so with two signers the
            // other must be found in the message itself. The GOST engine is loaded for every case
            // because a message may carry both kinds of signature.
            std::string verify = std::string("openssl cms -verify -binary -inform DER -noverify ") +
                                 tesmar::test::Info(KeyKind::gost2012_256).engine + "-in " +
                                 message + " -certfile " + s->certPem + " -out /dev/null";
            // A detached message doesn't hold the data, so openssl has to be given it.
            if (c.detached) verify += " -content " + dataFile;
            EXPECT_EQ(RunCommand(verify).status, 0) << c.what << "\n" << RunCommand(verify).output;
        }
        if (c.detached) {
            // The same signature over changed content must be refused, which shows that it really
            // covers the data.
            std::string against =
                std::string("openssl cms -verify -binary -inform DER -noverify -engine gost -in ") +
                message + " -content " + otherFile + " -out /dev/null";
            EXPECT_NE(RunCommand(against).status, 0) << c.what;
        }
    }
}

TEST_F(SigningHost, EncryptDataDecryptsForEveryRecipient) {
    TestCertificate a = MakeCertificate(KeyKind::gost2012_256, "/CN=A");
    TestCertificate b = MakeCertificate(KeyKind::gost2012_256, "/CN=B");
    Import(a);
    Import(b);
    std::string data = "secret \xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5";
    std::string data64 = qz::ToBase64(std::vector<BYTE>(data.begin(), data.end()));
    Json::Value params = SignParams(Array({a.thumbprint, b.thumbprint}), data64, false);
    // SignParams is borrowed for the fields both calls share; "detached" belongs to signing.
    params.removeMember("detached");
    PageAnswer answer = call("EncryptData", params);
    ASSERT_EQ(answer.name, "success") << ToJson(answer.args);
    std::string message = writeFile("message.p7m", decode64(answer.args[0].asString()));
    // Each recipient's key has to open the message alone. The text is searched for rather than
    // compared, so anything else in the command's output does no harm.
    for (const auto* r : {&a, &b}) {
        std::string out =
            MustRun(std::string("openssl cms -decrypt -binary -inform DER -engine gost -in ") +
                    message + " -recip " + r->certPem + " -inkey " + r->keyPem);
        EXPECT_NE(out.find(data), std::string::npos);
    }
    // The same message goes back through the plug-in, with no recipient named: only the store is
    // given to find a key in.
    Json::Value decrypt = Object();
    decrypt["message64"] = answer.args[0].asString();
    decrypt["storeLocation"] = 65536;
    decrypt["storeName"] = "My";
    PageAnswer plain = call("DecryptMessage", decrypt);
    ASSERT_EQ(plain.name, "success") << ToJson(plain.args);
    EXPECT_EQ(decode64(plain.args[0].asString()), data);
}

TEST_F(SigningHost, FailuresReachThePageAsOneError) {
    // A string where a list is expected, which fails in the conversion before any certificate is
    // looked up.
    Json::Value wrongKind = SignParams("not a list", "YWJj", false);
    PageAnswer badCast = call("SignData", wrongKind);
    EXPECT_EQ(badCast.name, "error");
    std::string text = badCast.args[0].asString();
    const std::string tail = "std::exception = \"bad cast\"\n";
    // Only the end and the first character are compared, leaving the text between free to change.
    // A text shorter than the tail makes substr throw, which also fails the test.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_EQ(text[0], '[');

    // 39 hex digits, one short of the 40 of a SHA-1 thumbprint; the list itself is well formed, so
    // the error is about its element.
    PageAnswer shortThumbprint =
        call("SignData", SignParams(Array({std::string(39, 'A')}), "YWJj", false));
    EXPECT_NE(shortThumbprint.args[0].asString().find("\"Wrong thumbprint\""), std::string::npos);
}

}  // namespace
