/*
 * Holds attribute values in the layout the module calls expect, and converts text and PINs to
 * UTF-8 for them. An Attribute owns its value as a BYTE array: constructors with a value copy it
 * in through Allocate, and Release frees it. An empty value is a null pointer with length 0.
 */
#include "common/pkcs11/Common.Pkcs11.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/Check.h"
#include "common/Convert.h"

namespace qz::Pkcs11 {

Attribute::Attribute(CK_ATTRIBUTE_TYPE type) : type(type), pValue(nullptr), ulValueLen(0) {}

// The address of the parameter is good enough here, because the bytes are copied before the
// constructor returns.
Attribute::Attribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    : Attribute(type, reinterpret_cast<const BYTE*>(&value), sizeof value) {}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
    : Attribute(type, &value, sizeof value) {}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, const std::wstring& text) : Attribute(type) {
    const std::string utf8 = WideToUtf8(text);
    Allocate(utf8.size());
    if (!utf8.empty()) std::memcpy(pValue, utf8.data(), utf8.size());
}

// Delegating first sets the pointer to null, which Allocate relies on: it begins by releasing
// whatever pValue holds.
Attribute::Attribute(CK_ATTRIBUTE_TYPE type, const BYTE* data, size_t size) : Attribute(type) {
    Allocate(size);
    if (size) std::memcpy(pValue, data, size);
}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, const std::vector<BYTE>& bytes)
    : Attribute(type, bytes.data(), bytes.size()) {}

// A null pointer with a non-zero length, as a size query can leave it, is copied as an empty
// value, not read from.
Attribute::Attribute(const Attribute& other)
    : Attribute(other.type, static_cast<const BYTE*>(other.pValue),
                other.pValue ? other.ulValueLen : 0) {}

Attribute::Attribute(Attribute&& other) noexcept
    : type(other.type),
      pValue(std::exchange(other.pValue, nullptr)),
      ulValueLen(std::exchange(other.ulValueLen, 0)) {}

Attribute& Attribute::operator=(const Attribute& other) {
    // The copy is made first and then moved in, so a failed allocation leaves this object as it
    // was.
    if (this != &other) *this = Attribute(other);
    return *this;
}

Attribute& Attribute::operator=(Attribute&& other) noexcept {
    if (this != &other) {
        Release();
        type = other.type;
        pValue = std::exchange(other.pValue, nullptr);
        ulValueLen = std::exchange(other.ulValueLen, 0);
    }
    return *this;
}

Attribute::~Attribute() { Release(); }

void Attribute::Release() {
    delete[] static_cast<BYTE*>(pValue);
    pValue = nullptr;
    ulValueLen = 0;
}

void Attribute::Allocate(CK_ULONG size) {
    Release();
    // The parentheses zero the buffer. The length is set only after the allocation succeeds, so a
    // throw leaves an empty attribute.
    if (size) pValue = new BYTE[size]();
    ulValueLen = size;
}

std::vector<BYTE> Attribute::Bytes() const {
    if (!pValue) return {};
    const auto* data = static_cast<const BYTE*>(pValue);
    return std::vector<BYTE>(data, data + ulValueLen);
}

// Pads with spaces to exactly size bytes: L"abc" with size 5 gives "abc" and two spaces. The limit
// counts UTF-8 bytes, not characters.
std::string ToUtf8Array(const std::wstring& src, size_t size) {
    std::string src8 = WideToUtf8(src);
    // clang-format off
    CHECK_THROW( src8.size() <= size, "size of src is too much" );
    // clang-format on
    src8.resize(size, ' ');
    return src8;
}

// Unlike a plain memset, SecureZeroMemory is not optimised away when the buffer is not read again.
void Wipe(void* data, size_t size) noexcept { SecureZeroMemory(data, size); }

namespace {

uint32_t ScalarValue(wchar_t c) {
    const auto cp = static_cast<uint32_t>(c);
    return cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp;
}

size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

SecretString PinToUtf8(const std::wstring& pin) {
    size_t size = 0;
    // Measuring first lets the string be allocated once; growing it would leave pieces of the PIN
    // in freed memory.
    for (const wchar_t c : pin) size += Utf8Length(ScalarValue(c));
    std::string bytes(size, '\0');
    size_t at = 0;
    for (const wchar_t c : pin) {
        const uint32_t cp = ScalarValue(c);
        const size_t length = Utf8Length(cp);
        if (length == 1) {
            bytes[at] = static_cast<char>(cp);
        } else {
            // Lead byte: as many high bits as bytes, then the top bits of the code point.
            static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
            // U+0416 takes two bytes: the lead is 0xC0 | 0x10 = 0xD0, the next 0x80 | 0x16 = 0x96.
            bytes[at] = static_cast<char>(kLead[length] | (cp >> (6 * (length - 1))));
            for (size_t i = 1; i < length; ++i)
                bytes[at + i] = static_cast<char>(0x80 | ((cp >> (6 * (length - 1 - i))) & 0x3F));
        }
        at += length;
    }
    return SecretString(std::move(bytes));
}

}  // namespace qz::Pkcs11
