// Drives the native-messaging host process over its standard input and output as the
// browser extension does.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "HostProcess.h"

namespace {

using fwtest::Array;
using fwtest::ByValue;
using fwtest::HostProcess;
using fwtest::Message;
using fwtest::Ref;
using fwtest::ToJson;

const char kOrigin[] = "http://127.0.0.1:8080";
const char kMime[] = "application/x-TesmarBrowserPlugin";

// A default Json::Value is null; commands such as New need a real empty object.
Json::Value Object() { return Json::Value(Json::objectValue); }

Json::Value Control(const char* cmd) {
    Json::Value v = Object();
    v["cmd"] = cmd;
    return v;
}

// A port that serves no plug-in refuses every envelope so.
Json::Value NotCreated() {
    Json::Value v = Object();
    v["status"] = "error";
    v["message"] = "No plug-in has been created on this port";
    return v;
}

// Unlike HostProcess::Envelopes this takes c, n and the text as given, so a test can leave a
// message unfinished or send a piece on its own.
std::string EnvelopeFrame(uint32_t cmdId, const char* type, uint32_t c, uint32_t n,
                          const std::string& msg) {
    Json::Value env = Object();
    env["cmdId"] = cmdId;
    env["type"] = type;
    env["colonyId"] = 0;
    env["c"] = c;
    env["n"] = n;
    env["msg"] = msg;
    return ToJson(env);
}

// The host's peak resident memory so far.
size_t PeakMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The kernel gives the value in kB: "VmHWM:   5120 kB" yields 5120 * 1024 = 5242880 bytes.
    // stoul skips the blanks and stops before the unit. The mark never falls, so tests compare two
    // readings, and only growth past the earlier peak shows.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    throw std::runtime_error("no VmHWM for the host");
}

// Far below what the faults below cost, well above a bounded host's share.
constexpr size_t kMemoryBound = 64 * 1024 * 1024;

// ThreadSanitizer's shadow memory multiplies the resident size of what the host holds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryShows = false;
#else
constexpr bool kMemoryShows = true;
#endif

// The address sanitizer keeps freed memory resident in its quarantine; the bound is about
// what the host holds. Without the sanitizer the option is ignored.
class FreedMemoryReturned {
public:
    FreedMemoryReturned() {
        const char* options = std::getenv("ASAN_OPTIONS");
        if (options) m_saved = options;
        // Options already set are kept in front: "a=1" becomes "a=1:quarantine_size_mb=0".
        std::string ours = m_saved.empty() ? "" : m_saved + ":";
        setenv("ASAN_OPTIONS", (ours + "quarantine_size_mb=0").c_str(), 1);
    }
    ~FreedMemoryReturned() {
        // An empty m_saved stands for a variable that was not set, so it is removed again.
        if (m_saved.empty())
            unsetenv("ASAN_OPTIONS");
        else
            setenv("ASAN_OPTIONS", m_saved.c_str(), 1);
    }

private:
    std::string m_saved;
};

// glibc's decoder: strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsUtf8(std::string text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
    // A character takes at least one byte in UTF-8 and four in UTF-32, so the output always fits
    // and a failure can only come from the input. The four extra bytes keep the buffer from being
    // empty.
    std::string out(4 * text.size() + 4, '\0');
    char* in = &text[0];
    char* to = &out[0];
    size_t inLeft = text.size(), outLeft = out.size();
    size_t r = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    // iconv also fails on a sequence cut off at the end of the text, so a half character does not
    // pass.
    return r != static_cast<size_t>(-1) && inLeft == 0;
}

// A refusal has the body ["error", {"error": kind, "message": text}]; this returns the text and
// ErrorKind the kind. The check on "error" does not stop the test, so the mismatch is reported
// together with the body.
std::string ErrorMessage(const Message& m) {
    EXPECT_EQ(m.body[0], "error") << ToJson(m.body);
    return m.body[1]["message"].asString();
}

std::string ErrorKind(const Message& m) {
    EXPECT_EQ(m.body[0], "error") << ToJson(m.body);
    return m.body[1]["error"].asString();
}

class HostTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test has its own process and no
    // spawn or attribute carries over. Two origins are listed so that a test can try a second
    // allowed one.
    HostProcess host{{kOrigin, "https://portal.example"}};
};

TEST_F(HostTest, ListsThePlugin) {
    // Answered without a create: list is a control command and needs no spawn.
    Json::Value list = host.control(Control("list"));
    ASSERT_EQ(list["status"], "success");
    // The size is asserted first because the lines below index the first entry.
    ASSERT_EQ(list["list"].size(), 1u);
    const Json::Value& plugin = list["list"][0];
    EXPECT_EQ(plugin["name"], "TesmarBrowserPlugin");
    // The Windows-1251 description arrives as UTF-8.
    EXPECT_EQ(plugin["description"],
              "\xD0\x9C\xD0\xBE\xD0\xB4\xD1\x83\xD0\xBB\xD1\x8C \xD0\xB4\xD0\xBB\xD1\x8F "
              "\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD1\x8B \xD1\x81 "
              "\xD1\x8D\xD0\xBB\xD0\xB5\xD0\xBA\xD1\x82\xD1\x80\xD0\xBE\xD0\xBD\xD0\xBD\xD0\xBE"
              "\xD0\xB9 \xD0\xBF\xD0\xBE\xD0\xB4\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C\xD1\x8E "
              "\xD0\xBD\xD0\xB0 \xD0\xB2\xD0\xB5\xD0\xB1-\xD0\xBF\xD0\xBE\xD1\x80\xD1\x82"
              "\xD0\xB0\xD0\xBB\xD0\xB0\xD1\x85");
    EXPECT_EQ(plugin["version"], "1.0.42.0");
    EXPECT_EQ(plugin["mimetypes"], Array({kMime}));
    EXPECT_TRUE(plugin["product"].isString());
    EXPECT_TRUE(plugin["vendor"].isString());
}

// A null origin leaves the field out of the request, while "" sends it empty; both must be
// refused.
struct CreateCase {
    const char* origin;
    const char* mimetype;
    bool allowed;
};

class CreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateTest, AcceptsOnlyListedOriginsAndTheOwnMimeType) {
    HostProcess host({kOrigin, "https://portal.example"});
    Json::Value create = Control("create");
    create["mimetype"] = GetParam().mimetype;
    if (GetParam().origin) create["origin"] = GetParam().origin;
    Json::Value answer = host.control(create);
    if (GetParam().allowed) {
        EXPECT_EQ(answer["status"], "success");
        EXPECT_EQ(answer["plugin"], "TesmarBrowserPlugin");
        // A success status alone proves little, so the accepted port is also used to make a spawn.
        Message spawned = host.call(1, Array({"New", kMime, Object()}));
        EXPECT_EQ(spawned.body[0], "success") << ToJson(spawned.body);
    } else {
        EXPECT_EQ(answer["status"], "error");
        EXPECT_TRUE(answer["message"].isString());
        // Nothing of the plug-in can be reached then.
        host.send(1, false, Array({"New", kMime, Object()}));
        // The refusal comes as a plain control frame without a cmdId. That is why the command went
        // out with send: call would end in readMessage, which throws on anything but an envelope.
        EXPECT_EQ(fwtest::FromJson(host.readFrame()), NotCreated());
    }
}

// The refused origins include near misses: port 8081 beside the listed 8080, and a host name that
// merely begins with a listed one, which a prefix comparison would let through. The last case has
// a listed origin, so only its MIME type can be the reason.
INSTANTIATE_TEST_SUITE_P(Origins, CreateTest,
                         ::testing::Values(CreateCase{kOrigin, kMime, true},
                                           CreateCase{"https://portal.example", kMime, true},
                                           CreateCase{"https://evil.example", kMime, false},
                                           CreateCase{"http://127.0.0.1:8081", kMime, false},
                                           CreateCase{"https://portal.example.evil", kMime, false},
                                           CreateCase{"", kMime, false},
                                           CreateCase{nullptr, kMime, false},
                                           CreateCase{kOrigin, "application/x-other", false}));

TEST(HostOriginsTest, NoOriginsFileAllowsNothing) {
    // The constructor still writes the origins file, here without a single line, so what is tested
    // is an empty list.
    HostProcess host({});
    Json::Value create = Control("create");
    create["mimetype"] = kMime;
    create["origin"] = kOrigin;
    EXPECT_EQ(host.control(create)["status"], "error");
}

TEST_F(HostTest, OnePortServesOneOrigin) {
    host.start(kOrigin);
    Json::Value create = Control("create");
    create["mimetype"] = kMime;
    create["origin"] = "https://portal.example";
    // This origin is on the list too, so the refusal can only come from the create that start
    // already made.
    EXPECT_EQ(host.control(create)["status"], "error");
}

TEST_F(HostTest, ReachesTheRootObject) {
    int spawn = host.start(kOrigin);

    // Object 0 is the root object of the spawn. Enum returns its member names as one tagged "json"
    // value, hence the step through "data" below.
    Message names = host.call(2, Array({"Enum", spawn, 0}));
    ASSERT_EQ(names.body[0], "success") << ToJson(names.body);
    ASSERT_EQ(names.body[1]["$type"], "json");
    std::vector<std::string> members;
    for (const auto& n : names.body[1]["data"]) members.push_back(n.asString());
    // Looks for a few names only, so the module may gain members without breaking the test.
    for (const char* expected : {"Test", "Version", "TestResult", "SignData", "qzPKCS11_Sign"})
        EXPECT_NE(std::find(members.begin(), members.end(), expected), members.end()) << expected;

    Message version = host.call(3, Array({"GetP", spawn, 0, "Version"}));
    EXPECT_EQ(version.body, Array({"success", "1.0.42.0"}));

    // The property cannot be changed from the page.
    EXPECT_EQ(host.call(4, Array({"SetP", spawn, 0, "Version", "2"})).body[0], "success");
    // The write is answered with success all the same; only reading the property again shows that
    // it had no effect.
    EXPECT_EQ(host.call(5, Array({"GetP", spawn, 0, "Version"})).body,
              Array({"success", "1.0.42.0"}));

    // Invoke takes its arguments as one array, so a call without arguments still needs the empty
    // one.
    Message test = host.call(6, Array({"Invoke", spawn, 0, "Test", Array({})}));
    EXPECT_EQ(ErrorMessage(test), "\xD0\xAF 32");
}

TEST_F(HostTest, ScriptErrorsCarryTheFrameworkText) {
    int spawn = host.start(kOrigin);
    EXPECT_EQ(ErrorMessage(host.call(2, Array({"Invoke", spawn, 0, "NoSuchMember", Array({})}))),
              "The specified member does not exist: NoSuchMember");
    // One argument is given, and the message counts from one, so it names the second, the callback
    // object that TestResult calls back.
    EXPECT_EQ(ErrorMessage(host.call(
                  3, Array({"Invoke", spawn, 0, "TestResult", Array({ByValue(Object())})}))),
              "Error: Argument 2 is not optional.");
    EXPECT_EQ(ErrorMessage(host.call(4, Array({"GetP", spawn, 0, "NoSuchProperty"}))),
              "The specified member does not exist: NoSuchProperty");
}

// TestResult calls the page's success while the page's call is still running: the host
// must go on serving the page meanwhile.
TEST_F(HostTest, TestResultCallsSuccessOnTheCallbackObject) {
    int spawn = host.start(kOrigin);
    // 7 is an id the page gives its own object; the host only hands it back. send is used and not
    // call, because the answer to 2 arrives only after this test has answered the host's own
    // command. call would queue that command and wait until the patience ran out.
    host.send(2, false,
              Array({"Invoke", spawn, 0, "TestResult", Array({ByValue(Object()), Ref(spawn, 7)})}));
    Message success = host.readMessage();
    ASSERT_FALSE(success.isResponse) << ToJson(success.body);
    ASSERT_EQ(success.body[0], "Invoke");
    // A command of the host has the same shape as one of the page: name, spawn, object, member,
    // arguments.
    EXPECT_EQ(success.body[1], spawn);
    EXPECT_EQ(success.body[2], 7);
    EXPECT_EQ(success.body[3], "success");
    EXPECT_EQ(success.body[4], Array({"TestString",
                                      "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82\xD0\xBE\xD0\xB2\xD0\xB0\xD1"
                                      "\x8F \xD0\xA1\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0"}));

    // Another command of the page while success is still running.
    EXPECT_EQ(host.call(3, Array({"GetP", spawn, 0, "Version"})).body,
              Array({"success", "1.0.42.0"}));

    // The answer carries the host's cmdId, not the 2 of the page's call. It lets success return,
    // and with it TestResult.
    host.send(success.cmdId, true, Array({"success", Json::Value()}));
    // The release must follow this answer: had it come earlier, answerTo would have put it into
    // others() and the readMessage below would find nothing.
    Message done = host.answerTo(2);
    EXPECT_EQ(done.body, Array({"success", Json::Value()}));

    // The host lets the callback object go once it is done with it.
    Message release = host.readMessage();
    EXPECT_EQ(release.body, Array({"RelObj", spawn, 7}));
}

TEST_F(HostTest, EndOfInputEndsTheHostWhileItWaitsForThePage) {
    int spawn = host.start(kOrigin);
    host.send(2, false,
              Array({"Invoke", spawn, 0, "TestResult", Array({ByValue(Object()), Ref(spawn, 7)})}));
    Message success = host.readMessage();
    ASSERT_EQ(success.body[0], "Invoke");
    // Closes the input while success is still unanswered. A host stuck waiting for the page would
    // be killed after the patience and give -1, which WIFEXITED does not accept. The destructor
    // finds no process any more, so the status must be checked here.
    int status = host.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Longer than a frame either way: the page's pieces are joined, the host's answer is split
// into frames the browser accepts.
TEST_F(HostTest, LongTextsTravelInPiecesBothWays) {
    int spawn = host.start(kOrigin);
    std::string text;
    // Mixes characters of one to four bytes with quotes, a backslash and control characters, so
    // both the cuts between pieces and the double escaping are put to work.
    const std::string pattern =
        "\xD0\x9F\xD0\xBE\xD0\xB4\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C \"quoted\" \\ \n\t\x01 "
        "\xF0\x9F\x98\x80 abc ";
    while (text.size() < 3 * 1024 * 1024) text += pattern;

    // The odd piece size keeps the cuts off round offsets, so they can fall inside a character and
    // Envelopes has to move them back.
    host.send(2, false, Array({"Invoke", spawn, 0, "setAttribute", Array({"big", text})}),
              512 * 1024 - 7);
    EXPECT_EQ(host.answerTo(2).body[0], "success");

    host.send(3, false, Array({"Invoke", spawn, 0, "getAttribute", Array({"big"})}));
    Message answer = host.answerTo(3);
    // The text alone is at least 3 MiB and a frame may hold 1 MiB, envelope included, so three
    // frames cannot be enough.
    EXPECT_GT(answer.pieces, 3u);
    EXPECT_LE(answer.largestFrame, 1024u * 1024u);
    ASSERT_EQ(answer.body[0], "success");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(answer.body[1].asString() == text);
}

TEST_F(HostTest, DestroyEndsTheSpawn) {
    int spawn = host.start(kOrigin);
    EXPECT_EQ(host.call(2, Array({"Destroy", spawn})).body[0], "success");
    // The port itself lives on after Destroy: the command still gets an enveloped answer, and New
    // works again below.
    EXPECT_EQ(ErrorKind(host.call(3, Array({"GetP", spawn, 0, "Version"}))), "invalid_id");
    int next = host.call(4, Array({"New", kMime, Object()})).body[1].asInt();
    // A number used again at once would let a late command for the old spawn reach the new one.
    EXPECT_NE(next, spawn);
    EXPECT_EQ(host.control(Control("destroy"))["status"], "success");
    // The control command takes the remaining spawn with it. The error is still an enveloped
    // invalid_id and not the refusal of a port that never had a create.
    EXPECT_EQ(ErrorKind(host.call(5, Array({"GetP", next, 0, "Version"}))), "invalid_id");
}

// The command is kept as raw text and not as a Json::Value, since some cases are not JSON at all.
struct BadCommand {
    const char* name;
    std::string msg;  // "$S" stands for the spawn id
    const char* kind;
};

class BadCommandTest : public ::testing::TestWithParam<BadCommand> {};

TEST_P(BadCommandTest, IsAnsweredWithAnErrorAndTheHostGoesOn) {
    HostProcess host({kOrigin});
    int spawn = host.start(kOrigin);
    std::string msg = GetParam().msg;
    // With spawn 1, ["GetP",$S,0,5] becomes ["GetP",1,0,5]. The digits put in never contain the
    // mark, so the loop ends.
    for (size_t at; (at = msg.find("$S")) != std::string::npos;)
        msg.replace(at, 2, std::to_string(spawn));
    Json::Value env = Object();
    env["cmdId"] = 9;
    env["type"] = "cmd";
    env["colonyId"] = 0;
    env["c"] = 1;
    env["n"] = 1;
    env["msg"] = msg;
    host.sendFrame(ToJson(env));
    EXPECT_EQ(ErrorKind(host.answerTo(9)), GetParam().kind);
    // The same spawn must still answer, so the bad command has cost neither the host nor the
    // page's object.
    EXPECT_EQ(host.call(10, Array({"GetP", spawn, 0, "Version"})).body,
              Array({"success", "1.0.42.0"}));
}

// The kinds tell apart text that does not parse (invalid_json), a command of the wrong name or
// shape (unknown_command, bad_command), ids that name nothing (invalid_id) and arguments whose tag
// is missing or unknown or whose data does not fit it (invalid_value). A page may react to the
// kind, so a case moving to another kind changes the protocol. DeepNesting opens 100000 arrays:
// the reader has to give up at some depth instead of recursing until the stack is used up.
INSTANTIATE_TEST_SUITE_P(
    Malformed, BadCommandTest,
    ::testing::Values(
        BadCommand{"NotJson", "[\"GetP\", 1,", "invalid_json"},
        BadCommand{"TrailingText", "[\"GetP\",$S,0,\"Version\"] x", "invalid_json"},
        BadCommand{"DeepNesting", std::string(100000, '['), "invalid_json"},
        BadCommand{"NotAnArray", "{\"GetP\":1}", "bad_command"},
        BadCommand{"EmptyArray", "[]", "bad_command"},
        BadCommand{"UnknownCommand", "[\"Frobnicate\",$S,0]", "unknown_command"},
        BadCommand{"MissingArgument", "[\"GetP\",$S,0]", "bad_command"},
        BadCommand{"ExtraArgument", "[\"GetP\",$S,0,\"Version\",1]", "bad_command"},
        BadCommand{"NameNotText", "[\"GetP\",$S,0,5]", "bad_command"},
        BadCommand{"UnknownSpawn", "[\"GetP\",999,0,\"Version\"]", "invalid_id"},
        BadCommand{"NegativeSpawn", "[\"GetP\",-1,0,\"Version\"]", "invalid_id"},
        BadCommand{"FractionalObject", "[\"GetP\",$S,0.5,\"Version\"]", "invalid_id"},
        BadCommand{"UnknownObject", "[\"GetP\",$S,42,\"Version\"]", "invalid_id"},
        BadCommand{"ReleaseUnknownObject", "[\"RelObj\",$S,42]", "invalid_id"},
        BadCommand{"ArgsNotAnArray", "[\"Invoke\",$S,0,\"Test\",{}]", "bad_command"},
        BadCommand{"UntaggedArray", "[\"Invoke\",$S,0,\"getAttribute\",[[1]]]", "invalid_value"},
        BadCommand{"UntaggedObject", "[\"Invoke\",$S,0,\"getAttribute\",[{\"a\":1}]]",
                   "invalid_value"},
        BadCommand{"UnknownTag",
                   "[\"Invoke\",$S,0,\"getAttribute\",[{\"$type\":\"date\",\"data\":1}]]",
                   "invalid_value"},
        BadCommand{"RefToOtherSpawn",
                   "[\"Invoke\",$S,0,\"getAttribute\",[{\"$type\":\"ref\",\"data\":[999,1]}]]",
                   "invalid_id"},
        BadCommand{"RefNotAPair",
                   "[\"Invoke\",$S,0,\"getAttribute\",[{\"$type\":\"ref\",\"data\":[$S]}]]",
                   "invalid_value"},
        BadCommand{"BadBase64",
                   "[\"Invoke\",$S,0,\"getAttribute\",[{\"$type\":\"binary\",\"data\":\"@@\"}]]",
                   "invalid_value"},
        BadCommand{"NewWithUnknownType", "[\"New\",\"text/plain\",{}]", "bad_command"}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames the host cannot take as a command at all: it says so and stays up.
TEST_F(HostTest, MalformedFramesGetControlErrors) {
    // Never closed, and nested in the frame itself, where DeepNesting above has it inside msg.
    const std::string deep = "{\"cmd\":" + std::string(100000, '[');
    for (const std::string& frame : {std::string(), std::string("not json"), std::string("[1,2]"),
                                     std::string("{\"neither\":1}"), std::string("{\"cmd\":5}"),
                                     std::string("{\"cmd\":\"frobnicate\"}"),
                                     std::string("{\"cmdId\":-3,\"msg\":\"[]\"}"), deep}) {
        // The first frame is a bare length of zero. None of these offers a usable cmdId, not even
        // the one with -3, so the errors come as plain control frames.
        host.sendFrame(frame);
        Json::Value answer = fwtest::FromJson(host.readFrame());
        EXPECT_EQ(answer["status"], "error") << frame.substr(0, 40);
        EXPECT_TRUE(answer["message"].isString()) << frame.substr(0, 40);
    }
    // One answer was read per frame. A surplus error would be taken for the answer to list and
    // fail here.
    EXPECT_EQ(host.control(Control("list"))["status"], "success");
}

TEST_F(HostTest, BadEnvelopesAreAnsweredForTheirCmdId) {
    int spawn = host.start(kOrigin);
    // The msg is missing, then a number, then fine but with a colonyId other than 0. The cmdId can
    // be read each time, so the error comes in an envelope under 20, and the number can be used
    // again at once.
    for (const char* frame :
         {"{\"cmdId\":20,\"type\":\"cmd\",\"colonyId\":0,\"c\":1,\"n\":1}",
          "{\"cmdId\":20,\"type\":\"cmd\",\"colonyId\":0,\"c\":1,\"n\":1,\"msg\":5}",
          "{\"cmdId\":20,\"type\":\"cmd\",\"colonyId\":3,\"c\":1,\"n\":1,\"msg\":\"[]\"}"}) {
        host.sendFrame(frame);
        Message answer = host.answerTo(20);
        EXPECT_EQ(answer.body[0], "error") << frame;
    }
    EXPECT_EQ(host.call(21, Array({"GetP", spawn, 0, "Version"})).body[0], "success");
}

TEST_F(HostTest, OversizedFrameIsRefusedAndSkipped) {
    int spawn = host.start(kOrigin);
    uint32_t length = 17 * 1024 * 1024;
    // The whole 17 MiB body follows, so the host can skip exactly that many bytes to the next
    // frame. One that lost its place would take "xxxx" for a length, and the call below would go
    // unanswered.
    host.sendBytes(std::string(reinterpret_cast<const char*>(&length), 4) +
                   std::string(length, 'x'));
    Json::Value refused = fwtest::FromJson(host.readFrame());
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(host.call(2, Array({"GetP", spawn, 0, "Version"})).body[0], "success");
}

// The browser sends nothing longer than its own limit: a longer length is no frame, and no
// amount of skipping finds the next one.
TEST_F(HostTest, LengthPastAnyFrameOfTheBrowserEndsTheConnection) {
    host.start(kOrigin);
    uint32_t length = 0xFFFFFFFF;
    // The bytes after the length look like a command on purpose: a host that went on reading them
    // as a frame would answer with the list.
    host.sendBytes(std::string(reinterpret_cast<const char*>(&length), 4) + "{\"cmd\":\"list\"}");
    Json::Value refused = fwtest::FromJson(host.readFrame());
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(refused["message"], "Message too long: the connection ends");
    // The empty text means the host closed its output by itself, while its input was still open.
    EXPECT_EQ(host.readFrame(), "");
    int status = host.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Before a create the port takes nothing but control commands: an envelope, a piece of one
// or an answer gets a control error and leaves nothing behind.
TEST_F(HostTest, EnvelopesBeforeCreateAreRefusedAndNothingOfThemIsKept) {
    // Three kinds of envelope: the first half of a command, a complete New, and an answer to
    // nothing.
    host.sendFrame(EnvelopeFrame(5, "cmd", 2, 1, "[\"GetP\","));
    host.sendFrame(EnvelopeFrame(6, "cmd", 1, 1, ToJson(Array({"New", kMime, Object()}))));
    host.sendFrame(EnvelopeFrame(7, "resp", 1, 1, ToJson(Array({"success", Json::Value()}))));
    host.sendFrame(ToJson(Control("list")));
    std::vector<Json::Value> refusals;
    // The answer to list marks the end: whatever comes before it belongs to the three envelopes,
    // and there must be exactly one refusal for each.
    for (Json::Value answer; !(answer = fwtest::FromJson(host.readFrame())).isMember("list");)
        refusals.push_back(answer);
    EXPECT_EQ(refusals, std::vector<Json::Value>(3, NotCreated()));

    int spawn = host.start(kOrigin);
    // Had the first half been kept, the two would now join to a valid GetP and succeed. The
    // "chunk" error shows that the host sees a message starting with its second piece.
    host.sendFrame(EnvelopeFrame(5, "cmd", 2, 2, std::to_string(spawn) + ",0,\"Version\"]"));
    EXPECT_EQ(ErrorKind(host.answerTo(5)), "chunk");
}

// A page may send its first command before the answer to its create has arrived.
TEST_F(HostTest, EnvelopesRightAfterACreateFollowItsOutcome) {
    Json::Value refused = Control("create");
    refused["mimetype"] = kMime;
    refused["origin"] = "https://evil.example";
    Json::Value allowed = refused;
    allowed["origin"] = kOrigin;
    std::string bytes;
    for (const std::string& frame :
         {ToJson(refused), EnvelopeFrame(1, "cmd", 1, 1, ToJson(Array({"New", kMime, Object()}))),
          ToJson(allowed),
          EnvelopeFrame(2, "cmd", 1, 1, ToJson(Array({"New", kMime, Object()})))}) {
        uint32_t length = static_cast<uint32_t>(frame.size());
        bytes += std::string(reinterpret_cast<const char*>(&length), 4) + frame;
    }
    // All four frames go out in one piece before any answer is read, so the envelopes are not held
    // back until their create is answered.
    host.sendBytes(bytes);
    EXPECT_EQ(fwtest::FromJson(host.readFrame())["status"], "error");
    // Command 1 followed the refused create and gets the port's refusal. Command 2 followed the
    // allowed one and is served, so each envelope is judged by the creates before it.
    EXPECT_EQ(fwtest::FromJson(host.readFrame()), NotCreated());
    EXPECT_EQ(fwtest::FromJson(host.readFrame())["status"], "success");
    EXPECT_EQ(host.answerTo(2).body[0], "success");
}

struct PendingCase {
    const char* name;
    bool created;
    uint32_t messages;   // sent side by side
    uint32_t sent;       // pieces sent of each
    uint32_t announced;  // its "c"
};

class PendingPiecesTest : public ::testing::TestWithParam<PendingCase> {
protected:
    // Must stay above host: members are built in this order, and the host copies the environment
    // when it starts.
    FreedMemoryReturned quarantine;
    HostProcess host{{kOrigin}};
};

// Unfinished messages cost the host their entries and their bytes: both are bounded before
// and after the create, and every message gets one answer.
TEST_P(PendingPiecesTest, CostBoundedMemoryAndGetOneAnswerEach) {
    if (!kMemoryShows) GTEST_SKIP() << "the host's memory does not show under ThreadSanitizer";
    const PendingCase& c = GetParam();
    int spawn = 0;
    if (c.created)
        spawn = host.start(kOrigin);
    else
        host.control(Control("list"));
    // Read after a full exchange, so the cost of starting and of the first answer lies in the
    // baseline.
    const size_t start = PeakMemory(host.pid());
    // Blanks between JSON tokens mean nothing, so first, blanks and "]" join to a valid GetP; the
    // messages are large but not malformed.
    const std::string first = "[\"GetP\"," + std::to_string(spawn) + ",0,\"Version\"";
    const std::string blanks(256 * 1024, ' ');
    // Piece numbers run in the outer loop, so all messages are open before any gets its second
    // piece. 400 messages with 256 KiB each would hold 100 MiB at once, past the bound of 64 MiB;
    // so would one message of 400 such pieces.
    for (uint32_t n = 1; n <= c.sent; ++n)
        for (uint32_t m = 0; m < c.messages; ++m)
            host.sendFrame(EnvelopeFrame(100 + m, "cmd", c.announced, n,
                                         n == 1             ? first + blanks
                                         : n == c.announced ? "]"
                                                            : blanks));
    if (c.created) {
        // Waiting for 99 moves the answers that came before it into others(), where they are
        // counted.
        EXPECT_EQ(host.call(99, Array({"GetP", spawn, 0, "Version"})).body[0], "success");
        std::map<uint32_t, int> answers;
        for (const Message& m : host.others()) answers[m.cmdId]++;
        // Exactly one each: a message refused at its first piece must not be refused again when
        // the second arrives.
        for (uint32_t m = 0; m < c.messages; ++m) EXPECT_EQ(answers[100 + m], 1) << 100 + m;
    } else {
        host.sendFrame(ToJson(Control("list")));
        size_t answers = 0, refused = 0;
        for (Json::Value answer; !(answer = fwtest::FromJson(host.readFrame())).isMember("list");
             ++answers)
            refused += answer == NotCreated();
        // Without a create each envelope is refused on its own, so pieces are counted and not
        // messages: 400 messages of 2 pieces give 800 refusals.
        EXPECT_EQ(answers, c.messages * c.sent);
        EXPECT_EQ(refused, answers);
    }
    EXPECT_LT(PeakMemory(host.pid()) - start, kMemoryBound) << "grew from " << start;
}

// The cases that announce 1000000 pieces send 400, so their message never completes and the
// closing "]" is never sent.
INSTANTIATE_TEST_SUITE_P(
    Pieces, PendingPiecesTest,
    ::testing::Values(PendingCase{"ManyMessagesBeforeCreate", false, 400, 2, 2},
                      PendingCase{"ManyPiecesBeforeCreate", false, 1, 400, 1000000},
                      PendingCase{"ManyMessages", true, 400, 2, 2},
                      PendingCase{"ManyPieces", true, 1, 400, 1000000}),
    [](const auto& info) { return std::string(info.param.name); });

// Small values cost a tree many times their text: a frame or a message of them is refused
// before its tree outgrows a multiple of its size.
std::string Zeros(size_t size) {
    // Zeros(5) grows from "[0" to "[0,0,0" and ends as "[0,0,0]", so the result is a little longer
    // than asked. There is one value for every two bytes or so: 4 MiB hold about two million.
    std::string zeros = "[0";
    while (zeros.size() < size) zeros += ",0";
    return zeros + "]";
}

class ParseCostTest : public ::testing::Test {
protected:
    FreedMemoryReturned quarantine;
    HostProcess host{{kOrigin}};
};

TEST_F(ParseCostTest, FrameOfSmallValuesIsRefusedWithinABoundedCost) {
    if (!kMemoryShows) GTEST_SKIP() << "the host's memory does not show under ThreadSanitizer";
    host.control(Control("list"));
    const size_t start = PeakMemory(host.pid());
    // Valid JSON and far shorter than the frame that is refused for its length, so only the number
    // of values can be the reason.
    host.sendFrame("{\"x\":" + Zeros(4 * 1024 * 1024) + "}");
    Json::Value refused = fwtest::FromJson(host.readFrame());
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(refused["message"], "Message too large to read");
    EXPECT_LT(PeakMemory(host.pid()) - start, kMemoryBound) << "grew from " << start;
    EXPECT_EQ(host.control(Control("list"))["status"], "success");
}

TEST_F(ParseCostTest, MessageOfSmallValuesIsRefusedWithinABoundedCost) {
    if (!kMemoryShows) GTEST_SKIP() << "the host's memory does not show under ThreadSanitizer";
    int spawn = host.start(kOrigin);
    const size_t start = PeakMemory(host.pid());
    // To the reader of the envelope msg is a single string; its values show only when the joined
    // text is parsed. That is the second place where the cost has to be bounded.
    const std::string msg =
        "[\"Invoke\"," + std::to_string(spawn) +
        ",0,\"getAttribute\",[{\"$type\":\"json\",\"data\":" + Zeros(2 * 1024 * 1024) + "}]]";
    const size_t piece = 512 * 1024;
    // Rounds up: the text is slightly over 2 MiB, so with pieces of 512 KiB it takes five, the
    // last one very short.
    const uint32_t count = static_cast<uint32_t>((msg.size() + piece - 1) / piece);
    for (uint32_t n = 1; n <= count; ++n)
        host.sendFrame(EnvelopeFrame(2, "cmd", count, n, msg.substr((n - 1) * piece, piece)));
    Message refused = host.answerTo(2);
    // The message has a cmdId, so the refusal is an enveloped error with a kind, where a whole
    // frame gets a control error.
    EXPECT_EQ(ErrorKind(refused), "invalid_json");
    EXPECT_EQ(ErrorMessage(refused), "Message too large to read");
    EXPECT_LT(PeakMemory(host.pid()) - start, kMemoryBound) << "grew from " << start;
    EXPECT_EQ(host.call(3, Array({"GetP", spawn, 0, "Version"})).body[0], "success");
}

// The host's reader takes strings of valid UTF-8 only, so that nothing it quotes back can
// break the browser's port.
TEST_F(HostTest, InvalidUtf8IsRefusedAndNeverWrittenBack) {
    for (const char* bytes :
         {"\xFF\xFE", "\x80", "a\xBF", "\xC0\xAF", "\xC0\x80", "\xE0\x80\xAF", "\xF0\x80\x80\xAF",
          "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xE2\x82"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
        // Put together by hand so that the bytes reach the host unchanged. They stand in "cmd",
        // whose value an error about an unknown command might quote.
        host.sendFrame(std::string("{\"cmd\":\"") + bytes + "\"}");
        std::string frame = host.readFrame();
        // The raw frame is checked before it is parsed, so the result does not depend on how the
        // JSON reader treats such bytes.
        EXPECT_TRUE(IsUtf8(frame)) << frame;
        EXPECT_EQ(fwtest::FromJson(frame)["status"], "error");
    }
    EXPECT_EQ(host.control(Control("list"))["status"], "success");
}

// The longest text a page holds (V8's string limit): no message of a page is longer.
constexpr size_t kLongestPageText = (size_t{1} << 29) - 24;

// An envelope around a piece that needs no escaping, made without a JSON tree of it.
std::string PlainEnvelope(uint32_t cmdId, uint32_t c, uint32_t n, const std::string& piece) {
    // The piece goes in as it is, so the caller must already have escaped quotes and backslashes
    // in it.
    return "{\"cmdId\":" + std::to_string(cmdId) +
           ",\"type\":\"cmd\",\"colonyId\":0,\"c\":" + std::to_string(c) +
           ",\"n\":" + std::to_string(n) + ",\"msg\":\"" + piece + "\"}";
}

// The first piece of a call of setAttribute("big", text) with the text's first bytes.
std::string FirstPiece(uint32_t cmdId, uint32_t c, int spawn, const std::string& text) {
    // Two bytes in the frame, but a single quote once the host has read the envelope. Sizes of
    // messages count the second form.
    const std::string escapedQuote = "\\\"";
    const std::string start = escapedQuote + "Invoke" + escapedQuote + "," + std::to_string(spawn) +
                              ",0," + escapedQuote + "setAttribute" + escapedQuote + ",[" +
                              escapedQuote + "big" + escapedQuote + "," + escapedQuote;
    // Leaves the string and both arrays open; the last piece has to close them with an escaped
    // quote and "]]".
    return PlainEnvelope(cmdId, c, 1, "[" + start + text);
}

// The host's memory for a message of half a gigabyte is no matter of threads, and its shadow
// under ThreadSanitizer would be several times that.
class LargeMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests of derived fixtures need
        // no check of their own.
        if (!kMemoryShows) GTEST_SKIP() << "half a gigabyte under ThreadSanitizer";
        spawn = host.start(kOrigin);
    }
    FreedMemoryReturned quarantine;
    HostProcess host{{kOrigin}};
    int spawn = 0;
};

// The page client cannot send a message longer than its longest string: the road takes one
// that long, data in pieces as the page client cuts them.
TEST_F(LargeMessageTest, TheLongestMessageOfAPageIsTaken) {
    // Counts the prefix as the host sees it after unescaping, and must match what FirstPiece
    // writes. For a one-digit spawn it is 37 bytes.
    const size_t start =
        std::string("[\"Invoke\"," + std::to_string(spawn) + ",0,\"setAttribute\",[\"big\",\"")
            .size();
    const size_t end = std::string("\"]]").size();
    const size_t piece = 512 * 1024;
    const size_t text = kLongestPageText - start - end;
    // start + text + end is exactly kLongestPageText, 536870888 bytes, which is 24 short of 1024
    // full pieces, so count is 1024.
    const uint32_t count = static_cast<uint32_t>((start + text + end + piece - 1) / piece);
    const std::string full(piece, 'A');
    // Dropping start bytes of the filler makes the first piece, prefix included, exactly one piece
    // long.
    host.sendFrame(FirstPiece(2, count, spawn, full.substr(start)));
    for (uint32_t n = 2; n < count; ++n) host.sendFrame(PlainEnvelope(2, count, n, full));
    // What the first piece and the count - 2 full ones leave over. With a prefix of 37 bytes that
    // is 524261, and the closing 3 bytes bring the last piece to 524264.
    const size_t last = text - (piece - start) - (count - 2) * piece;
    host.sendFrame(PlainEnvelope(2, count, count, std::string(last, 'A') + "\\\"]]"));
    EXPECT_EQ(host.answerTo(2).body, Array({"success", Json::Value()}));
}

struct TooLargeCase {
    const char* name;
    uint32_t count;  // announced and sent after the first piece
    size_t piece;    // bytes of each later piece
};

class TooLargeTest : public LargeMessageTest, public ::testing::WithParamInterface<TooLargeCase> {};

// Past the road's bounds a call still gets its one answer, and the answer says why.
TEST_P(TooLargeTest, IsAnsweredOnceSayingTheDataIsTooLarge) {
    const TooLargeCase& c = GetParam();
    // Every announced piece is sent, but the string is never closed. The expected kind is
    // too_large all the same, so size has to be judged before syntax.
    host.sendFrame(
        EnvelopeFrame(40, "cmd", c.count, 1,
                      "[\"Invoke\"," + std::to_string(spawn) + ",0,\"setAttribute\",[\"big\",\""));
    const std::string piece(c.piece, 'A');
    for (uint32_t n = 2; n <= c.count; ++n) host.sendFrame(PlainEnvelope(40, c.count, n, piece));
    Message refused = host.answerTo(40);
    EXPECT_EQ(ErrorKind(refused), "too_large");
    EXPECT_NE(ErrorMessage(refused).find("The data is too large"), std::string::npos)
        << ErrorMessage(refused);
    // Pieces may still have been on their way when the refusal was written; this exchange makes
    // sure the host has read them all before others() is checked for a second answer.
    EXPECT_EQ(host.call(41, Array({"GetP", spawn, 0, "Version"})).body[0], "success");
    for (const Message& m : host.others()) EXPECT_NE(m.cmdId, 40u) << ToJson(m.body);
}

// Each case passes one bound only. 8192 later pieces of 16 bytes are just 128 KiB, so there the
// count decides. 33 later pieces of 16 MiB less 256 bytes come to nearly 528 MiB, so there the
// bytes decide; the 256 leave room for the envelope in a 16 MiB frame.
INSTANTIATE_TEST_SUITE_P(
    Bounds, TooLargeTest,
    ::testing::Values(TooLargeCase{"MorePiecesThanTheLongestMessageTakes", 8193, 16},
                      // Pieces as long as a frame may be, together past half a gigabyte.
                      TooLargeCase{"MoreBytesThanTheLongestMessage", 34, 16 * 1024 * 1024 - 256}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChunkCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // (c, n) in sending order
};

class ChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkTest, ContradictingPiecesGetOneErrorAndTheConnectionStays) {
    HostProcess host({kOrigin});
    int spawn = host.start(kOrigin);
    // cmdId and text stay the same throughout, so the pieces differ in c and n alone.
    for (auto [c, n] : GetParam().pieces) {
        Json::Value env = Object();
        env["cmdId"] = 30;
        env["type"] = "cmd";
        env["colonyId"] = 0;
        env["c"] = c;
        env["n"] = n;
        env["msg"] = "[\"GetP\",";
        host.sendFrame(ToJson(env));
    }
    // The text is unfinished JSON, but the numbering has to be refused first: the kind is "chunk"
    // and not "invalid_json".
    EXPECT_EQ(ErrorKind(host.answerTo(30)), "chunk");
    EXPECT_EQ(host.call(31, Array({"GetP", spawn, 0, "Version"})).body[0], "success");
    // Nothing more came for cmdId 30.
    for (const Message& m : host.others()) EXPECT_NE(m.cmdId, 30u) << ToJson(m.body);
}

// In OtherCount and StartsLate one more piece follows the contradicting one; it must be dropped
// without a second error. n counts from 1, so a piece 3 of 2 and a piece 0 of 0 are both wrong on
// their own.
INSTANTIATE_TEST_SUITE_P(Pieces, ChunkTest,
                         ::testing::Values(ChunkCase{"OtherCount", {{3, 1}, {4, 2}, {3, 3}}},
                                           ChunkCase{"Repeated", {{3, 1}, {3, 1}}},
                                           ChunkCase{"Skipped", {{3, 1}, {3, 3}}},
                                           ChunkCase{"BeyondCount", {{2, 3}}},
                                           ChunkCase{"Zero", {{0, 0}}},
                                           ChunkCase{"StartsLate", {{3, 2}, {3, 3}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
