#pragma once
// Attribute templates and token text fields.

#include <windows.h>

#include "common/pkcs11/Cryptoki.h"

#include <cstddef>
#include <string>
#include <utility>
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

// Zeroes the bytes in a way the compiler cannot leave out.
void Wipe(void* data, size_t size) noexcept;

// Zeroes the string's whole buffer (a short one's inside the object too) and empties it.
template <class Char>
void Wipe(std::basic_string<Char>& text) noexcept {
    Wipe(text.data(), (text.capacity() + 1) * sizeof(Char));
    text.clear();
}

// A copy of a PIN, wiped when it goes. It gives its text read-only, so its buffer never
// moves to another and leaves the old one behind.
template <class String>
class Secret {
public:
    using Char = typename String::value_type;

    Secret() noexcept = default;
    // Takes the buffer over; a short text is copied, and what it leaves behind is wiped.
    explicit Secret(String&& text) noexcept : m_text(std::move(text)) { Wipe(text); }
    Secret(Secret&& other) noexcept : m_text(std::move(other.m_text)) { Wipe(other.m_text); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            Wipe(m_text);
            m_text = std::move(other.m_text);
            Wipe(other.m_text);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { Wipe(m_text); }

    const String& str() const noexcept { return m_text; }
    const Char* data() const noexcept { return m_text.data(); }
    const Char* c_str() const noexcept { return m_text.c_str(); }
    size_t size() const noexcept { return m_text.size(); }
    bool empty() const noexcept { return m_text.empty(); }

private:
    String m_text;
};

using SecretString = Secret<std::string>;
using SecretWString = Secret<std::wstring>;

// The PIN's UTF-8 bytes, as WideToUtf8 writes them (a code point that is no Unicode scalar
// value becomes U+FFFD), made straight into their own buffer: the platform's conversion
// grows buffers of its own and would leave copies behind.
SecretString PinToUtf8(const std::wstring& pin);

}  // namespace qz::Pkcs11
