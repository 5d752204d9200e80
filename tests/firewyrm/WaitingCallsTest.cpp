// Workers of the plug-in that wait for the page on their progress reports: many in flight at
// once each hear their own answers, and a worker still waiting when its spawn goes is let go.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"

namespace {

using fwtest::Array;
using fwtest::ByValue;
using fwtest::HostProcess;
using fwtest::Message;
using fwtest::Ref;
using fwtest::ToJson;

const char kOrigin[] = "http://127.0.0.1:8080";
const char kSha256[] = "2.16.840.1.101.3.4.2.1";

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// What one callback object of the page was called with, in the order of the calls.
struct Heard {
    std::vector<std::string> events;  // "progress 0", ..., "success", "error"
    Json::Value answer;               // the arguments of success or error
    bool answered() const {
        return !events.empty() && (events.back() == "success" || events.back() == "error");
    }
};

Json::Value HashParams(const std::string& data) {
    Json::Value params(Json::objectValue);
    params["data64"] = Base64(data);
    params["algorithm"] = kSha256;
    params["storeLocation"] = 65536;
    params["storeName"] = "My";
    return params;
}

class WaitingForThePage : public ::testing::Test {
protected:
    HostProcess host{{kOrigin}, FIREWYRM_MODULE_PATH, {}, true};
    const int spawn = host.start(kOrigin);
};

// Small inputs hash in one block: each call reports 0, then 100, then answers.
TEST_F(WaitingForThePage, ManyCallsInFlightHearEveryReportAndOneAnswerEach) {
    const int kCalls = 100;
    const int kFirstCallback = 1000;
    const uint32_t kFirstCmd = 100;
    for (int i = 0; i < kCalls; ++i) {
        host.send(kFirstCmd + i, false,
                  Array({"Invoke", spawn, 0, "HashData",
                         Array({ByValue(HashParams("call " + std::to_string(i))),
                                Ref(spawn, kFirstCallback + i)})}));
    }

    // Plays the page: every command of the host is answered as soon as it is read.
    std::map<int, Heard> heard;
    std::map<uint32_t, Json::Value> launched;
    bool open = true;  // the page still answers
    auto play = [&](const Message& m) {
        if (m.isResponse) {
            EXPECT_TRUE(launched.emplace(m.cmdId, m.body).second) << "answered twice: " << m.cmdId;
            return;
        }
        const Json::Value& c = m.body;
        const std::string verb = c[0].asString();
        Json::Value answer = Array({"success", Json::Value()});
        if (verb == "Enum") {
            answer = Array({"success", ByValue(Array({"success", "error", "progress"}))});
        } else if (verb == "Invoke") {
            Heard& h = heard[c[2].asInt()];
            const std::string member = c[3].asString();
            if (member == "progress") {
                h.events.push_back("progress " + c[4][0].asString());
            } else {
                h.events.push_back(member);
                h.answer = c[4];
            }
        }
        if (open) host.send(m.cmdId, true, answer);
    };
    auto allAnswered = [&] {
        if (heard.size() < static_cast<size_t>(kCalls)) return false;
        for (const auto& entry : heard)
            if (!entry.second.answered()) return false;
        return true;
    };
    while (!allAnswered() || launched.size() < static_cast<size_t>(kCalls))
        play(host.readMessage());
    // Whatever the host still had to say comes before the end of its output.
    host.closeInput();
    open = false;
    try {
        for (;;) play(host.readMessage());
    } catch (const std::runtime_error&) {
        // the end of the output
    }

    ASSERT_EQ(heard.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(launched[kFirstCmd + i], Array({"success", Json::Value()}));
        const Heard& h = heard[kFirstCallback + i];
        EXPECT_EQ(h.events, (std::vector<std::string>{"progress 0", "progress 100", "success"}));
        EXPECT_EQ(h.answer, Array({Base64(Sha256("call " + std::to_string(i)))}))
            << ToJson(h.answer);
    }
    // A report that failed would have left an error record.
    const std::string errors = host.errorOutput();
    EXPECT_EQ(errors.find("qz::InvokeProgress"), std::string::npos) << errors.substr(0, 2000);
}

// The page never answers the report; the worker's report fails once the spawn is destroyed
// and the worker goes on without the page.
TEST_F(WaitingForThePage, DestroyReleasesAWorkerThatWaitsForItsReport) {
    const int kCallback = 7;
    host.send(
        2, false,
        Array({"Invoke", spawn, 0, "HashData",
               Array({ByValue(HashParams(std::string(200 * 1024, 'x'))), Ref(spawn, kCallback)})}));
    for (;;) {
        Message m = host.readMessage();
        if (m.isResponse) continue;
        if (m.body[0] == "Enum") {
            host.send(m.cmdId, true,
                      Array({"success", ByValue(Array({"success", "error", "progress"}))}));
        } else if (m.body[0] == "Invoke") {
            ASSERT_EQ(m.body[3], "progress") << ToJson(m.body);
            break;  // left unanswered
        }
    }
    EXPECT_EQ(host.call(3, Array({"Destroy", spawn})).body, Array({"success", Json::Value()}));
    const std::string released = "qz::InvokeProgress: std::exception = \"Shutting down\"";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host.errorOutput().find(released) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(host.errorOutput().find(released), std::string::npos) << host.errorOutput();
}

}  // namespace
