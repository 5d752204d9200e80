#include "WyrmJson.h"

#include <cstdint>
#include <cstring>

#include "WyrmText.h"

namespace FB {
namespace FireWyrm {

std::string ToJsonText(const Json::Value& value) { return firewyrm::WriteJson(value); }

namespace {
// A command or answer of the page is small values around a few long strings (data, a list of
// thumbprints), so its tree takes about its size. Small values alone take up to ~50 times
// their text: a message whose tree passes 8 times its size is refused. Short messages are
// read whatever their shape.
constexpr size_t kMessageParseCostPerByte = 8;
constexpr size_t kMessageParseCostFloor = 1024 * 1024;
}  // namespace

Json::Value ParseJson(const char* text, size_t length) {
    Json::Value value;
    switch (firewyrm::ReadJson(std::string_view(text, length), value, 256,
                               kMessageParseCostFloor + kMessageParseCostPerByte * length)) {
        case firewyrm::ReadResult::Read:
            return value;
        case firewyrm::ReadResult::OverBudget:
            throw WyrmError(ErrorKind::kInvalidJson, "Message too large to read");
        case firewyrm::ReadResult::Malformed:
            break;
    }
    throw WyrmError(ErrorKind::kInvalidJson, "Malformed JSON");
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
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
    if (text.size() % 4 != 0) throw WyrmError(ErrorKind::kInvalidValue, "Malformed base64 data");
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int s[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                s[k] = 0;
                ++padding;
                continue;
            }
            s[k] = padding ? -1 : Sextet(c);
            if (s[k] < 0) throw WyrmError(ErrorKind::kInvalidValue, "Malformed base64 data");
        }
        unsigned v = s[0] << 18 | s[1] << 12 | s[2] << 6 | s[3];
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (padding < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (padding < 1) out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

namespace {
// Length of the valid UTF-8 sequence at p, or 0.
size_t SequenceLength(const unsigned char* p, size_t left) {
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
    if (left < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        c = c << 6 | (p[k] & 0x3F);
    }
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
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < n) {
        size_t len = SequenceLength(p + i, n - i);
        if (!len) break;
        i += len;
    }
    if (i == n) return text;
    std::string out(text, 0, i);
    while (i < n) {
        size_t len = SequenceLength(p + i, n - i);
        if (len) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

Json::Value SuccessAnswer(const Json::Value& value) {
    Json::Value answer(Json::arrayValue);
    answer.append("success");
    answer.append(value);
    return answer;
}

Json::Value ErrorAnswer(const std::string& kind, const std::string& message) {
    Json::Value detail(Json::objectValue);
    detail["error"] = kind;
    detail["message"] = ValidUtf8(message);
    Json::Value answer(Json::arrayValue);
    answer.append("error");
    answer.append(detail);
    return answer;
}

}  // namespace FireWyrm
}  // namespace FB
