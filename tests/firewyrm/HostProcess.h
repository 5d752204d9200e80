// The native-messaging host as a browser starts it: its own directory with the module and
// the origins file, pipes for standard input and output, and the FireWyrm framing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>
#include <sys/types.h>

namespace fwtest {

std::string ToJson(const Json::Value& value);
Json::Value FromJson(const std::string& text);
Json::Value Array(std::initializer_list<Json::Value> items);
// The protocol's tagged values: an object by reference, a value by value.
Json::Value Ref(int spawn, int object);
Json::Value ByValue(const Json::Value& data);

struct Message {
    uint32_t cmdId = 0;
    bool isResponse = false;
    Json::Value body;   // the joined, parsed "msg"
    size_t pieces = 0;  // frames it came in
    size_t largestFrame = 0;
};

class HostProcess {
public:
    // Puts the built host and a module (linked, or copied) into a fresh directory that allows
    // these origins. A launcher (a command such as setpriv with its arguments) starts the host
    // as another user; the directory is then open to everyone. With captureErrors the host's
    // standard error goes to a file (errorOutput) instead of the test's own.
    explicit HostProcess(const std::vector<std::string>& origins,
                         const std::string& module = FIREWYRM_MODULE_PATH,
                         const std::vector<std::string>& launcher = {}, bool captureErrors = false);
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess();

    void sendBytes(const std::string& bytes);
    void sendFrame(const std::string& json);
    // The next frame's text; an empty text at end of output.
    std::string readFrame();

    Json::Value control(const Json::Value& request);
    // Sends a command (or answer) in pieces of at most pieceSize bytes of its text.
    void send(uint32_t cmdId, bool isResponse, const Json::Value& body, size_t pieceSize = 0);
    // The frames send writes, for sending the same large command to many hosts.
    static std::vector<std::string> Envelopes(uint32_t cmdId, bool isResponse,
                                              const Json::Value& body, size_t pieceSize = 0);
    Message readMessage();
    // Reads messages until the answer to cmdId, answering nothing; the others are kept.
    Message answerTo(uint32_t cmdId);
    Message call(uint32_t cmdId, const Json::Value& command) {
        send(cmdId, false, command);
        return answerTo(cmdId);
    }
    std::vector<Message>& others() { return m_others; }

    // An allowed create and New; the spawn id.
    int start(const std::string& origin,
              const std::string& mimetype = "application/x-TesmarBrowserPlugin");

    void closeInput();
    // The exit status after standard input has been closed.
    int wait();

    const std::string& directory() const { return m_dir; }
    pid_t pid() const { return m_pid; }
    // What the host wrote to its standard error so far, when captured.
    std::string errorOutput() const;

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::vector<Message> m_others;
};

}  // namespace fwtest
