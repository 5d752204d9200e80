#include "common/pkcs11/Common.Pkcs11.h"

#include <win32_category.h>

#include <cstring>
#include <utility>

#include <boost/system/system_error.hpp>

#include "common/Check.h"
#include "common/Convert.h"

namespace qz::Pkcs11 {

Attribute::Attribute(CK_ATTRIBUTE_TYPE type) : type(type), pValue(nullptr), ulValueLen(0) {}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    : Attribute(type, reinterpret_cast<const BYTE*>(&value), sizeof value) {}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, CK_BBOOL value)
    : Attribute(type, &value, sizeof value) {}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, const std::wstring& text) : Attribute(type) {
    const std::string utf8 = WideToUtf8(text);
    Allocate(utf8.size());
    if (!utf8.empty()) std::memcpy(pValue, utf8.data(), utf8.size());
}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, const BYTE* data, size_t size) : Attribute(type) {
    Allocate(size);
    if (size) std::memcpy(pValue, data, size);
}

Attribute::Attribute(CK_ATTRIBUTE_TYPE type, const std::vector<BYTE>& bytes)
    : Attribute(type, bytes.data(), bytes.size()) {}

Attribute::Attribute(const Attribute& other)
    : Attribute(other.type, static_cast<const BYTE*>(other.pValue),
                other.pValue ? other.ulValueLen : 0) {}

Attribute::Attribute(Attribute&& other) noexcept
    : type(other.type),
      pValue(std::exchange(other.pValue, nullptr)),
      ulValueLen(std::exchange(other.ulValueLen, 0)) {}

Attribute& Attribute::operator=(const Attribute& other) {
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
    if (size) pValue = new BYTE[size]();
    ulValueLen = size;
}

std::vector<BYTE> Attribute::Bytes() const {
    if (!pValue) return {};
    const auto* data = static_cast<const BYTE*>(pValue);
    return std::vector<BYTE>(data, data + ulValueLen);
}

std::string ToUtf8Array(const std::wstring& src, size_t size) {
    std::string src8 = WideToUtf8(src);
    // clang-format off
    CHECK_THROW( src8.size() <= size, "size of src is too much" );
    // clang-format on
    src8.resize(size, ' ');
    return src8;
}

namespace {

// One DER element: its tag, and where its contents lie.
struct Element {
    BYTE tag = 0;
    const BYTE* contents = nullptr;
    size_t length = 0;
    const BYTE* end() const { return contents + length; }
};

[[noreturn]] void NotACertificate() {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(CRYPT_E_ASN1_BADTAG), Win32Category()));
}

// The element at begin, which must lie within [begin, limit).
Element Read(const BYTE* begin, const BYTE* limit) {
    if (limit - begin < 2) NotACertificate();
    Element element;
    element.tag = begin[0];
    const BYTE* p = begin + 2;
    size_t length = begin[1];
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (count == 0 || count > sizeof(size_t) || static_cast<size_t>(limit - p) < count)
            NotACertificate();
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | *p++;
    }
    if (static_cast<size_t>(limit - p) < length) NotACertificate();
    element.contents = p;
    element.length = length;
    return element;
}

Element Expect(const BYTE* begin, const BYTE* limit, BYTE tag) {
    Element element = Read(begin, limit);
    if (element.tag != tag) NotACertificate();
    return element;
}

constexpr BYTE kSequence = 0x30;
constexpr BYTE kBitString = 0x03;
constexpr BYTE kVersionTag = 0xA0;

}  // namespace

std::vector<BYTE> SubjectPublicKeyBits(const BYTE* certificate, size_t size) {
    if (!certificate) NotACertificate();
    const Element whole = Expect(certificate, certificate + size, kSequence);
    const Element tbs = Expect(whole.contents, whole.end(), kSequence);
    // version (optional), serialNumber, signature, issuer, validity, subject, then the key.
    const BYTE* p = tbs.contents;
    if (Read(p, tbs.end()).tag == kVersionTag) p = Read(p, tbs.end()).end();
    for (int field = 0; field < 5; ++field) p = Read(p, tbs.end()).end();
    const Element keyInfo = Expect(p, tbs.end(), kSequence);
    const Element algorithm = Expect(keyInfo.contents, keyInfo.end(), kSequence);
    const Element bits = Expect(algorithm.end(), keyInfo.end(), kBitString);
    if (bits.length == 0) NotACertificate();
    return std::vector<BYTE>(bits.contents + 1, bits.end());
}

}  // namespace qz::Pkcs11
