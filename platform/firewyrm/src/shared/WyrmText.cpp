/*
 * Scans, decodes and escapes JSON at byte level, and reads and writes jsoncpp trees on top of
 * that. SkipPlainText finds stretches that need no work, and the string functions alternate such
 * stretches with single special bytes. The scanners take the cursor by reference and move it past
 * what they accept; after a failure it may stand anywhere in between. The tree reader shares a
 * cursor, a depth limit and a cost budget among its methods, and reports failure through
 * ReadResult. One string member of the outermost object can be left undecoded as a view of the
 * input.
 */
#include "WyrmText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace firewyrm {

namespace {

// Heap that jsoncpp takes for the parts of a tree (glibc, 64-bit): a member of an array or
// object is a map node with its key and value; an array or object owns its map; a string or
// key is a copy with a length prefix. Small values are nearly all overhead: "[0,0,...]"
// takes 48 times its text.
constexpr size_t kMemberCost = 96;
// Worked through: {"a":"b"} costs 64 for the object, 96 + 32 + 1 for the member with its key and
// 32 + 1 for the text, 226 in all.
constexpr size_t kContainerCost = 64;
constexpr size_t kStringCost = 32;

// Length of the UTF-8 sequence at p that encodes one character: none for an overlong form,
// a surrogate, a code point past U+10FFFF or a cut sequence.
size_t Utf8Length(const char* p, const char* end) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(p[k]); };
    // Tests the bound before it reads, so the checks below may ask for bytes past the end.
    auto tail = [&](size_t k) { return p + k < end && (byte(k) & 0xC0) == 0x80; };
    unsigned char b = byte(0);
    // C0 and C1 are left out because they could encode nothing but ASCII in two bytes.
    if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (p + 1 >= end) return 0;
        unsigned char c = byte(1);
        // After E0 a second byte below A0 would be a code point under U+0800, and after ED one
        // above 9F would be a surrogate.
        if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F)) return 0;
        return tail(1) && tail(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (p + 1 >= end) return 0;
        unsigned char c = byte(1);
        // After F0 a second byte below 90 would be a code point under U+10000, and after F4 one
        // above 8F would pass U+10FFFF.
        if ((b == 0xF0 && c < 0x90) || (b == 0xF4 && c > 0x8F)) return 0;
        return tail(1) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// p moves past the digits when all four are valid and stays put otherwise. code is overwritten
// either way.
bool Hex4(const char*& p, const char* end, unsigned& code) {
    if (end - p < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
        int h = Hex(p[i]);
        if (h < 0) return false;
        code = code << 4 | static_cast<unsigned>(h);
    }
    p += 4;
    return true;
}

// Expects a code point that is no surrogate and not above U+10FFFF; the caller has checked that.
// U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Returns end or the first byte that needs attention: a quote, a backslash, a control character or
// anything past ASCII. The last is not judged here; each caller decides what to do with it.
const char* SkipPlainText(const char* p, const char* end) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // Nonzero when some byte of x is zero: subtracting one from it sets its top bit, which was
    // clear before. XOR with a repeated character turns an equal byte into zero, so this also
    // finds that character.
    auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    // The word test tells that a stop byte is among the eight, not where. The byte loop below
    // finds the place, and also handles the last bytes that fill no word.
    for (uint64_t word; end - p >= 8; p += 8) {
        std::memcpy(&word, p, 8);
        // Any byte past ASCII, below a blank, a quote or a backslash ends the run.
        if ((word & kHighs) || ((word - kOnes * 0x20) & ~word & kHighs) ||
            hasZero(word ^ (kOnes * '"')) || hasZero(word ^ (kOnes * '\\')))
            break;
    }
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20 &&
           static_cast<unsigned char>(*p) < 0x80)
        ++p;
    return p;
}

// Starts just after the opening quote. Closed leaves p after the closing quote, End means the
// input ran out between characters, Bad is any invalid content. With out null the text is checked
// but not stored. Otherwise it is appended, and a failure leaves the part decoded so far.
StringEnd ScanJsonString(const char*& p, const char* end, std::string* out) {
    for (;;) {
        const char* run = p;
        for (;;) {
            p = SkipPlainText(p, end);
            if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
            size_t length = Utf8Length(p, end);
            if (!length) return StringEnd::Bad;
            p += length;
        }
        if (out) out->append(run, static_cast<size_t>(p - run));
        if (p == end) return StringEnd::End;
        // Control characters must be escaped in JSON, so a raw one is an error.
        if (static_cast<unsigned char>(*p) < 0x20) return StringEnd::Bad;
        // A quote or a backslash is all that can stand here. The cursor steps over it in both
        // cases.
        if (*p++ == '"') return StringEnd::Closed;
        // A lone backslash at the end is Bad and not End, so a text cut inside an escape is not
        // taken as complete.
        if (p == end) return StringEnd::Bad;
        char e = *p++;
        char plain = 0;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                plain = e;
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                unsigned code;
                if (!Hex4(p, end, code)) return StringEnd::Bad;
                // A first half needs its second half directly after it. D83D and DE00 give 0x10000
                // + (0x3D << 10) + 0x200 = 0x1F600. Either half alone is refused, because it has
                // no valid UTF-8 form.
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low;
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return StringEnd::Bad;
                    p += 2;
                    if (!Hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return StringEnd::Bad;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return StringEnd::Bad;  // half a character
                }
                if (out) AppendUtf8(*out, code);
                // Goes on with the outer loop, past the line that appends plain.
                continue;
            }
            default:
                return StringEnd::Bad;
        }
        if (out) *out += plain;
    }
}

bool AppendJsonUnescaped(std::string& out, std::string_view inside) {
    const char* p = inside.data();
    // Here the end of the input is success. Closed would mean an unescaped quote inside the text,
    // which is refused.
    return ScanJsonString(p, p + inside.size(), &out) == StringEnd::End;
}

// Takes the longest number at p and leaves what follows to the caller: "12x" reads 12 and stops at
// the x. number is filled when the result is true.
bool ReadJsonNumber(const char*& p, const char* end, JsonNumber& number) {
    const char* start = p;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end) return false;
    // Nothing may follow a leading zero but a fraction or an exponent. "01" reads 0 and leaves the
    // 1, which then fails as a separator or trailing text.
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
        return false;
    }
    bool integral = true;
    if (p < end && *p == '.') {
        // The spelling decides, not the value: 1.0 and 1e2 are Real.
        integral = false;
        ++p;
        const char* digits = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        if (p == digits) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* digits = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        if (p == digits) return false;
    }
    if (integral) {
        if (negative) {
            int64_t n;
            auto r = std::from_chars(start, p, n);
            // A number outside the integer type is no error; it falls through to the double below.
            if (r.ec == std::errc() && r.ptr == p) {
                number.kind = JsonNumber::Kind::Int;
                number.integer = n;
                return true;
            }
        } else {
            uint64_t n;
            auto r = std::from_chars(start, p, n);
            if (r.ec == std::errc() && r.ptr == p) {
                // Int is preferred, so UInt stands for 2^63 up to 2^64 - 1 alone.
                // 18446744073709551616 is one more and becomes Real.
                if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    number.kind = JsonNumber::Kind::Int;
                    number.integer = static_cast<int64_t>(n);
                } else {
                    number.kind = JsonNumber::Kind::UInt;
                    number.unsignedInteger = n;
                }
                return true;
            }
        }
    }
    double d;
    auto r = std::from_chars(start, p, d);
    // A number too large for a double, such as 1e999, is refused and not turned into infinity.
    if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return false;
    number.kind = JsonNumber::Kind::Real;
    number.real = d;
    return true;
}

namespace {

// Builds the tree in place, so after a failure the caller's value may hold part of it. Just a Read
// result makes it usable.
class Reader {
public:
    Reader(std::string_view text, size_t maxDepth, size_t maxCost)
        : m_p(text.data()),
          m_end(text.data() + text.size()),
          m_maxDepth(maxDepth),
          m_maxCost(maxCost) {}

    // The string value of this member of the outermost object is checked, not decoded.
    void keepRaw(std::string_view key, std::optional<std::string_view>* raw) {
        // key and raw are kept as a view and a pointer, so both must outlive document().
        m_rawKey = key;
        m_raw = raw;
    }

    ReadResult document(Json::Value& value) {
        // spend() leaves its mark before it returns false, which separates an expensive text from
        // a broken one.
        if (!parse(value, 0)) return m_overBudget ? ReadResult::OverBudget : ReadResult::Malformed;
        skipBlanks();
        return m_p == m_end ? ReadResult::Read : ReadResult::Malformed;
    }

private:
    // False once the tree would take more than its budget.
    bool spend(size_t cost) {
        // The cost so far never passes the maximum, so the difference cannot wrap. A cost equal to
        // what is left still passes.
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

    bool literal(const char* word, size_t length) {
        if (static_cast<size_t>(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
            return false;
        m_p += length;
        return true;
    }

    // depth counts the containers already open, so with m_maxDepth 0 a bare number or text is read
    // and any object or array refused.
    bool parse(Json::Value& value, size_t depth) {
        skipBlanks();
        if (m_p == m_end) return false;
        switch (*m_p) {
            case '{':
                return object(value, depth + 1);
            case '[':
                return array(value, depth + 1);
            case '"': {
                std::string text;
                if (!string(text) || !spend(kStringCost + text.size())) return false;
                // Built from both ends of the text, so a zero character inside it does not cut it
                // short.
                value = Json::Value(text.data(), text.data() + text.size());
                return true;
            }
            case 't':
                value = true;
                return literal("true", 4);
            case 'f':
                value = false;
                return literal("false", 5);
            case 'n':
                value = Json::Value();
                return literal("null", 4);
            default:
                return number(value);
        }
    }

    bool object(Json::Value& value, size_t depth) {
        if (depth > m_maxDepth || !spend(kContainerCost)) return false;
        ++m_p;
        value = Json::Value(Json::objectValue);
        skipBlanks();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string key;
            // string() steps over the opening quote without looking, so the quote is tested here.
            if (m_p == m_end || *m_p != '"' || !string(key)) return false;
            // Asked before value[key] is used, because that creates the member.
            if (value.isMember(key)) return false;  // a repeated key is ambiguous
            if (!spend(kMemberCost + kStringCost + key.size())) return false;
            skipBlanks();
            if (m_p == m_end || *m_p++ != ':') return false;
            skipBlanks();
            // Depth 1 is the outermost object, so the same key deeper down is decoded as usual,
            // and so is a value that is no string. The comparison uses the decoded key, so an
            // escaped spelling of it matches too.
            if (m_raw && depth == 1 && key == m_rawKey && m_p < m_end && *m_p == '"') {
                const char* inside = ++m_p;
                // The content still has to be valid. The view runs from after the opening quote to
                // before the closing one, escapes included, and points into the input text, which
                // must outlive it.
                if (ScanJsonString(m_p, m_end, nullptr) != StringEnd::Closed) return false;
                *m_raw = std::string_view(inside, static_cast<size_t>(m_p - 1 - inside));
                // The member is still entered, so a repeated key is caught. The kept text is not
                // charged to the budget.
                value[key] = "";
            } else if (!parse(value[key], depth)) {
                return false;
            }
            skipBlanks();
            if (m_p == m_end) return false;
            char c = *m_p++;
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    bool array(Json::Value& value, size_t depth) {
        if (depth > m_maxDepth || !spend(kContainerCost)) return false;
        ++m_p;
        value = Json::Value(Json::arrayValue);
        skipBlanks();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        for (;;) {
            Json::Value item;
            // Charged before parsing, so a flood of tiny elements stops at the budget before the
            // tree grows.
            if (!spend(kMemberCost) || !parse(item, depth)) return false;
            value.append(std::move(item));
            skipBlanks();
            if (m_p == m_end) return false;
            char c = *m_p++;
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    // At the opening quote; leaves the text decoded.
    bool string(std::string& out) {
        ++m_p;
        return ScanJsonString(m_p, m_end, &out) == StringEnd::Closed;
    }

    // Keeps the 64-bit kinds apart, so large whole numbers reach the tree without rounding.
    bool number(Json::Value& value) {
        JsonNumber n;
        if (!ReadJsonNumber(m_p, m_end, n)) return false;
        switch (n.kind) {
            case JsonNumber::Kind::Int:
                value = static_cast<Json::Int64>(n.integer);
                break;
            case JsonNumber::Kind::UInt:
                value = static_cast<Json::UInt64>(n.unsignedInteger);
                break;
            case JsonNumber::Kind::Real:
                value = n.real;
                break;
        }
        return true;
    }

    const char* m_p;
    const char* m_end;
    size_t m_maxDepth;
    size_t m_maxCost;
    size_t m_cost = 0;
    bool m_overBudget = false;
    std::string_view m_rawKey;
    // Null when no member is to be kept raw.
    std::optional<std::string_view>* m_raw = nullptr;
};

// Appends compact JSON and calls itself for nested values, so its stack use follows the depth of
// the tree.
void Write(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            return;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            return;
        case Json::intValue:
            out += std::to_string(value.asLargestInt());
            return;
        case Json::uintValue:
            out += std::to_string(value.asLargestUInt());
            return;
        case Json::realValue: {
            double d = value.asDouble();
            // JSON cannot express infinity or NaN.
            if (!std::isfinite(d)) {
                out += "null";
                return;
            }
            char buffer[32];
            // The shortest form that reads back to the same double, independent of the locale. A
            // whole value loses its fraction: 1.0 is written as 1 and would be read back as an
            // integer.
            auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
            out.append(buffer, r.ptr);
            return;
        }
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // Gives both ends of the text, so zero characters inside it are kept and come out
            // escaped.
            value.getString(&begin, &end);
            out += '"';
            AppendJsonEscaped(out, std::string_view(begin, static_cast<size_t>(end - begin)));
            out += '"';
            return;
        }
        case Json::arrayValue: {
            out += '[';
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i) out += ',';
                Write(value[i], out);
            }
            out += ']';
            return;
        }
        case Json::objectValue: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                out += '"';
                AppendJsonEscaped(out, it.name());
                out += "\":";
                Write(*it, out);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

ReadResult ReadJson(std::string_view text, Json::Value& value, size_t maxDepth, size_t maxCost) {
    return Reader(text, maxDepth, maxCost).document(value);
}

ReadResult ReadJsonKeepingRaw(std::string_view text, Json::Value& value, size_t maxDepth,
                              size_t maxCost, std::string_view rawKey,
                              std::optional<std::string_view>& raw) {
    // Cleared first, so a missing key or a value that is no string leaves it empty. It may be set
    // although a later part of the text fails, so check the result before using it.
    raw.reset();
    Reader reader(text, maxDepth, maxCost);
    reader.keepRaw(rawKey, &raw);
    return reader.document(value);
}

std::string WriteJson(const Json::Value& value) {
    std::string out;
    Write(value, out);
    return out;
}

// The counterpart of ScanJsonString, without the surrounding quotes. It does not check UTF-8:
// bytes past ASCII are copied as they come.
void AppendJsonEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        for (;;) {
            p = SkipPlainText(p, end);
            if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
            ++p;  // UTF-8 goes as it is
        }
        out.append(run, static_cast<size_t>(p - run));
        if (p == end) return;
        auto c = static_cast<unsigned char>(*p++);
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

}  // namespace firewyrm
