#pragma once
// Conversions shared inside the library; not part of the Windows API.

#include <cstddef>
#include <string>

namespace tesmar::win32::detail {

// UTF-8 of a wide string of code points; invalid code points (surrogates, values
// past U+10FFFF) become U+FFFD.
std::string WideToUtf8(const wchar_t* text, std::size_t length);
std::string WideToUtf8(const std::wstring& text);
// Code points of UTF-8 text; ill-formed parts become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

}  // namespace tesmar::win32::detail
