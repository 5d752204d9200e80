// JSON text of the FireWyrm road, read and written in one pass: messages of many megabytes
// (signed data, file contents) go through here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <json/json.h>

namespace firewyrm {

// Strict JSON: one value, nothing but blanks after it, nesting up to maxDepth. False when
// the text is malformed.
bool ReadJson(std::string_view text, Json::Value& value, size_t maxDepth);

// Compact JSON; strings are written as the UTF-8 they hold.
std::string WriteJson(const Json::Value& value);

// Appends text as the inside of a JSON string literal.
void AppendJsonEscaped(std::string& out, std::string_view text);

}  // namespace firewyrm
