/*
 * Turns JSON text into variants and variants into JSON text, and converts base64 and UTF-8.
 * ParseJson walks one buffer by recursive descent: the methods of Reader share a cursor and a
 * running cost, and a false result travels up to document(), which throws. WriteJson sends a value
 * through a Writer that gathers small parts and must be flushed at the end. ToJsonText,
 * PageTextLength and JsonMessage are the same walk with different sinks. The rules for strings,
 * numbers and escapes come from WyrmText.
 */
#include "WyrmJson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "WyrmText.h"

namespace FB {
namespace FireWyrm {

namespace {

// A message of the page is small values around a few long texts (data, a list of
// thumbprints), so its values take about its size. Small values alone take many times their
// text: a message whose values pass 8 times its size is refused. Short messages are read
// whatever their shape.
constexpr size_t kMessageParseCostPerByte = 8;
// Added to the share per byte. A list of zeros costs 32 for each two bytes, twice what its length
// earns, so it uses up this floor at about 128 KB of text.
constexpr size_t kMessageParseCostFloor = 1024 * 1024;
// parse() calls itself once per nested container, so this bounds the stack. 256 open containers
// are read, the 257th is refused.
constexpr size_t kMaxDepth = 256;

// Heap that the values take (glibc, 64-bit): a map member is a tree node with its key and
// value; a list element a variant, with the list's spare room; a map or list in a variant
// its own block; a text its shared block and its characters.
constexpr size_t kMemberCost = 96;
constexpr size_t kElementCost = 32;
constexpr size_t kContainerCost = 64;
constexpr size_t kStringCost = 64;

// One use per text: after a failure the cursor stays where the reading stopped, and the cost is
// not reset.
class Reader {
public:
    // The text is read in place, so it must stay alive until document() returns.
    Reader(const char* text, size_t length)
        : m_p(text),
          m_end(text + length),
          m_maxCost(kMessageParseCostFloor + kMessageParseCostPerByte * length) {}

    // Blanks may follow the value, nothing else: "1 2" reads 1 and then fails because the cursor
    // is not at the end. Empty or blank text fails in parse().
    variant document() {
        variant value;
        if (!parse(value, 0)) fail();
        skipBlanks();
        if (m_p != m_end) fail();
        return value;
    }

private:
    // Both messages have the same error kind. The flag separates a well-formed but costly message
    // from a syntax error.
    [[noreturn]] void fail() const {
        throw WyrmError(ErrorKind::kInvalidJson,
                        m_overBudget ? "Message too large to read" : "Malformed JSON");
    }

    // m_cost never passes m_maxCost, so the subtraction cannot wrap, while adding first could
    // overflow. A refused cost is not added.
    bool spend(size_t cost) {
        if (cost > m_maxCost - m_cost) {
            m_overBudget = true;
            return false;
        }
        m_cost += cost;
        return true;
    }

    void skipBlanks() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
    }

    // The length is compared first so that memcmp stays inside the buffer. What follows the word
    // is left to the caller: in "truex" the x fails as a wrong separator or as trailing text.
    bool literal(const char* word, size_t length) {
        if (static_cast<size_t>(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
            return false;
        m_p += length;
        return true;
    }

    bool text(std::string& out) {
        if (m_p == m_end || *m_p != '"') return false;
        ++m_p;
        // Reaching the end of the message before the closing quote is a failure here, as is a bad
        // escape or bad UTF-8.
        return firewyrm::ScanJsonString(m_p, m_end, &out) == firewyrm::StringEnd::Closed;
    }

    // depth is the number of containers already open around this value. Leading blanks are skipped
    // here, trailing ones by the caller. After false the content of value means nothing, since the
    // literals assign it before their spelling is checked.
    bool parse(variant& value, size_t depth) {
        skipBlanks();
        if (m_p == m_end) return false;
        switch (*m_p) {
            case '{':
                return object(value, depth + 1);
            case '[':
                return array(value, depth + 1);
            case '"': {
                std::string out;
                // The decoded length is charged, so "ab" costs 64 + 2 = 66. Decoding never makes a
                // text longer, so the temporary stays within the message size.
                if (!text(out) || !spend(kStringCost + out.size())) return false;
                value = variant(std::move(out));
                return true;
            }
            case 't':
                value = true;
                return literal("true", 4);
            case 'f':
                value = false;
                return literal("false", 5);
            case 'n':
                value = variant(nullptr);
                return literal("null", 4);
            default:
                return number(value);
        }
    }

    // The map is built aside and moved into value at the closing brace, so a failure inside leaves
    // value as it was.
    bool object(variant& value, size_t depth) {
        if (depth > kMaxDepth || !spend(kContainerCost)) return false;
        ++m_p;
        VariantMap map;
        skipBlanks();
        // The empty object has its own path because the loop demands a key on every turn. That is
        // also what refuses a comma before the closing brace.
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            value = variant(std::move(map));
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string key;
            if (!text(key)) return false;
            // The test has to come before emplace, which would silently keep the first value.
            if (map.count(key)) return false;  // a repeated key is ambiguous
            if (!spend(kMemberCost + key.size())) return false;
            skipBlanks();
            if (m_p == m_end || *m_p++ != ':') return false;
            variant item;
            // depth goes on unchanged: parse() adds one when the member is itself a container.
            if (!parse(item, depth)) return false;
            map.emplace(std::move(key), std::move(item));
            skipBlanks();
            if (m_p == m_end) return false;
            char c = *m_p++;
            if (c == '}') break;
            if (c != ',') return false;
        }
        value = variant(std::move(map));
        return true;
    }

    bool array(variant& value, size_t depth) {
        if (depth > kMaxDepth || !spend(kContainerCost)) return false;
        ++m_p;
        VariantList list;
        skipBlanks();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            value = variant(std::move(list));
            return true;
        }
        for (;;) {
            variant item;
            // The element is paid for before it is parsed, so a long list of tiny values stops at
            // the budget and not after the memory is taken. In "[1,]" parse() meets the bracket
            // and fails.
            if (!spend(kElementCost) || !parse(item, depth)) return false;
            list.push_back(std::move(item));
            skipBlanks();
            if (m_p == m_end) return false;
            char c = *m_p++;
            if (c == ']') break;
            if (c != ',') return false;
        }
        value = variant(std::move(list));
        return true;
    }

    // A whole number within 32 bits is an int, any other a double, as the page sends them.
    bool number(variant& value) {
        firewyrm::JsonNumber n;
        if (!firewyrm::ReadJsonNumber(m_p, m_end, n)) return false;
        double d = 0;
        switch (n.kind) {
            case firewyrm::JsonNumber::Kind::Int:
                if (n.integer >= std::numeric_limits<int>::min() &&
                    n.integer <= std::numeric_limits<int>::max()) {
                    value = static_cast<int>(n.integer);
                    return true;
                }
                // A whole number past 32 bits loses exactness past 2^53: 9007199254740993 becomes
                // 9007199254740992.
                d = static_cast<double>(n.integer);
                break;
            case firewyrm::JsonNumber::Kind::UInt:
                d = static_cast<double>(n.unsignedInteger);
                break;
            case firewyrm::JsonNumber::Kind::Real:
                d = n.real;
                break;
        }
        double whole;
        // Catches whole numbers written with a fraction or exponent: 1e3 becomes the int 1000,
        // while 2147483648 stays a double. The range is tested before the cast because casting a
        // double that does not fit an int is undefined.
        if (std::modf(d, &whole) == 0.0 && d >= std::numeric_limits<int>::min() &&
            d <= std::numeric_limits<int>::max())
            value = static_cast<int>(d);
        else
            value = d;
        return true;
    }

    const char* m_p;
    const char* m_end;
    size_t m_maxCost;
    size_t m_cost = 0;
    // Set by spend() and never cleared, so the reason survives the way up to fail().
    bool m_overBudget = false;
};

}  // namespace

variant ParseJson(const char* text, size_t length) { return Reader(text, length).document(); }

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of a position in kAlphabet. The padding sign also gives -1, so the decoder must
// handle it before calling this.
int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string Base64Encode(const std::vector<unsigned char>& data) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for fewer than two bytes. The bytes of
    // "Man" form 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left. Missing bits count as zero and missing characters become padding:
    // "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < data.size()) {
        unsigned v = data[i] << 16 | (i + 1 < data.size() ? data[i + 1] << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<unsigned char> Base64Decode(const std::string& text) {
    // Whole groups of four are required, which keeps text[i + k] in range below. Empty text passes
    // and gives no bytes.
    if (text.size() % 4 != 0) throw WyrmError(ErrorKind::kInvalidValue, "Malformed base64 data");
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int s[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts just in the last two places of the last group. Elsewhere the sign
            // reaches Sextet() and is refused.
            if (c == '=' && last && k >= 2) {
                s[k] = 0;
                ++padding;
                continue;
            }
            // Once padding has begun, a further character must be padding too, so "TQ=A" is
            // refused.
            s[k] = padding ? -1 : Sextet(c);
            if (s[k] < 0) throw WyrmError(ErrorKind::kInvalidValue, "Malformed base64 data");
        }
        unsigned v = s[0] << 18 | s[1] << 12 | s[2] << 6 | s[3];
        out.push_back(static_cast<unsigned char>(v >> 16));
        // Each padding sign drops one byte of the group: "TQ==" yields one byte, "TWE=" two.
        if (padding < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (padding < 1) out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

namespace {
// Length of the valid UTF-8 sequence at p, or 0.
size_t SequenceLength(const unsigned char* p, size_t left) {
    // Reads p[0] unconditionally, so left must be at least 1.
    unsigned char b = p[0];
    if (b < 0x80) return 1;
    size_t len;
    uint32_t c;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        c = b & 0x07;
    } else {
        return 0;
    }
    // Tested before the loop so that a sequence cut off by the end of the text is not read past
    // it.
    if (left < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
        c = c << 6 | (p[k] & 0x3F);
    }
    // The smallest code point that needs each length, indexed by it. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong. Surrogates are refused as well.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}
}  // namespace

std::string ValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    // Long texts are mostly ASCII (base64): eight bytes at a time while they are.
    for (uint64_t word; i + 8 <= n; i += 8) {
        // memcpy because the address need not be aligned. The mask finds a high bit in any of the
        // eight bytes. All bytes skipped are ASCII, so i stays on a character boundary for the
        // loop below.
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < n) {
        size_t len = SequenceLength(p + i, n - i);
        if (!len) break;
        i += len;
    }
    if (i == n) return text;
    // The valid start is kept in one piece, and checking resumes at the first bad byte.
    std::string out(text, 0, i);
    while (i < n) {
        size_t len = SequenceLength(p + i, n - i);
        if (len) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // One byte at a time, so each bad byte gets its own replacement: E2 82 41 becomes two
            // U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

namespace {

// Texts of fewer bytes are gathered with the small values around them; longer ones go to
// the sink as they are held.
constexpr size_t kDirect = 4096;
// The buffer goes to the sink once it holds this much, so a large value does not collect in memory
// as a whole.
constexpr size_t kGathered = 64 * 1024;

// Keeps the sink by reference, so the sink must outlive it. A part is valid just during the sink
// call: it views m_buffer, which is cleared afterwards, or the text being written.
class Writer {
public:
    explicit Writer(const TextSink& sink) : m_sink(sink) {}
    // Does not flush: whoever uses the Writer calls flush() after the last value, or the gathered
    // end is lost.
    ~Writer() = default;

    void value(const variant& v) {
        if (v.is_of_type<std::string>()) return text(v.cast<std::string>());
        if (v.is_of_type<std::wstring>()) return text(wstring_to_utf8(v.cast<std::wstring>()));
        if (v.is_of_type<bool>()) return put(v.cast<bool>() ? "true" : "false");
        if (v.is_of_type<VariantList>()) {
            put("[");
            bool first = true;
            for (const variant& item : v.cast<VariantList>()) {
                if (!first) put(",");
                first = false;
                value(item);
            }
            return put("]");
        }
        if (v.is_of_type<VariantMap>()) {
            put("{");
            bool first = true;
            for (const auto& [key, item] : v.cast<VariantMap>()) {
                if (!first) put(",");
                first = false;
                text(key);
                put(":");
                value(item);
            }
            return put("}");
        }
        // number() is true once it has written, so the chain stops at the type that is held. A
        // char goes out as its number: 'A' as 65.
        if (number<char>(v) || number<signed char>(v) || number<unsigned char>(v) ||
            number<short>(v) || number<unsigned short>(v) || number<int>(v) ||
            number<unsigned int>(v) || number<long>(v) || number<unsigned long>(v) ||
            number<long long>(v) || number<unsigned long long>(v) || number<float>(v) ||
            number<double>(v))
            return;
        put("null");
    }

    void flush() {
        // An empty part is never passed to the sink.
        if (m_buffer.empty()) return;
        m_sink(m_buffer);
        m_buffer.clear();
    }

private:
    void put(std::string_view part) {
        m_buffer.append(part.data(), part.size());
        if (m_buffer.size() >= kGathered) flush();
    }

    template <class T>
    bool number(const variant& v) {
        if (!v.is_of_type<T>()) return false;
        T n = v.cast<T>();
        // Enough room: a 64-bit integer needs at most 20 characters, the shortest exact form of a
        // double 24.
        char digits[32];
        if constexpr (std::is_floating_point_v<T>) {
            // JSON has no form for infinity or NaN.
            if (!std::isfinite(n)) {
                put("null");
                return true;
            }
            put(std::string_view(
                digits,
                static_cast<size_t>(
                    std::to_chars(digits, digits + sizeof digits, static_cast<double>(n)).ptr -
                    digits)));
        } else {
            put(std::string_view(
                digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr -
                                            digits)));
        }
        return true;
    }

    // Alternates between runs that can go out unchanged and single bytes that cannot. Valid UTF-8
    // sequences extend a run. An invalid byte, a quote, a backslash or a control character ends
    // it.
    void text(const std::string& t) {
        put("\"");
        const char* p = t.data();
        const char* end = p + t.size();
        while (p < end) {
            const char* run = p;
            for (;;) {
                p = firewyrm::SkipPlainText(p, end);
                if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
                size_t length = SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                               static_cast<size_t>(end - p));
                if (!length) break;
                p += length;
            }
            std::string_view plain(run, static_cast<size_t>(p - run));
            if (plain.size() >= kDirect) {
                // What was gathered earlier must go first, or the long run would overtake it in
                // the output.
                flush();
                m_sink(plain);
            } else {
                put(plain);
            }
            if (p == end) break;
            if (static_cast<unsigned char>(*p) >= 0x80) {
                put("\xEF\xBF\xBD");  // no character
            } else {
                std::string escaped;
                firewyrm::AppendJsonEscaped(escaped, std::string_view(p, 1));
                put(escaped);
            }
            ++p;
        }
        put("\"");
    }

    const TextSink& m_sink;
    std::string m_buffer;
};

}  // namespace

void WriteJson(const variant& value, const TextSink& sink) {
    Writer writer(sink);
    writer.value(value);
    writer.flush();
}

std::string ToJsonText(const variant& value) {
    std::string out;
    WriteJson(value, [&](std::string_view part) { out.append(part.data(), part.size()); });
    return out;
}

// A character past U+FFFF is two code units of a page's string, any other one.
size_t PageTextLength(const variant& value) {
    size_t units = 0;
    WriteJson(value, [&](std::string_view part) {
        const char* p = part.data();
        const char* end = p + part.size();
        // Parts may be cut anywhere, since the count looks at single bytes. At the first word with
        // a non-ASCII byte the rest of this part is counted byte by byte.
        for (uint64_t word; end - p >= 8; p += 8) {
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            units += 8;  // ASCII
        }
        for (; p < end; ++p) {
            auto b = static_cast<unsigned char>(*p);
            // Counts every byte that starts a character. A lead byte of F0 or more counts once
            // again below: C3 A9 gives 1, F0 9F 98 80 gives 2.
            units += (b & 0xC0) != 0x80;
            units += b >= 0xF0;
        }
    });
    return units;
}

// The base holds the function to call and the object holds the reference, so whoever has the
// FWText pointer can have the text written without a string being built first.
JsonMessage::JsonMessage(const variant& value) : FWText{&Write}, m_value(value) {}

void JsonMessage::Write(const FWText* text, FW_TEXT_SINK sink, void* sinkCtx) {
    // The downcast holds because the constructor is what installs Write. sinkCtx is handed back to
    // the sink untouched.
    const auto* message = static_cast<const JsonMessage*>(text);
    WriteJson(message->m_value,
              [&](std::string_view part) { sink(sinkCtx, part.data(), part.size()); });
}

variant SuccessAnswer(variant value) { return VariantList{"success", std::move(value)}; }

variant ErrorAnswer(const std::string& kind, const std::string& message) {
    return VariantList{"error", VariantMap{{"error", kind}, {"message", message}}};
}

}  // namespace FireWyrm
}  // namespace FB
