#include "Framing.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "WyrmText.h"

namespace firewyrm {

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
    if (!readExactly(reinterpret_cast<char*>(&length), sizeof length)) return Result::End;
    if (length > m_maxSkip) return Result::Unskippable;
    if (length > m_maxFrame) return skip(length) ? Result::TooLong : Result::End;
    frame.resize(length);
    if (length && !readExactly(&frame[0], length)) return Result::End;
    return Result::Frame;
}

void FrameWriter::write(const std::string& frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_broken) return;
    uint32_t length = static_cast<uint32_t>(frame.size());
    std::string out(reinterpret_cast<const char*>(&length), sizeof length);
    out += frame;
    const char* p = out.data();
    size_t left = out.size();
    while (left) {
        ssize_t n = ::write(m_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_broken = true;  // the browser is gone
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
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
    const Json::Value& v = object[key];
    if (!v.isUInt()) return false;
    out = v.asUInt();
    return true;
}
}  // namespace

Incoming ParseFrame(const std::string& frame) {
    Incoming in{Incoming::Kind::BadControl, {}, {}, {}};
    std::optional<Json::Value> value(std::in_place);
    ReadResult read = ReadJson(frame, *value, kMaxFrameDepth, FrameParseBudget(frame.size()));
    if (read == ReadResult::OverBudget) {
        in.error = "Message too large to read";
        return in;
    }
    if (read != ReadResult::Read || !value->isObject()) {
        in.error = "Malformed message";
        return in;
    }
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
    in.kind = Incoming::Kind::BadEnvelope;
    const Json::Value& type = (*value)["type"];
    env.isResponse = type.isString() && type.asString() == "resp";
    if (!type.isString() || (type.asString() != "cmd" && type.asString() != "resp")) {
        in.error = "\"type\" is \"cmd\" or \"resp\"";
        return in;
    }
    const Json::Value& colony = (*value)["colonyId"];
    if (!colony.isNull() && !(colony.isUInt() && colony.asUInt() == 0)) {
        in.error = "Unknown colonyId";
        return in;
    }
    bool hasCount = value->isMember("c"), hasIndex = value->isMember("n");
    if (hasCount != hasIndex ||
        (hasCount && (!ReadUInt(*value, "c", env.count) || !ReadUInt(*value, "n", env.index)))) {
        in.error = "Bad \"c\" or \"n\"";
        return in;
    }
    if (!(*value)["msg"].isString()) {
        in.error = "\"msg\" is a string";
        return in;
    }
    env.msg = (*value)["msg"].asString();
    in.kind = Incoming::Kind::Envelope;
    return in;
}

void ForEachEnvelope(uint32_t cmdId, bool isResponse, std::string_view msg,
                     const std::function<void(const std::string&)>& sink, size_t maxFrame) {
    static const auto kCost = [] {
        std::array<unsigned char, 256> cost{};
        for (unsigned c = 0; c < 256; ++c) cost[c] = static_cast<unsigned char>(EscapedSize(c));
        return cost;
    }();
    // Room for the envelope's own fields around the piece.
    const size_t budget = maxFrame - 128;
    const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
    const size_t n = msg.size();
    std::vector<size_t> ends;
    for (size_t start = 0; start < n;) {
        size_t i = start, cost = 0;
        while (i < n && cost + 6 <= budget) cost += kCost[p[i++]];
        while (i < n && cost + kCost[p[i]] <= budget) cost += kCost[p[i++]];
        // Never inside a character: each piece is UTF-8 of its own.
        if (i < n) {
            size_t j = i;
            while (j > start && IsContinuation(p[j])) --j;
            if (j > start) i = j;
        }
        ends.push_back(i);
        start = i;
    }
    if (ends.empty()) ends.push_back(0);

    const std::string head = "{\"cmdId\":" + std::to_string(cmdId) + ",\"type\":\"" +
                             (isResponse ? "resp" : "cmd") +
                             "\",\"colonyId\":0,\"c\":" + std::to_string(ends.size()) + ",\"n\":";
    std::string frame;
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
        frame = head + std::to_string(k + 1) + ",\"msg\":\"";
        AppendJsonEscaped(frame, msg.substr(start, ends[k] - start));
        frame += "\"}";
        sink(frame);
        start = ends[k];
    }
}

void ChunkJoiner::drop(const Key& key) {
    auto it = m_partials.find(key);
    if (it == m_partials.end()) return;
    m_buffered -= it->second.text.size();
    m_partials.erase(it);
}

void ChunkJoiner::refuse(const Key& key) {
    if (refused(key)) return;
    if (m_refused.size() >= kMaxRefused) forget(m_refusedOrder.front());
    m_refused[key] = m_refusedOrder.insert(m_refusedOrder.end(), key);
}

void ChunkJoiner::forget(const Key& key) {
    auto it = m_refused.find(key);
    if (it == m_refused.end()) return;
    m_refusedOrder.erase(it->second);
    m_refused.erase(it);
}

std::optional<std::string> ChunkJoiner::add(Envelope&& piece) {
    const Key key{piece.isResponse, piece.cmdId};
    if (piece.index == 1) forget(key);
    if (refused(key)) {
        if (piece.index >= piece.count) forget(key);
        return std::nullopt;
    }
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        drop(key);
        if (piece.index < piece.count) refuse(key);
        throw ChunkError(why);
    };
    if (piece.count == 0 || piece.index == 0 || piece.index > piece.count)
        return fail("Piece " + std::to_string(piece.index) + " of " + std::to_string(piece.count) +
                    " is out of range");
    auto it = m_partials.find(key);
    if (it == m_partials.end()) {
        if (piece.index != 1)
            return fail("Piece " + std::to_string(piece.index) + " came before piece 1");
        if (piece.count == 1) return std::move(piece.msg);
        if (piece.count > kMaxPieces) return fail("Message too long");
        if (m_partials.size() >= kMaxUnfinished) return fail("Too many unfinished messages");
        if (m_buffered + piece.msg.size() > kMaxJoined) return fail("Message too long");
        m_buffered += piece.msg.size();
        m_partials[key] = Partial{piece.count, 2, std::move(piece.msg)};
        return std::nullopt;
    }
    Partial& partial = it->second;
    if (piece.count != partial.count)
        return fail("Piece " + std::to_string(piece.index) + " says " +
                    std::to_string(piece.count) + " pieces, not " + std::to_string(partial.count));
    if (piece.index != partial.next)
        return fail("Piece " + std::to_string(piece.index) + " came when piece " +
                    std::to_string(partial.next) + " was due");
    if (m_buffered + piece.msg.size() > kMaxJoined) return fail("Message too long");
    m_buffered += piece.msg.size();
    partial.text += piece.msg;
    if (++partial.next <= partial.count) return std::nullopt;
    std::string whole = std::move(partial.text);
    m_buffered -= whole.size();
    m_partials.erase(it);
    return whole;
}

}  // namespace firewyrm
