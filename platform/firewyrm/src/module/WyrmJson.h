// JSON text, base64 and UTF-8 helpers of the FireWyrm colony.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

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

// Compact JSON with UTF-8 left as it is.
std::string ToJsonText(const Json::Value& value);
// Strict JSON (one value, nothing after it, no comments); throws WyrmError invalid_json.
Json::Value ParseJson(const char* text, size_t length);

std::string Base64Encode(const std::vector<unsigned char>& data);
// Standard alphabet with padding; throws WyrmError invalid_value on anything else.
std::vector<unsigned char> Base64Decode(const std::string& text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that it can travel in
// JSON to the browser.
std::string ValidUtf8(const std::string& text);

Json::Value SuccessAnswer(const Json::Value& value);
Json::Value ErrorAnswer(const std::string& kind, const std::string& message);

}  // namespace FireWyrm
}  // namespace FB
