// JSON text, base64 and UTF-8 helpers of the FireWyrm colony: messages are read straight into
// values and written from them, so that page data is never copied into a tree of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FireWyrm.h"
#include "variant.h"

namespace FB {
namespace FireWyrm {

// Error kinds of an error answer: ["error", {"error": kind, "message": text}].
namespace ErrorKind {
constexpr const char* kInvalidJson = "invalid_json";
constexpr const char* kBadCommand = "bad_command";
constexpr const char* kUnknownCommand = "unknown_command";
constexpr const char* kInvalidId = "invalid_id";
constexpr const char* kInvalidValue = "invalid_value";
constexpr const char* kScriptError = "script_error";
constexpr const char* kException = "exception";
constexpr const char* kShuttingDown = "shutting_down";
}  // namespace ErrorKind

// A failure that becomes an error answer of its own kind.
struct WyrmError : std::runtime_error {
    WyrmError(std::string errorKind, const std::string& message)
        : std::runtime_error(message), kind(std::move(errorKind)) {}
    std::string kind;
};

// Strict JSON (one value, nothing after it, no comments, no repeated keys, valid UTF-8)
// straight into a value: objects become maps, arrays lists, strings texts (moved in, not
// copied), numbers int when whole and within 32 bits, else double. Throws WyrmError
// invalid_json.
variant ParseJson(const char* text, size_t length);

// Compact JSON of a value of null, bools, numbers, texts, maps and lists (anything else is
// written as null), passed to sink in parts: long texts as they are held. A byte of a text
// that is no part of a valid UTF-8 character is written as U+FFFD.
using TextSink = std::function<void(std::string_view)>;
void WriteJson(const variant& value, const TextSink& sink);
std::string ToJsonText(const variant& value);
// How long the value's JSON text is as a page's string (UTF-16 code units).
size_t PageTextLength(const variant& value);

// The JSON text of a value, for the host to frame as it is written; refers to the value.
class JsonMessage : public FWText {
public:
    explicit JsonMessage(const variant& value);

private:
    static void Write(const FWText* text, FW_TEXT_SINK sink, void* sinkCtx);
    const variant& m_value;
};

std::string Base64Encode(const std::vector<unsigned char>& data);
// Standard alphabet with padding; throws WyrmError invalid_value on anything else.
std::vector<unsigned char> Base64Decode(const std::string& text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that it can travel in
// JSON to the browser.
std::string ValidUtf8(const std::string& text);

variant SuccessAnswer(variant value);
variant ErrorAnswer(const std::string& kind, const std::string& message);

}  // namespace FireWyrm
}  // namespace FB
