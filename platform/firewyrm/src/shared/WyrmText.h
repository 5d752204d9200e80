// JSON text of the FireWyrm road, read and written in one pass: messages of many megabytes
// (signed data, file contents) go through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

namespace firewyrm {

enum class ReadResult { Read, Malformed, OverBudget };

// Strict JSON: one value, nothing but blanks after it, nesting up to maxDepth, strings of
// valid UTF-8. The tree may take at most maxCost bytes of heap, counted as it is built; a
// text whose tree would take more is refused with OverBudget before it does.
ReadResult ReadJson(std::string_view text, Json::Value& value, size_t maxDepth, size_t maxCost);

// As ReadJson, but the string value of the outermost object's member rawKey is only checked:
// raw gets the inside of that literal as it stands in text, and the member holds "".
ReadResult ReadJsonKeepingRaw(std::string_view text, Json::Value& value, size_t maxDepth,
                              size_t maxCost, std::string_view rawKey,
                              std::optional<std::string_view>& raw);

// Compact JSON; strings are written as the UTF-8 they hold.
std::string WriteJson(const Json::Value& value);

// Appends text as the inside of a JSON string literal.
void AppendJsonEscaped(std::string& out, std::string_view text);

// The pieces the readers are made of.

// The first byte from p on that is not printable ASCII, a quote or a backslash.
const char* SkipPlainText(const char* p, const char* end);

// From just after a string's opening quote: checks the literal, appending its text to out when
// given. Closed: p is past the closing quote; End: the input ended inside the literal.
enum class StringEnd { Closed, End, Bad };
StringEnd ScanJsonString(const char*& p, const char* end, std::string* out);
// Appends the text of a literal's inside (without its quotes); false when it is no such inside.
bool AppendJsonUnescaped(std::string& out, std::string_view inside);

struct JsonNumber {
    enum class Kind { Int, UInt, Real } kind = Kind::Int;
    int64_t integer = 0;           // Int
    uint64_t unsignedInteger = 0;  // UInt: past int64_t
    double real = 0;               // Real: a fraction or an exponent, or past uint64_t
};
bool ReadJsonNumber(const char*& p, const char* end, JsonNumber& number);

}  // namespace firewyrm
