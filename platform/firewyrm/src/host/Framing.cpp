/*
 * Carries messages over a pair of byte streams as frames: a 4-byte length, then JSON text.
 * Incoming bytes go through FrameReader::next and ParseFrame, which tells control commands from
 * envelopes, and ChunkJoiner::add puts the pieces of a long message together again. Outgoing text
 * is cut by ForEachEnvelope into envelopes that each fit a frame, and FrameWriter writes whole
 * frames. ParseFrame leaves the message text escaped; the joiner decodes it.
 */
#include "Framing.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "WyrmText.h"

namespace firewyrm {

// One read may deliver less than asked, so this loops until length bytes are there. End of stream
// and errors both give false, and buffer may then be partly filled.
bool FrameReader::readExactly(char* buffer, size_t length) {
    while (length) {
        ssize_t n = ::read(m_fd, buffer, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads the bytes and discards them, so that the stream stands at the next frame's length again.
bool FrameReader::skip(size_t length) {
    char scratch[64 * 1024];
    while (length) {
        size_t part = std::min(length, sizeof scratch);
        if (!readExactly(scratch, part)) return false;
        length -= part;
    }
    return true;
}

FrameReader::Result FrameReader::next(std::string& frame) {
    uint32_t length = 0;
    // The length is taken in the machine's own byte order.
    if (!readExactly(reinterpret_cast<char*>(&length), sizeof length)) return Result::End;
    // The body stays unread here, so the stream can't be used for further frames. After TooLong it
    // can, because the body was skipped.
    if (length > m_maxSkip) return Result::Unskippable;
    if (length > m_maxFrame) return skip(length) ? Result::TooLong : Result::End;
    frame.resize(length);
    if (length && !readExactly(&frame[0], length)) return Result::End;
    return Result::Frame;
}

void FrameWriter::write(const std::string& frame) {
    // Held for the whole frame: a frame may take several writev calls, and those of another thread
    // must not come in between.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_broken) return;
    uint32_t length = static_cast<uint32_t>(frame.size());
    iovec parts[2] = {{&length, sizeof length}, {const_cast<char*>(frame.data()), frame.size()}};
    iovec* part = parts;
    int left = 2;
    while (left) {
        ssize_t n = ::writev(m_fd, part, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_broken = true;  // the browser is gone
            return;
        }
        size_t done = static_cast<size_t>(n);
        // Steps over the parts written completely. With a 10-byte frame and 6 bytes written, the
        // 4-byte length is finished and the frame goes on at its byte 2 with 8 left. An empty
        // frame part is passed here too; otherwise writev would return 0 and the stream would
        // count as broken.
        while (left && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --left;
        }
        if (left) {
            part->iov_base = static_cast<char*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
}

namespace {

// Bytes that a character of JSON text takes inside a string literal.
size_t EscapedSize(unsigned char c) {
    if (c == '"' || c == '\\') return 2;
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    if (c < 0x20) return 6;
    return 1;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string JsonText(const Json::Value& value) { return WriteJson(value); }

namespace {
constexpr size_t kMaxFrameDepth = 64;

// The effort allowed for parsing grows linearly with the text, on top of a fixed floor for short
// ones.
size_t FrameParseBudget(size_t size) {
    return kFrameParseCostFloor + kFrameParseCostPerByte * size;
}
}  // namespace

std::optional<Json::Value> ParseJsonText(const std::string& text) {
    Json::Value value;
    if (ReadJson(text, value, kMaxFrameDepth, FrameParseBudget(text.size())) != ReadResult::Read)
        return std::nullopt;
    return value;
}

namespace {
bool ReadUInt(const Json::Value& object, const char* key, uint32_t& out) {
    // A missing key reads as null here, so it fails like a value of the wrong type and out keeps
    // its value.
    const Json::Value& v = object[key];
    if (!v.isUInt()) return false;
    out = v.asUInt();
    return true;
}
}  // namespace

Incoming ParseFrame(const std::string& frame) {
    Incoming in{Incoming::Kind::BadControl, {}, {}, {}};
    std::optional<Json::Value> value(std::in_place);
    // The message stays where it is: it is decoded once, into the joined text.
    std::optional<std::string_view> msg;
    ReadResult read = ReadJsonKeepingRaw(frame, *value, kMaxFrameDepth,
                                         FrameParseBudget(frame.size()), "msg", msg);
    if (read == ReadResult::OverBudget) {
        in.error = "Message too large to read";
        return in;
    }
    if (read != ReadResult::Read || !value->isObject()) {
        in.error = "Malformed message";
        return in;
    }
    // "cmd" is looked at first, so a frame that has both "cmd" and "cmdId" is a control command.
    if (value->isMember("cmd")) {
        if (!(*value)["cmd"].isString()) {
            in.error = "\"cmd\" is a string";
            return in;
        }
        in.kind = Incoming::Kind::Control;
        in.control = std::move(*value);
        return in;
    }
    if (!value->isMember("cmdId")) {
        in.error = "Neither a command nor an envelope";
        return in;
    }
    Envelope& env = in.envelope;
    if (!ReadUInt(*value, "cmdId", env.cmdId)) {
        in.error = "Bad cmdId";
        return in;
    }
    // From here on cmdId is known, so each failure is reported as BadEnvelope with that id filled
    // in, not as BadControl.
    in.kind = Incoming::Kind::BadEnvelope;
    const Json::Value& type = (*value)["type"];
    env.isResponse = type.isString() && type.asString() == "resp";
    if (!type.isString() || (type.asString() != "cmd" && type.asString() != "resp")) {
        in.error = "\"type\" is \"cmd\" or \"resp\"";
        return in;
    }
    const Json::Value& colony = (*value)["colonyId"];
    // A missing or null colonyId is accepted like 0.
    if (!colony.isNull() && !(colony.isUInt() && colony.asUInt() == 0)) {
        in.error = "Unknown colonyId";
        return in;
    }
    // "c" and "n" come together or not at all; without them the envelope keeps its initial count
    // and index. Zero passes here and is refused by ChunkJoiner::add.
    bool hasCount = value->isMember("c"), hasIndex = value->isMember("n");
    if (hasCount != hasIndex ||
        (hasCount && (!ReadUInt(*value, "c", env.count) || !ReadUInt(*value, "n", env.index)))) {
        in.error = "Bad \"c\" or \"n\"";
        return in;
    }
    if (!msg) {
        in.error = "\"msg\" is a string";
        return in;
    }
    env.msg = *msg;
    in.kind = Incoming::Kind::Envelope;
    return in;
}

namespace {

// Where the pieces of a text end so that each, escaped, takes at most budget bytes and none
// starts inside a character.
class PieceEnds {
public:
    explicit PieceEnds(size_t budget) : m_budget(budget) {}

    // The state carries over between calls, so a character may begin in one part and end in the
    // next.
    void feed(std::string_view part) {
        static const auto kCost = [] {
            std::array<unsigned char, 256> cost{};
            for (unsigned c = 0; c < 256; ++c) cost[c] = static_cast<unsigned char>(EscapedSize(c));
            return cost;
        }();
        const char* p = part.data();
        const char* end = p + part.size();
        while (p < end) {
            if (!m_pending) {
                // Printable ASCII costs one byte and may be cut anywhere.
                size_t run = static_cast<size_t>(SkipPlainText(p, end) - p);
                while (run) {
                    // Never takes more than the piece has room for: with a budget of 10, a run of
                    // 25 letters ends pieces at 10 and 20, and finish adds 25.
                    size_t take = std::min(run, m_budget - m_cost);
                    m_cost += take;
                    m_offset += take;
                    p += take;
                    run -= take;
                    if (m_cost == m_budget) cut();
                }
                if (p == end) break;
            }
            auto c = static_cast<unsigned char>(*p++);
            // The cost of these bytes was checked against the budget at the character's first
            // byte, so no cut can fall here.
            if (IsContinuation(c) && m_pending) {
                --m_pending;
                ++m_cost;
                ++m_offset;
                continue;
            }
            size_t length = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 1;
            size_t cost = c < 0x80 ? kCost[c] : length;
            // Tests the whole character at its first byte: at cost 9 of 10, a two-byte character
            // moves to the next piece entirely.
            if (m_cost + cost > m_budget) cut();
            m_cost += c < 0x80 ? kCost[c] : 1;
            // Also overwrites what a truncated character still had due, so malformed text can't
            // stall the count.
            m_pending = length - 1;
            ++m_offset;
        }
    }

    const std::vector<size_t>& finish() {
        // Closes the last piece unless a cut fell exactly at the end. Empty text gets one end at
        // 0, hence one empty piece.
        if (m_ends.empty() || m_ends.back() != m_offset) m_ends.push_back(m_offset);
        return m_ends;
    }

private:
    void cut() {
        m_ends.push_back(m_offset);
        m_cost = 0;
    }

    size_t m_budget;
    // Escaped bytes in the current piece; m_offset counts unescaped bytes from the start of the
    // whole text.
    size_t m_cost = 0;
    size_t m_offset = 0;
    size_t m_pending = 0;  // continuation bytes still due to the current character
    std::vector<size_t> m_ends;
};

}  // namespace

// Runs msg twice, first to count the pieces and then to write them, because every envelope states
// the total. The source must therefore produce the same text both times. maxFrame must be well
// above 128: the fields around a piece take 86 bytes when all three numbers have ten digits.
void ForEachEnvelope(uint32_t cmdId, bool isResponse, const TextSource& msg,
                     const std::function<void(const std::string&)>& sink, size_t maxFrame) {
    // Room for the envelope's own fields around the piece.
    PieceEnds counter(maxFrame - 128);
    msg([&](std::string_view part) { counter.feed(part); });
    const std::vector<size_t> ends = counter.finish();

    const std::string head = "{\"cmdId\":" + std::to_string(cmdId) + ",\"type\":\"" +
                             (isResponse ? "resp" : "cmd") +
                             "\",\"colonyId\":0,\"c\":" + std::to_string(ends.size()) + ",\"n\":";
    std::string frame;
    frame.reserve(maxFrame);
    size_t k = 0, offset = 0;
    auto begin = [&] {
        frame = head;
        frame += std::to_string(k + 1);
        frame += ",\"msg\":\"";
    };
    auto flush = [&] {
        while (k < ends.size() && offset == ends[k]) {
            frame += "\"}";
            // The frame buffer is reused for the next piece, so a sink that needs the text later
            // has to copy it.
            sink(frame);
            if (++k < ends.size()) begin();
        }
    };
    begin();
    // Sends the single envelope of an empty message, for which the loop below would do nothing.
    flush();
    msg([&](std::string_view part) {
        while (!part.empty() && k < ends.size()) {
            size_t take = std::min(part.size(), ends[k] - offset);
            AppendJsonEscaped(frame, part.substr(0, take));
            part.remove_prefix(take);
            offset += take;
            flush();
        }
    });
}

void ForEachEnvelope(uint32_t cmdId, bool isResponse, std::string_view msg,
                     const std::function<void(const std::string&)>& sink, size_t maxFrame) {
    ForEachEnvelope(
        cmdId, isResponse, [msg](const TextSink& part) { part(msg); }, sink, maxFrame);
}

void ChunkJoiner::drop(const Key& key) {
    auto it = m_partials.find(key);
    if (it == m_partials.end()) return;
    // Gives the bytes charged for this message back to the shared allowance.
    m_buffered -= it->second.charged;
    m_partials.erase(it);
}

// Marks a failed message so that add ignores its remaining pieces quietly instead of throwing for
// each. When the list is full, the oldest mark makes room.
void ChunkJoiner::refuse(const Key& key) {
    if (refused(key)) return;
    if (m_refused.size() >= kMaxRefused) forget(m_refusedOrder.front());
    m_refused[key] = m_refusedOrder.insert(m_refusedOrder.end(), key);
}

void ChunkJoiner::forget(const Key& key) {
    auto it = m_refused.find(key);
    if (it == m_refused.end()) return;
    // key may refer to the very list node erased here, as it does when refuse passes front(), so
    // it must not be read after this line.
    m_refusedOrder.erase(it->second);
    m_refused.erase(it);
}

namespace {
const std::string kTooManyPieces =
    "The data is too large: a message to the plug-in comes in at most " +
    std::to_string(kMaxPieces) + " pieces";
const std::string kTooManyBytes = "The data is too large: a message to the plug-in takes at most " +
                                  std::to_string(kMaxJoined) + " bytes";
}  // namespace

std::optional<std::string> ChunkJoiner::add(const Envelope& piece) {
    const Key key{piece.isResponse, piece.cmdId};
    // Piece 1 starts a new message, which ends the refusal of an earlier one under the same id.
    if (piece.index == 1) forget(key);
    if (refused(key)) {
        // The last piece of a refused message lifts the mark, so that the id can be used again.
        if (piece.index >= piece.count) forget(key);
        return std::nullopt;
    }
    // Does not return: it frees what was buffered, refuses the pieces still to come and throws.
    // The return type merely permits "return fail(...)".
    auto fail = [&](const std::string& why, bool tooLarge = false) -> std::optional<std::string> {
        drop(key);
        if (piece.index < piece.count) refuse(key);
        throw ChunkError(why, tooLarge);
    };
    if (piece.count == 0 || piece.index == 0 || piece.index > piece.count)
        return fail("Piece " + std::to_string(piece.index) + " of " + std::to_string(piece.count) +
                    " is out of range");
    auto it = m_partials.find(key);
    if (it == m_partials.end()) {
        if (piece.index != 1)
            return fail("Piece " + std::to_string(piece.index) + " came before piece 1");
        // A message in one piece is decoded directly and is not counted in m_buffered.
        if (piece.count == 1) {
            std::string whole;
            whole.reserve(piece.msg.size());
            if (!AppendJsonUnescaped(whole, piece.msg)) return fail("Malformed piece");
            return whole;
        }
        if (piece.count > kMaxPieces) return fail(kTooManyPieces, true);
        if (m_partials.size() >= kMaxUnfinished) return fail("Too many unfinished messages");
        // One buffer for the whole message: a piece's text is no longer than its escaped form,
        // and the page client's pieces are all as long as the first but the last.
        size_t reserve = std::min(size_t{piece.count} * piece.msg.size(), kMaxJoined - m_buffered);
        // The reservation is charged in full at once: 3 pieces with a first one of 1000 bytes
        // charge 3000, or whatever is left of kMaxJoined if that is less.
        it = m_partials.emplace(key, Partial{piece.count, 1, {}, reserve}).first;
        it->second.text.reserve(reserve);
        m_buffered += reserve;
    }
    Partial& partial = it->second;
    if (piece.count != partial.count)
        return fail("Piece " + std::to_string(piece.index) + " says " +
                    std::to_string(piece.count) + " pieces, not " + std::to_string(partial.count));
    // Pieces must arrive strictly in order; a repeated piece, even piece 1, fails the message too.
    if (piece.index != partial.next)
        return fail("Piece " + std::to_string(piece.index) + " came when piece " +
                    std::to_string(partial.next) + " was due");
    if (!AppendJsonUnescaped(partial.text, piece.msg)) return fail("Malformed piece");
    // The charge grows only when the text outgrows its reservation, so bytes are not counted
    // twice.
    size_t charged = std::max(partial.charged, partial.text.size());
    m_buffered += charged - partial.charged;
    partial.charged = charged;
    // The limit applies to all unfinished messages together, not to each one.
    if (m_buffered > kMaxJoined) return fail(kTooManyBytes, true);
    if (++partial.next <= partial.count) return std::nullopt;
    // Moved out before drop, which destroys the entry that partial refers to.
    std::string whole = std::move(partial.text);
    drop(key);
    return whole;
}

}  // namespace firewyrm
