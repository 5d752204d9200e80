#include "WyrmText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace firewyrm {

namespace {

class Reader {
public:
    Reader(std::string_view text, size_t maxDepth)
        : m_p(text.data()), m_end(text.data() + text.size()), m_maxDepth(maxDepth) {}

    bool document(Json::Value& value) {
        if (!parse(value, 0)) return false;
        skipBlanks();
        return m_p == m_end;
    }

private:
    void skipBlanks() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
    }

    bool literal(const char* word, size_t length) {
        if (static_cast<size_t>(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
            return false;
        m_p += length;
        return true;
    }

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
                if (!string(text)) return false;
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
        if (depth > m_maxDepth) return false;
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
            if (m_p == m_end || *m_p != '"' || !string(key)) return false;
            if (value.isMember(key)) return false;  // a repeated key is ambiguous
            skipBlanks();
            if (m_p == m_end || *m_p++ != ':') return false;
            if (!parse(value[key], depth)) return false;
            skipBlanks();
            if (m_p == m_end) return false;
            char c = *m_p++;
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    bool array(Json::Value& value, size_t depth) {
        if (depth > m_maxDepth) return false;
        ++m_p;
        value = Json::Value(Json::arrayValue);
        skipBlanks();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        for (;;) {
            Json::Value item;
            if (!parse(item, depth)) return false;
            value.append(std::move(item));
            skipBlanks();
            if (m_p == m_end) return false;
            char c = *m_p++;
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    static int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& code) {
        if (m_end - m_p < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            int h = Hex(m_p[i]);
            if (h < 0) return false;
            code = code << 4 | static_cast<unsigned>(h);
        }
        m_p += 4;
        return true;
    }

    static void AppendUtf8(std::string& out, unsigned c) {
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

    // At the opening quote; leaves the text decoded.
    bool string(std::string& out) {
        ++m_p;
        for (;;) {
            const char* run = m_p;
            while (m_p < m_end && *m_p != '"' && *m_p != '\\' &&
                   static_cast<unsigned char>(*m_p) >= 0x20)
                ++m_p;
            out.append(run, static_cast<size_t>(m_p - run));
            if (m_p == m_end || static_cast<unsigned char>(*m_p) < 0x20) return false;
            if (*m_p++ == '"') return true;
            if (m_p == m_end) return false;
            char e = *m_p++;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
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
                    unsigned code;
                    if (!hex4(code)) return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        unsigned low;
                        if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
                        m_p += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        return false;  // half a character
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    bool number(Json::Value& value) {
        const char* start = m_p;
        bool negative = m_p < m_end && *m_p == '-';
        if (negative) ++m_p;
        if (m_p == m_end) return false;
        if (*m_p == '0') {
            ++m_p;
        } else if (*m_p >= '1' && *m_p <= '9') {
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
        } else {
            return false;
        }
        bool integral = true;
        if (m_p < m_end && *m_p == '.') {
            integral = false;
            ++m_p;
            const char* digits = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
            if (m_p == digits) return false;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
            const char* digits = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
            if (m_p == digits) return false;
        }
        if (integral) {
            if (negative) {
                Json::Int64 n;
                auto r = std::from_chars(start, m_p, n);
                if (r.ec == std::errc() && r.ptr == m_p) {
                    value = n;
                    return true;
                }
            } else {
                Json::UInt64 n;
                auto r = std::from_chars(start, m_p, n);
                if (r.ec == std::errc() && r.ptr == m_p) {
                    value = n <= static_cast<Json::UInt64>(std::numeric_limits<Json::Int64>::max())
                                ? Json::Value(static_cast<Json::Int64>(n))
                                : Json::Value(n);
                    return true;
                }
            }
        }
        double d;
        auto r = std::from_chars(start, m_p, d);
        if (r.ec != std::errc() || r.ptr != m_p || !std::isfinite(d)) return false;
        value = d;
        return true;
    }

    const char* m_p;
    const char* m_end;
    size_t m_maxDepth;
};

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
            if (!std::isfinite(d)) {
                out += "null";
                return;
            }
            char buffer[32];
            auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
            out.append(buffer, r.ptr);
            return;
        }
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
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

bool ReadJson(std::string_view text, Json::Value& value, size_t maxDepth) {
    return Reader(text, maxDepth).document(value);
}

std::string WriteJson(const Json::Value& value) {
    std::string out;
    Write(value, out);
    return out;
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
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
