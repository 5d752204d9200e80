// Chrome's native messaging on the host's side: frames (32-bit native-order length, then
// UTF-8 JSON), FireWyrm envelopes and the chunks of long messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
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
// The browser passes no extension message over 64 MiB, so a longer length is no frame of
// the browser's: nothing after it can be trusted to start the next one.
constexpr size_t kMaxFrameToSkip = 64 * 1024 * 1024;
// A frame is a control message or an envelope: a few small members and at most one string
// as long as the frame, so its tree takes about the frame's size. Small values alone take up
// to ~50 times their text: a frame whose tree passes twice its size is refused.
constexpr size_t kFrameParseCostPerByte = 2;
constexpr size_t kFrameParseCostFloor = 64 * 1024;
// Bound of a joined message and of all unfinished joins together: the longest text a page
// can hold (V8 strings stop just short of 2^29 characters) is a message the road carries.
constexpr size_t kMaxJoined = size_t{1} << 29;
// The page client sends the pieces of each message one after another: a few messages are
// unfinished at a time, never many. Each unfinished one costs its entry, whatever its bytes.
constexpr size_t kMaxUnfinished = 64;
// Pieces announced for one message: kMaxJoined in pieces of 64 KiB (the page client's are
// 512 KiB).
constexpr uint32_t kMaxPieces = kMaxJoined / (64 * 1024);
// Refused messages whose later pieces are still to come, kept to swallow those pieces so
// that each message gets one answer. Past this the oldest is forgotten: a peer with that
// many refused messages in flight may get a second error for one.
constexpr size_t kMaxRefused = 1024;

class FrameReader {
public:
    enum class Result { Frame, TooLong, Unskippable, End };
    FrameReader(int fd, size_t maxFrame, size_t maxSkip)
        : m_fd(fd), m_maxFrame(maxFrame), m_maxSkip(maxSkip) {}
    // A frame; TooLong after skipping its bytes; Unskippable for a length past maxSkip, whose
    // bytes are left unread; End at end of input.
    Result next(std::string& frame);

private:
    bool readExactly(char* buffer, size_t length);
    bool skip(size_t length);
    int m_fd;
    size_t m_maxFrame;
    size_t m_maxSkip;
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
// Strict JSON within a frame's parse cost; nullopt otherwise.
std::optional<Json::Value> ParseJsonText(const std::string& text);

struct Envelope {
    uint32_t cmdId = 0;
    bool isResponse = false;
    uint32_t count = 1;  // "c"
    uint32_t index = 1;  // "n"
    // The inside of the "msg" literal as it stands in the frame (checked, still escaped).
    std::string_view msg;
};

// A frame from the browser: a control message, an envelope, or a malformed one.
struct Incoming {
    enum class Kind { Control, Envelope, BadControl, BadEnvelope } kind;
    Json::Value control;
    Envelope envelope;  // for BadEnvelope: cmdId and isResponse
    std::string error;
};
// The envelope's msg refers into the frame.
Incoming ParseFrame(const std::string& frame);

// A message text made on demand: each call passes the whole text to the sink, in parts, so
// that a long message is never held whole on its way out.
using TextSink = std::function<void(std::string_view)>;
using TextSource = std::function<void(const TextSink&)>;

// The frames of one message in order, each under maxFrame bytes, split between characters;
// they are written as the text comes (the source is asked twice: to count, then to write).
void ForEachEnvelope(uint32_t cmdId, bool isResponse, const TextSource& msg,
                     const std::function<void(const std::string&)>& sink,
                     size_t maxFrame = kMaxFrameToBrowser);
void ForEachEnvelope(uint32_t cmdId, bool isResponse, std::string_view msg,
                     const std::function<void(const std::string&)>& sink,
                     size_t maxFrame = kMaxFrameToBrowser);

struct ChunkError : std::runtime_error {
    ChunkError(const std::string& why, bool large = false)
        : std::runtime_error(why), tooLarge(large) {}
    bool tooLarge;  // past the road's bounds rather than contradicting
};

// Joins the pieces of each (type, cmdId) in order.
class ChunkJoiner {
public:
    // The whole message once its last piece is there; throws ChunkError for a piece that
    // contradicts the earlier ones or passes a bound (the join is dropped, later pieces are
    // swallowed).
    std::optional<std::string> add(const Envelope& piece);

private:
    using Key = std::pair<bool, uint32_t>;
    struct Partial {
        uint32_t count;
        uint32_t next;
        std::string text;
        size_t charged;  // what it counts against kMaxJoined: its reserve or its text
    };
    void drop(const Key& key);
    bool refused(const Key& key) const { return m_refused.count(key) != 0; }
    void refuse(const Key& key);
    void forget(const Key& key);
    std::map<Key, Partial> m_partials;
    std::list<Key> m_refusedOrder;  // oldest first
    std::map<Key, std::list<Key>::iterator> m_refused;
    size_t m_buffered = 0;
};

}  // namespace firewyrm
