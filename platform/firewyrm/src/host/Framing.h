// Chrome's native messaging on the host's side: frames (32-bit native-order length, then
// UTF-8 JSON), FireWyrm envelopes and the chunks of long messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/json.h>

namespace firewyrm {

// The browser drops the connection on a message to it over 1 MiB.
constexpr size_t kMaxFrameToBrowser = 1024 * 1024;
// The page client sends at most 1 MiB at a time; anything far beyond is refused.
constexpr size_t kMaxFrameFromBrowser = 16 * 1024 * 1024;
// Bound of a joined message and of all unfinished joins together.
constexpr size_t kMaxJoined = 256 * 1024 * 1024;

class FrameReader {
public:
    enum class Result { Frame, TooLong, End };
    FrameReader(int fd, size_t maxFrame) : m_fd(fd), m_maxFrame(maxFrame) {}
    // A frame, or TooLong after skipping its bytes, or End at end of input.
    Result next(std::string& frame);

private:
    bool readExactly(char* buffer, size_t length);
    bool skip(size_t length);
    int m_fd;
    size_t m_maxFrame;
};

// Thread-safe; after the first failed write every later write is dropped.
class FrameWriter {
public:
    explicit FrameWriter(int fd) : m_fd(fd) {}
    void write(const std::string& frame);

private:
    int m_fd;
    std::mutex m_mutex;
    bool m_broken = false;
};

std::string JsonText(const Json::Value& value);
// Strict JSON; nullopt when malformed.
std::optional<Json::Value> ParseJsonText(const std::string& text);

struct Envelope {
    uint32_t cmdId = 0;
    bool isResponse = false;
    uint32_t count = 1;  // "c"
    uint32_t index = 1;  // "n"
    std::string msg;
};

// A frame from the browser: a control message, an envelope, or a malformed one.
struct Incoming {
    enum class Kind { Control, Envelope, BadControl, BadEnvelope } kind;
    Json::Value control;
    Envelope envelope;  // for BadEnvelope: cmdId and isResponse
    std::string error;
};
Incoming ParseFrame(const std::string& frame);

// The frames of one message in order, each under maxFrame bytes, split between characters.
void ForEachEnvelope(uint32_t cmdId, bool isResponse, std::string_view msg,
                     const std::function<void(const std::string&)>& sink,
                     size_t maxFrame = kMaxFrameToBrowser);

struct ChunkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Joins the pieces of each (type, cmdId) in order.
class ChunkJoiner {
public:
    // The whole message once its last piece is there; throws ChunkError for a piece that
    // contradicts the earlier ones (their join is dropped, later pieces are swallowed).
    std::optional<std::string> add(Envelope&& piece);

private:
    using Key = std::pair<bool, uint32_t>;
    struct Partial {
        uint32_t count;
        uint32_t next;
        std::string text;
    };
    void drop(const Key& key);
    std::map<Key, Partial> m_partials;
    std::set<Key> m_failed;
    size_t m_buffered = 0;
};

}  // namespace firewyrm
