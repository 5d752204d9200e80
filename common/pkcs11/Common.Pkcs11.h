#pragma once
// Attribute templates and token text fields.

#include <windows.h>

#include "common/pkcs11/Cryptoki.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qz::Pkcs11 {

// One element of an attribute template, laid out as CK_ATTRIBUTE so that a vector of them
// goes to the module as a CK_ATTRIBUTE array; unlike CK_ATTRIBUTE it owns its value.
struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;

    // No value yet: what C_GetAttributeValue fills.
    explicit Attribute(CK_ATTRIBUTE_TYPE type);
    // A CK_ULONG value in the module's own layout (CK_ULONG is unsigned long here).
    Attribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    Attribute(CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
    // The text's UTF-8 bytes, without terminator.
    Attribute(CK_ATTRIBUTE_TYPE type, const std::wstring& text);
    Attribute(CK_ATTRIBUTE_TYPE type, const BYTE* data, size_t size);
    Attribute(CK_ATTRIBUTE_TYPE type, const std::vector<BYTE>& bytes);

    Attribute(const Attribute& other);
    Attribute(Attribute&& other) noexcept;
    Attribute& operator=(const Attribute& other);
    Attribute& operator=(Attribute&& other) noexcept;
    ~Attribute();

    // Frees the value; the length becomes 0 and the type stays.
    void Release();
    // A zero-filled value of size bytes (none for 0).
    void Allocate(CK_ULONG size);
    std::vector<BYTE> Bytes() const;
};

static_assert(sizeof(Attribute) == sizeof(CK_ATTRIBUTE));
static_assert(offsetof(Attribute, type) == offsetof(CK_ATTRIBUTE, type));
static_assert(offsetof(Attribute, pValue) == offsetof(CK_ATTRIBUTE, pValue));
static_assert(offsetof(Attribute, ulValueLen) == offsetof(CK_ATTRIBUTE, ulValueLen));

// Bytes of a token label field (CK_TOKEN_INFO.label).
constexpr size_t TokenLabelLength = 32;

// The UTF-8 bytes of src padded with blanks to exactly size bytes, no terminator; throws
// when they do not fit.
std::string ToUtf8Array(const std::wstring& src, size_t size = TokenLabelLength);

}  // namespace qz::Pkcs11
