// The browser closes the host's port while long calls still work: the host ends at once with
// exit code 0, whatever its workers are doing, and what it wrote before is whole frames.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HostProcess.h"
#include "common/Convert.h"
#include "crypt_fixture.h"

namespace {

using fwtest::Array;
using fwtest::ByValue;
using fwtest::HostProcess;
using fwtest::Message;
using fwtest::Ref;
using tesmar::test::KeyKind;
using tesmar::test::TestCertificate;

const char kOrigin[] = "http://127.0.0.1:8080";
const int kCallback = 7;
const uint32_t kCallId = 2;

// When the page goes away: once the worker has started, while it waits for the page to take a
// progress report, or while it streams on after one.
enum class CloseAt { Started, ProgressUnanswered, ProgressAnswered };
const char* const kCloseAtNames[] = {"once started", "at an unanswered progress report",
                                     "after an answered progress report"};

struct Round {
    const char* member;
    CloseAt closeAt;
};

class ClosedHost : public tesmar::test::CryptTest {
protected:
    void SetUp() override {
        CryptTest::SetUp();
        signer = MakeCertificate(KeyKind::gost2012_256, "/CN=Signer");
        Import(signer);  // into the root every host gets a copy of
        // Many blocks, each followed by a progress report (and, once the page is gone, by an
        // error record): the worker is in the middle of its stream when the host ends.
        std::string data(2 * 1024 * 1024, 'x');
        data64 = qz::ToBase64(std::vector<BYTE>(data.begin(), data.end()));
    }

    Json::Value paramsFor(const std::string& member) const {
        Json::Value p(Json::objectValue);
        p["data64"] = data64;
        p["storeLocation"] = 65536;
        p["storeName"] = "My";
        if (member == "HashData") {
            p["algorithm"] = "1.2.643.7.1.1.2.2";
        } else {
            p["thumbprints"] = Array({signer.thumbprint});
            if (member == "SignData") p["detached"] = false;
        }
        return p;
    }

    // The page's call in the pieces the page client sends, made once per member.
    const std::vector<std::string>& callFrames(const std::string& member, int spawn) {
        auto& frames = calls[{member, spawn}];
        if (frames.empty())
            frames = HostProcess::Envelopes(
                kCallId, false,
                Array({"Invoke", spawn, 0, member,
                       Array({ByValue(paramsFor(member)), Ref(spawn, kCallback)})}),
                512 * 1024);
        return frames;
    }

    // A host with the signer's certificate; it loads its module meanwhile.
    std::unique_ptr<HostProcess> newHost() {
        auto host =
            std::make_unique<HostProcess>(std::vector<std::string>{kOrigin}, FIREWYRM_MODULE_PATH,
                                          std::vector<std::string>{}, true);
        std::filesystem::copy(Root(), host->directory() + "/root",
                              std::filesystem::copy_options::recursive);
        return host;
    }

    // Puts the member's call in flight.
    void startCall(HostProcess& host, const std::string& member) {
        int spawn = host.start(kOrigin);
        for (const std::string& frame : callFrames(member, spawn)) host.sendFrame(frame);
    }

    // Plays the page up to the round's closing point. False when the call ended first.
    static bool serveUntil(HostProcess& host, CloseAt closeAt) {
        for (;;) {
            Message m = host.readMessage();
            // The page's call returns once the worker is launched.
            if (m.isResponse && m.cmdId == kCallId && closeAt == CloseAt::Started) return true;
            if (m.isResponse) continue;
            const Json::Value& c = m.body;
            const std::string verb = c[0].asString();
            if (verb == "Enum") {
                host.send(m.cmdId, true,
                          Array({"success", ByValue(Array({"success", "error", "progress"}))}));
            } else if (verb == "Invoke" && c[3] == "progress") {
                if (closeAt == CloseAt::ProgressAnswered)
                    host.send(m.cmdId, true, Array({"success", Json::Value()}));
                return true;
            } else if (verb == "Invoke") {
                return false;  // success or error: nothing is in flight any more
            }
        }
    }

    TestCertificate signer;
    std::string data64;
    std::map<std::pair<std::string, int>, std::vector<std::string>> calls;
};

TEST_F(ClosedHost, EndsWithZeroWhileWorkersStillWork) {
    const Round kinds[] = {
        {"HashData", CloseAt::Started},
        {"HashData", CloseAt::ProgressUnanswered},
        {"HashData", CloseAt::ProgressAnswered},
        {"SignData", CloseAt::Started},
        {"SignData", CloseAt::ProgressUnanswered},
        {"SignData", CloseAt::ProgressAnswered},
        {"EncryptData", CloseAt::Started},
        {"EncryptData", CloseAt::ProgressUnanswered},
        {"EncryptData", CloseAt::ProgressAnswered},
    };
    // The fault shows in a part of the runs only: every kind of round goes a few times, and
    // the hosts of one batch work side by side.
    const int kBatches = 4;
    for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<std::unique_ptr<HostProcess>> hosts;
        for (size_t i = 0; i < std::size(kinds); ++i) hosts.push_back(newHost());
        for (size_t i = 0; i < hosts.size(); ++i) startCall(*hosts[i], kinds[i].member);
        for (size_t i = 0; i < hosts.size(); ++i) {
            EXPECT_TRUE(serveUntil(*hosts[i], kinds[i].closeAt))
                << kinds[i].member << ": the call ended before the close";
            hosts[i]->closeInput();
        }
        for (size_t i = 0; i < hosts.size(); ++i) {
            SCOPED_TRACE(std::string(kinds[i].member) + " closed " +
                         kCloseAtNames[static_cast<int>(kinds[i].closeAt)]);
            // Whatever followed is whole frames of JSON up to the end of the output.
            try {
                for (std::string frame; !(frame = hosts[i]->readFrame()).empty();)
                    fwtest::FromJson(frame);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            const int status = hosts[i]->wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "the host ended with status " << status;
            // A sanitizer report from a worker does not always reach the exit code: the
            // process may end while it is being written.
            const std::string errors = hosts[i]->errorOutput();
            for (const char* mark : {"Sanitizer", "runtime error"}) {
                const size_t at = errors.find(mark);
                EXPECT_EQ(at, std::string::npos)
                    << errors.substr(at == std::string::npos ? 0 : at, 2000);
            }
        }
    }
}

}  // namespace
