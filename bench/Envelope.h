// Native-messaging frames and FireWyrm envelopes as the benchmark's drivers and its stub host
// read and write them: a scan of the envelope's few members and one pass over its message,
// so that the driver's own share of a measured time stays small.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Turns frames into envelopes and messages into frames without building a JSON tree. ReadEnvelope
// walks a frame once with a Scanner and can append its text to a caller's string, so a message in
// several frames is joined as it is read. ForEachEnvelope goes the other way: it first finds where
// the pieces end, since each frame carries the total count, and then escapes them into frames for
// a sink. FramePipe moves frames over two descriptors behind a four-byte length. Input that cannot
// be read throws std::runtime_error, while FramePipe's read reports the end of input as false.
struct Envelope {
    uint32_t cmdId = 0;
    bool isCommand = false;
    uint32_t count = 1;  // "c"
    uint32_t index = 1;  // "n"
    std::string msg;
    bool hasCmdId = false;  // control messages have none
};

namespace detail {

// The lead byte tells the length and each later byte carries six bits: 0x20ac takes the third
// branch and gives e2 82 ac.
inline void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Words of eight bytes at a time: the texts are long runs of base64 with few characters that
// a JSON string escapes.
inline bool HasByte(uint64_t w, unsigned char c) {
    // A byte equal to c becomes zero in x. Subtracting one from a zero byte sets its top bit, and
    // ~x drops bytes whose top bit was set already, so the result is nonzero exactly when some
    // byte matches.
    const uint64_t x = w ^ (0x0101010101010101ull * c);
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}
inline bool HasControl(uint64_t w) {
    // The same trick with 0x20: a byte below it borrows and sets its top bit. Bytes from 0x80 up,
    // as in UTF-8 text, are masked out by ~w and do not count as controls.
    return ((w - 0x2020202020202020ull) & ~w & 0x8080808080808080ull) != 0;
}

// The first '"' or '\\' from p on (for reading), or also the first control character (for
// writing): end when there is none.
inline const char* NextSpecial(const char* p, const char* end, bool controls) {
    // A word with a hit is not searched further here; the byte loop below finds the exact place
    // and also handles the last seven bytes or fewer.
    while (end - p >= 8) {
        uint64_t w;
        // memcpy because p may have any alignment.
        std::memcpy(&w, p, 8);
        if (HasByte(w, '"') || HasByte(w, '\\') || (controls && HasControl(w))) break;
        p += 8;
    }
    while (p != end && *p != '"' && *p != '\\' &&
           !(controls && static_cast<unsigned char>(*p) < 0x20))
        ++p;
    return p;
}

// A cursor that only moves forward over text it does not own, so the text must outlive it. Blanks
// are skipped before a token, never inside a string, and a mismatch ends in fail().
class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool take(char c) {
        blanks();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    void expect(char c) {
        if (!take(c)) fail();
    }
    char peek() {
        blanks();
        // '\0' stands for the end of the text, so callers can compare without a bounds check.
        return p_ == end_ ? '\0' : *p_;
    }

    // A string literal, its escapes undone; runs without escapes are copied at once.
    void string(std::string& out) {
        expect('"');
        for (;;) {
            const char* run = p_;
            p_ = NextSpecial(p_, end_, false);
            out.append(run, p_);
            if (p_ == end_) fail();
            // The step past the character comes before the test, so on return the cursor stands
            // just after the closing quote.
            if (*p_++ == '"') return;
            if (p_ == end_) fail();
            switch (char e = *p_++) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t c = hex4();
                    if (c >= 0xd800 && c < 0xdc00 && end_ - p_ >= 6 && p_[0] == '\\' &&
                        p_[1] == 'u') {
                        p_ += 2;
                        const uint32_t low = hex4();
                        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                    }
                    AppendUtf8(out, c);
                    break;
                }
                default:
                    fail();
            }
        }
    }

    double number() {
        blanks();
        char* stop = nullptr;
        // strtod needs a terminated string, which a view does not promise. The cap of 32
        // characters keeps the copy small when megabytes of message follow the number.
        const std::string text(p_, std::min<size_t>(end_ - p_, 32));
        const double v = std::strtod(text.c_str(), &stop);
        if (stop == text.c_str()) fail();
        p_ += stop - text.c_str();
        return v;
    }

    // Any other scalar member: skipped.
    void scalar() {
        blanks();
        if (peek() == '"') {
            std::string ignored;
            string(ignored);
        } else if (peek() == '{' || peek() == '[') {
            // Nested values are refused rather than skipped: the scan below stops at the first
            // comma or brace and would end inside them.
            fail();
        } else {
            while (p_ != end_ && *p_ != ',' && *p_ != '}') ++p_;
        }
    }

    [[noreturn]] static void fail() {
        throw std::runtime_error("an envelope the bench cannot read");
    }

private:
    uint32_t hex4() {
        if (end_ - p_ < 4) fail();
        const std::string digits(p_, 4);
        p_ += 4;
        char* stop = nullptr;
        const unsigned long v = std::strtoul(digits.c_str(), &stop, 16);
        if (stop != digits.c_str() + 4) fail();
        return static_cast<uint32_t>(v);
    }

    const char* p_;
    const char* end_;
};

}  // namespace detail

// A frame's envelope; a control message (no cmdId) comes back with hasCmdId false. The
// message goes to the end of msg when given, into the envelope's own otherwise.
inline Envelope ReadEnvelope(std::string_view frame, std::string* msg = nullptr) {
    detail::Scanner in(frame);
    Envelope e;
    in.expect('{');
    if (in.take('}')) return e;
    do {
        std::string key;
        in.string(key);
        in.expect(':');
        if (key == "msg" && in.peek() == '"') {
            // The text is appended, not assigned: a caller that passes the same string for every
            // frame gets the pieces joined in the order they were read.
            in.string(msg ? *msg : e.msg);
        } else if (key == "type" && in.peek() == '"') {
            std::string type;
            in.string(type);
            e.isCommand = type == "cmd";
        } else if (key == "cmdId" || key == "c" || key == "n") {
            // A double holds every 32-bit integer exactly, so ids lose nothing on this way.
            const auto v = static_cast<uint32_t>(in.number());
            if (key == "cmdId") {
                e.cmdId = v;
                e.hasCmdId = true;
            } else {
                (key == "c" ? e.count : e.index) = v;
            }
        } else {
            in.scalar();
        }
    } while (in.take(','));
    in.expect('}');
    return e;
}

inline size_t EscapedSize(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
        return 2;
    return c < 0x20 ? 6 : 1;
}

inline void AppendEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char* run = p;
        p = detail::NextSpecial(p, end, true);
        out.append(run, p);
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
}

// The frames of one message, each piece escaped to at most pieceBytes and never split inside
// a character: the page client's pieces are 512 KiB, the host's keep a frame under 1 MiB.
inline void ForEachEnvelope(uint32_t cmdId, bool isCommand, std::string_view msg, size_t pieceBytes,
                            const std::function<void(const std::string&)>& sink) {
    const char* const begin = msg.data();
    const char* const end = begin + msg.size();
    // Offsets just past each piece, collected before any frame is written because "c" needs their
    // number.
    std::vector<size_t> ends;
    for (const char* start = begin; start != end;) {
        const char* p = start;
        size_t cost = 0;
        while (p != end) {
            // A plain byte costs one, so the search need not look further than the budget left.
            // With pieceBytes 4, the text ab"cd costs 1 + 1 + 2 up to the quote, and the pieces
            // are ab" and cd.
            const char* limit = p + std::min<size_t>(end - p, pieceBytes - cost);
            const char* special = detail::NextSpecial(p, limit, true);
            cost += special - p;
            p = special;
            if (p == limit) break;
            const size_t c = EscapedSize(static_cast<unsigned char>(*p));
            if (cost + c > pieceBytes) break;
            cost += c;
            ++p;
        }
        while (p != end && p > start + 1 && (static_cast<unsigned char>(*p) & 0xc0) == 0x80) --p;
        // Takes at least one byte even when the first escape alone exceeds the budget; otherwise
        // the outer loop would never end.
        if (p == start) ++p;
        ends.push_back(p - begin);
        start = p;
    }
    // An empty message still goes out as one frame, 1 of 1, so that the reader gets an answer.
    if (ends.empty()) ends.push_back(0);
    const std::string head = "{\"cmdId\":" + std::to_string(cmdId) + ",\"type\":\"" +
                             (isCommand ? "cmd" : "resp") +
                             "\",\"colonyId\":0,\"c\":" + std::to_string(ends.size()) + ",\"n\":";
    std::string frame;
    // The 32 spare bytes hold the index, the "msg" key and the closing quote and brace.
    frame.reserve(head.size() + pieceBytes + 32);
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
        frame = head;
        frame += std::to_string(k + 1);
        frame += ",\"msg\":\"";
        AppendEscaped(frame, msg.substr(start, ends[k] - start));
        frame += "\"}";
        // The same string is reused for the next piece, so a sink that keeps a frame must copy it.
        sink(frame);
        start = ends[k];
    }
}

// Whole frames over a pair of descriptors.
class FramePipe {
public:
    FramePipe(int in, int out) : in_(in), out_(out) {}

    void write(std::string_view frame) {
        // The length goes out in the machine's own byte order, as native messaging asks, and
        // counts the JSON bytes only.
        const auto n = static_cast<uint32_t>(frame.size());
        writeAll(reinterpret_cast<const char*>(&n), 4);
        writeAll(frame.data(), frame.size());
    }
    // false at the end of the input.
    bool read(std::string& frame) {
        uint32_t n = 0;
        if (!readAll(reinterpret_cast<char*>(&n), 4)) return false;
        frame.resize(n);
        if (!readAll(&frame[0], n)) throw std::runtime_error("a frame cut short");
        return true;
    }

private:
    void writeAll(const char* p, size_t n) {
        while (n) {
            // A pipe may take only part of a large frame, so the loop goes on from where the last
            // write stopped.
            const ssize_t k = ::write(out_, p, n);
            if (k <= 0) throw std::runtime_error("the other side's input closed");
            p += k;
            n -= static_cast<size_t>(k);
        }
    }
    bool readAll(char* p, size_t n) {
        while (n) {
            const ssize_t k = ::read(in_, p, n);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    int in_, out_;
};

}  // namespace bench
