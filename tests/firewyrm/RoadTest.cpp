// The road's own machinery, driven through the host with a plug-in made for it: page objects
// read from worker threads, values both ways, objects the plug-in gives out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "HostProcess.h"

namespace {

using fwtest::Array;
using fwtest::HostProcess;
using fwtest::Message;
using fwtest::ToJson;

const char kOrigin[] = "http://127.0.0.1:8080";
// The road answers for the MIME type it was built with, whatever the plug-in.
const char kMime[] = "application/x-TesmarBrowserPlugin";

Json::Value Tagged(const char* type, const Json::Value& data) {
    Json::Value v(Json::objectValue);
    v["$type"] = type;
    v["data"] = data;
    return v;
}

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override { spawn = host.start(kOrigin, kMime); }

    // The next command of the plug-in to the page, answered with the given answer.
    Message expectCommand(const Json::Value& command, const Json::Value& answer) {
        Message m = nextCommand();
        EXPECT_EQ(m.body, command);
        host.send(m.cmdId, true, answer);
        return m;
    }
    Message nextCommand() {
        for (;;) {
            Message m = host.readMessage();
            if (m.isResponse) {
                host.others().push_back(m);
                continue;
            }
            // Releases come whenever the plug-in lets go; they are checked where they matter.
            if (m.body[0] == "RelObj") {
                released.push_back(m.body[2].asInt());
                host.send(m.cmdId, true, Array({"success", Json::Value()}));
                continue;
            }
            return m;
        }
    }
    void awaitReleases(size_t count) {
        while (released.size() < count) {
            Message m = host.readMessage();
            if (m.isResponse || m.body[0] != "RelObj") {
                host.others().push_back(m);
                continue;
            }
            released.push_back(m.body[2].asInt());
            host.send(m.cmdId, true, Array({"success", Json::Value()}));
        }
    }
    Json::Value success(const Json::Value& value) { return Array({"success", value}); }

    HostProcess host{{kOrigin}, FIREWYRM_ROAD_MODULE_PATH};
    int spawn = 0;
    std::vector<int> released;
};

TEST_F(RoadTest, PageArrayArrivesAfterTheWorkerHasEnded) {
    host.send(2, false,
              Array({"Invoke", spawn, 0, "ReadArray",
                     Array({Tagged("ref", Array({spawn, 5})), Tagged("ref", Array({spawn, 6}))})}));
    EXPECT_EQ(host.answerTo(2).body[0], "success");
    expectCommand(Array({"GetP", spawn, 5, "length"}), success(2));
    expectCommand(Array({"GetP", spawn, 5, "0"}), success("first"));
    expectCommand(Array({"GetP", spawn, 5, "1"}), success("\xD0\xB2\xD1\x82\xD0\xBE\xD1\x80"));
    Message result = nextCommand();
    EXPECT_EQ(result.body,
              Array({"Invoke", spawn, 6, "success",
                     Array({Tagged("json", Array({"first", "\xD0\xB2\xD1\x82\xD0\xBE\xD1\x80"})),
                            true})}));
    host.send(result.cmdId, true, success(Json::Value()));
    // The array is let go once read, the callback once its call is made.
    awaitReleases(2);
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<int>{5, 6}));
}

TEST_F(RoadTest, ListValueIsThereWhileTheWorkerRuns) {
    host.send(2, false,
              Array({"Invoke", spawn, 0, "ReadArray",
                     Array({Tagged("json", Array({"x"})), Tagged("ref", Array({spawn, 6}))})}));
    Message result = nextCommand();
    EXPECT_EQ(result.body,
              Array({"Invoke", spawn, 6, "success", Array({Tagged("json", Array({"x"})), false})}));
}

TEST_F(RoadTest, FailedArrayReadReachesTheErrorCallback) {
    host.send(2, false,
              Array({"Invoke", spawn, 0, "ReadArray",
                     Array({Tagged("ref", Array({spawn, 5})), Tagged("ref", Array({spawn, 6}))})}));
    Json::Value refusal(Json::objectValue);
    refusal["error"] = "TypeError";
    refusal["message"] = "no length here";
    expectCommand(Array({"GetP", spawn, 5, "length"}), Array({"error", refusal}));
    EXPECT_EQ(nextCommand().body, Array({"Invoke", spawn, 6, "error", Array({"no length here"})}));
}

TEST_F(RoadTest, ValueOfNoListKindIsABadCast) {
    host.send(2, false,
              Array({"Invoke", spawn, 0, "ReadArray",
                     Array({"text", Tagged("ref", Array({spawn, 6}))})}));
    EXPECT_EQ(nextCommand().body, Array({"Invoke", spawn, 6, "error", Array({"bad cast"})}));
}

// Member names, a property and a call, each waited for by a worker through the main thread.
TEST_F(RoadTest, WorkerCallsIntoThePageSynchronously) {
    host.send(
        2, false,
        Array({"Invoke", spawn, 0, "AskFromWorker", Array({Tagged("ref", Array({spawn, 3}))})}));
    expectCommand(Array({"Enum", spawn, 3}),
                  success(Tagged("json", Array({"success", "error", "progress", "label"}))));
    expectCommand(Array({"GetP", spawn, 3, "label"}), success("hi"));
    expectCommand(Array({"Invoke", spawn, 3, "progress", Array({50})}), success(7));
    EXPECT_EQ(nextCommand().body, Array({"Invoke", spawn, 3, "success",
                                         Array({"success,error,progress,label,", "hi", 7})}));
}

TEST_F(RoadTest, DestroyWhileAWorkerWaitsForThePage) {
    host.send(
        2, false,
        Array({"Invoke", spawn, 0, "AskFromWorker", Array({Tagged("ref", Array({spawn, 3}))})}));
    EXPECT_EQ(nextCommand().body, Array({"Enum", spawn, 3}));
    EXPECT_EQ(host.call(3, Array({"Destroy", spawn})).body[0], "success");
    // The worker's call fails; with its spawn gone nothing more reaches the page.
    int next = host.call(4, Array({"New", kMime, Json::Value(Json::objectValue)})).body[1].asInt();
    EXPECT_EQ(host.call(5, Array({"Invoke", next, 0, "Echo", Array({1})})).body, success(1));
}

// Each call that waits on the main thread holds part of its stack: a page that never answers
// gets errors, not a crashed host.
TEST_F(RoadTest, CallsWaitingOnTheMainThreadAreBounded) {
    const uint32_t first = 100, last = 300;
    for (uint32_t id = first; id < last; ++id)
        host.send(id, false,
                  Array({"Invoke", spawn, 0, "CallNow",
                         Array({Tagged("ref", Array({spawn, static_cast<int>(id)}))})}));
    std::map<uint32_t, Message> answers;
    std::vector<Message> waiting;
    while (answers.size() + waiting.size() < last - first) {
        Message m = host.readMessage();
        if (m.isResponse)
            answers[m.cmdId] = m;
        else if (m.body[0] == "RelObj")
            host.send(m.cmdId, true, success(Json::Value()));
        else
            waiting.push_back(m);
    }
    EXPECT_FALSE(waiting.empty());
    EXPECT_FALSE(answers.empty());
    for (const auto& [id, m] : answers)
        EXPECT_EQ(m.body[1]["message"], "Too many calls are waiting for the page") << id;
    for (const Message& m : waiting) host.send(m.cmdId, true, success(m.body[2]));
    for (const Message& m : waiting) {
        uint32_t id = m.body[2].asUInt();
        EXPECT_EQ(host.answerTo(id).body, success(static_cast<int>(id)));
    }
}

// A result longer than the longest string a page holds could never be put together there: its
// delivery fails in the worker, whose error the page gets instead of nothing.
TEST_F(RoadTest, ResultTooLargeForThePageReachesTheErrorCallback) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "half a gigabyte under ThreadSanitizer";
#endif
    const double longestPageText = (1 << 29) - 24;
    host.send(2, false,
              Array({"Invoke", spawn, 0, "DeliverText",
                     Array({longestPageText, Tagged("ref", Array({spawn, 6}))})}));
    Message delivered = nextCommand();
    ASSERT_EQ(delivered.body[3], "error") << delivered.body[3];
    EXPECT_EQ(delivered.body[4][0].asString().rfind("The data is too large", 0), 0u)
        << delivered.body[4][0];
    // Below that bound a long result arrives.
    host.send(3, false,
              Array({"Invoke", spawn, 0, "DeliverText",
                     Array({3 * 1024 * 1024, Tagged("ref", Array({spawn, 7}))})}));
    Message small = nextCommand();
    ASSERT_EQ(small.body[3], "success");
    EXPECT_EQ(small.body[4][0].asString(), std::string(3 * 1024 * 1024, 'x'));
}

TEST_F(RoadTest, ValuesComeBackAsTheyWent) {
    const Json::Value values[] = {
        Json::Value(),
        true,
        0,
        -17,
        2147483647,
        0.5,
        -1e300,
        3000000000.0,
        "",
        "\xD0\xAF \xF0\x9F\x98\x80 \"\\\n\t\x01",
        Tagged("json", Json::Value(Json::objectValue)),
        Tagged("json", Array({1, "a", Json::Value(), Array({true})})),
        Tagged("json", fwtest::FromJson("{\"a\":{\"b\":[1,2]},\"c\":\"d\"}")),
        Tagged("binary", ""),
        Tagged("binary", "AA=="),
        Tagged("binary", "AAEC/f7/"),
    };
    uint32_t id = 10;
    for (const Json::Value& value : values) {
        Message echo = host.call(id++, Array({"Invoke", spawn, 0, "Echo", Array({value})}));
        ASSERT_EQ(echo.body[0], "success") << ToJson(value) << " " << ToJson(echo.body);
        if (value.isNumeric())
            EXPECT_EQ(echo.body[1].asDouble(), value.asDouble()) << ToJson(value);
        else
            EXPECT_EQ(echo.body[1], value) << ToJson(value);
    }
}

TEST_F(RoadTest, ObjectsOfThePluginAreReachedByIdUntilReleased) {
    Message made = host.call(2, Array({"Invoke", spawn, 0, "MakeChild", Array({})}));
    ASSERT_EQ(made.body[1]["$type"], "ref") << ToJson(made.body);
    ASSERT_EQ(made.body[1]["data"][0], spawn);
    int child = made.body[1]["data"][1].asInt();
    EXPECT_NE(child, 0);
    EXPECT_EQ(host.call(3, Array({"Invoke", spawn, child, "Name", Array({})})).body,
              success("child"));
    // Each reference sent has an id of its own.
    int second = host.call(4, Array({"Invoke", spawn, 0, "MakeChild", Array({})}))
                     .body[1]["data"][1]
                     .asInt();
    EXPECT_NE(second, child);
    EXPECT_EQ(host.call(5, Array({"RelObj", spawn, child})).body[0], "success");
    EXPECT_EQ(host.call(6, Array({"Invoke", spawn, child, "Name", Array({})})).body[1]["error"],
              "invalid_id");
    EXPECT_EQ(host.call(7, Array({"Invoke", spawn, second, "Name", Array({})})).body,
              success("child"));
    // The root object lives as long as its spawn.
    EXPECT_EQ(host.call(8, Array({"RelObj", spawn, 0})).body[0], "success");
    EXPECT_EQ(host.call(9, Array({"Invoke", spawn, 0, "Echo", Array({1})})).body, success(1));
}

}  // namespace
