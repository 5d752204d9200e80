#pragma once
// BER reading and DER writing for the message layer: elements with one-byte tags, definite
// or indefinite lengths.

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tesmar::win32::detail::der {

using Bytes = std::vector<BYTE>;

enum class Read { ok, more, bad };  // more: the bytes end inside the element

struct Header {
    BYTE tag = 0;
    bool indefinite = false;
    std::size_t headerSize = 0;
    std::size_t length = 0;  // of the contents; 0 when indefinite
    bool Constructed() const { return (tag & 0x20) != 0; }
};

// The identifier and length octets at p.
Read ReadHeader(const BYTE* p, std::size_t available, Header& header);

struct Element {
    Header header;
    const BYTE* begin = nullptr;  // the whole element
    std::size_t size = 0;         // with the end-of-contents octets of an indefinite one
    const BYTE* content = nullptr;
    std::size_t contentSize = 0;  // without them
    const BYTE* end() const { return begin + size; }
};

// One whole element at p, the lengths of nested indefinite elements resolved.
Read ReadElement(const BYTE* p, std::size_t available, Element& element);

// Walks the elements of a constructed contents.
class Reader {
public:
    Reader(const BYTE* begin, std::size_t size) : p_(begin), end_(begin + size) {}
    explicit Reader(const Element& e) : Reader(e.content, e.contentSize) {}
    bool AtEnd() const { return p_ == end_; }
    // The next element, which must have this tag.
    bool Next(BYTE tag, Element& element);
    bool Next(Element& element);
    // The next element if it has this tag.
    bool Optional(BYTE tag, Element& element);

private:
    const BYTE* p_;
    const BYTE* end_;
};

// The octets of an OCTET STRING, primitive or constructed (the contents of an implicitly
// tagged one too).
bool CollectOctets(const Element& element, Bytes& out);

std::string OidText(const Element& oid);
// The DER of an OID text; false when it is not one.
bool EncodeOid(const char* text, Bytes& out);
Bytes Oid(const char* text);  // for texts known to be valid

void AppendHeader(Bytes& out, BYTE tag, std::size_t length);
void Append(Bytes& out, const Bytes& bytes);
void Append(Bytes& out, const BYTE* bytes, std::size_t size);
Bytes Tlv(BYTE tag, const Bytes& content);
Bytes Tlv(BYTE tag, const BYTE* content, std::size_t size);
// An element made of elements, concatenated in the given order.
Bytes Constructed(BYTE tag, const std::vector<Bytes>& parts);
// SET OF in DER order: the encodings sorted as octet strings.
Bytes SetOf(BYTE tag, std::vector<Bytes> parts);

// INTEGER from CryptoAPI's least-significant-first bytes, and back.
Bytes IntegerFromLittleEndian(const BYTE* bytes, std::size_t size);
Bytes LittleEndianOfInteger(const Element& integer);

// AlgorithmIdentifier: the OID, then the parameters as given (NULL when there are none).
bool EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& algorithm, Bytes& out);
// The OID text and the raw parameters (empty when absent).
bool DecodeAlgorithm(const Element& sequence, std::string& oid, Bytes& parameters);

}  // namespace tesmar::win32::detail::der
