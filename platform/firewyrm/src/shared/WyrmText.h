// JSON text of the FireWyrm road, read and written in one pass: messages of many megabytes
// (signed data, file contents) go through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <json/json.h>

namespace firewyrm {

enum class ReadResult { Read, Malformed, OverBudget };

// Strict JSON: one value, nothing but blanks after it, nesting up to maxDepth, strings of
// valid UTF-8. The tree may take at most maxCost bytes of heap, counted as it is built; a
// text whose tree would take more is refused with OverBudget before it does.
ReadResult ReadJson(std::string_view text, Json::Value& value, size_t maxDepth, size_t maxCost);

// Compact JSON; strings are written as the UTF-8 they hold.
std::string WriteJson(const Json::Value& value);

// Appends text as the inside of a JSON string literal.
void AppendJsonEscaped(std::string& out, std::string_view text);

}  // namespace firewyrm
