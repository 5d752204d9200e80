// BER reading and DER writing for the message layer.

#include "crypt_der.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tesmar::win32::detail::der {
namespace {

// Deeper nesting than any message has; it bounds the recursion on hostile input.
constexpr int kMaxDepth = 48;

// Recursion happens only for an indefinite element, whose end is found by reading child after
// child until two zero octets turn up. A definite one is measured from its header alone, its
// contents unexamined. For 30 80 02 01 05 00 00 the child takes 3 octets, giving contentSize 3 and
// size 7.
Read ReadElementAt(const BYTE* p, std::size_t available, Element& element, int depth) {
    if (depth > kMaxDepth) return Read::bad;
    Header header;
    const Read read = ReadHeader(p, available, header);
    if (read != Read::ok) return read;
    element.header = header;
    element.begin = p;
    element.content = p + header.headerSize;
    if (!header.indefinite) {
        // This cannot wrap: ReadHeader returns ok only when the whole header lies within
        // available.
        if (available - header.headerSize < header.length) return Read::more;
        element.contentSize = header.length;
        element.size = header.headerSize + header.length;
        return Read::ok;
    }
    std::size_t offset = header.headerSize;
    for (;;) {
        if (available - offset < 2) return Read::more;
        // Must come before the child is read, because 00 00 would otherwise parse as an empty
        // element with tag 0.
        if (p[offset] == 0 && p[offset + 1] == 0) {
            element.header = header;
            element.begin = p;
            element.content = p + header.headerSize;
            element.contentSize = offset - header.headerSize;
            element.size = offset + 2;
            return Read::ok;
        }
        Element child;
        const Read inner = ReadElementAt(p + offset, available - offset, child, depth + 1);
        if (inner != Read::ok) return inner;
        offset += child.size;
    }
}

// Encodings that differ only in trailing zeros compare false both ways, which keeps this the
// strict ordering std::sort requires.
bool Less(const Bytes& a, const Bytes& b) {
    // X.690: the shorter is compared as if padded with zero octets at its end.
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const BYTE x = i < a.size() ? a[i] : 0;
        const BYTE y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

// Collects 7-bit groups from the low end, then writes them in reverse with the top bit set on all
// but the last: 840 is 6 * 128 + 72 and becomes 86 48. Ten digits hold 64 bits, and the do loop
// gives zero its one octet.
void AppendBase128(Bytes& out, uint64_t value) {
    BYTE digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<BYTE>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<BYTE>(digits[--n] | 0x80));
    out.push_back(digits[0]);
}

}  // namespace

Read ReadHeader(const BYTE* p, std::size_t available, Header& header) {
    if (available < 2) return Read::more;
    if ((p[0] & 0x1F) == 0x1F) return Read::bad;  // no message here uses high tag numbers
    header.tag = p[0];
    const BYTE first = p[1];
    if (first < 0x80) {
        header.indefinite = false;
        header.length = first;
        header.headerSize = 2;
        return Read::ok;
    }
    if (first == 0x80) {
        // An indefinite end is found by walking child elements, which a primitive element does not
        // have.
        if ((p[0] & 0x20) == 0) return Read::bad;
        header.indefinite = true;
        header.length = 0;
        header.headerSize = 2;
        return Read::ok;
    }
    const std::size_t count = first & 0x7F;
    if (count > sizeof(std::size_t) || first == 0xFF) return Read::bad;
    if (available < 2 + count) return Read::more;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
    // The cap lets headerSize be added to length without overflow. For length octets 82 01 00,
    // length is 256 and headerSize 4.
    if (length > std::numeric_limits<std::size_t>::max() / 2) return Read::bad;
    header.indefinite = false;
    header.length = length;
    header.headerSize = 2 + count;
    return Read::ok;
}

Read ReadElement(const BYTE* p, std::size_t available, Element& element) {
    return ReadElementAt(p, available, element, 0);
}

// The position moves only past an element that was read whole. False means either the end or
// unreadable bytes; AtEnd tells the two apart.
bool Reader::Next(Element& element) {
    if (p_ == end_) return false;
    if (ReadElement(p_, static_cast<std::size_t>(end_ - p_), element) != Read::ok) return false;
    p_ = element.end();
    return true;
}

// Reads into a local first, so that after a mismatch the position and the caller's element are
// unchanged and another tag can be tried.
bool Reader::Next(BYTE tag, Element& element) {
    Element e;
    const BYTE* start = p_;
    if (!Next(e) || e.header.tag != tag) {
        p_ = start;
        return false;
    }
    element = e;
    return true;
}

// False also results when the tag matches but the element cannot be read; the position then stays
// on it, so AtEnd remains false.
bool Reader::Optional(BYTE tag, Element& element) {
    if (p_ == end_ || *p_ != tag) return false;
    return Next(tag, element);
}

// Appends to out without clearing it, so out may already hold some pieces when this returns false.
bool CollectOctets(const Element& element, Bytes& out) {
    if (!element.header.Constructed()) {
        Append(out, element.content, element.contentSize);
        return true;
    }
    Reader reader(element);
    Element piece;
    while (!reader.AtEnd()) {
        if (!reader.Next(piece)) return false;
        // Masking out the constructed bit accepts 04 and 24 alike, so a piece may itself be made
        // of pieces.
        if ((piece.header.tag & 0xDF) != 0x04) return false;
        if (!CollectOctets(piece, out)) return false;
    }
    return true;
}

// Gathers 7 bits per octet until one has its top bit clear: 2A 86 48 becomes 1.2.840. Every
// refusal returns an empty string, which DecodeAlgorithm relies on.
std::string OidText(const Element& oid) {
    if (oid.header.tag != 0x06 || oid.contentSize == 0) return {};
    std::string text;
    uint64_t value = 0;
    bool first = true;
    for (std::size_t i = 0; i < oid.contentSize; ++i) {
        const BYTE b = oid.content[i];
        if (value == 0 && b == 0x80) return {};  // not minimal
        if (value > (std::numeric_limits<uint64_t>::max() >> 7)) return {};
        value = (value << 7) | (b & 0x7F);
        if (b & 0x80) {
            if (i + 1 == oid.contentSize) return {};
            continue;
        }
        if (first) {
            // The first number packs two arcs as top * 40 + second. Only top 2 allows a second arc
            // of 40 or more, so everything from 80 up belongs to it: 1079 gives 2.999.
            const uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
            text = std::to_string(top) + "." + std::to_string(value - top * 40);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
        value = 0;
    }
    return text;
}

bool EncodeOid(const char* text, Bytes& out) {
    if (text == nullptr) return false;
    std::vector<uint64_t> arcs;
    const char* p = text;
    for (;;) {
        if (*p < '0' || *p > '9') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            const auto digit = static_cast<uint64_t>(*p - '0');
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
            value = value * 10 + digit;
            ++p;
        }
        arcs.push_back(value);
        if (*p == 0) break;
        if (*p++ != '.') return false;
    }
    // Under 0 and 1 the second arc must stay below 40, or the packed number would read back as
    // another OID: 1.40 would give 80, which is 2.0.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
    // Leaves room for the largest arcs[0] * 40, which is 80.
    if (arcs[1] > std::numeric_limits<uint64_t>::max() - 80) return false;
    Bytes content;
    AppendBase128(content, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
    out = Tlv(0x06, content);
    return true;
}

// Drops the result of EncodeOid, so an invalid text yields an empty vector rather than an error.
Bytes Oid(const char* text) {
    Bytes out;
    EncodeOid(text, out);
    return out;
}

// Uses the shortest length form, as DER demands: 127 is the single octet 7F, while 256 becomes 82
// 01 00.
void AppendHeader(Bytes& out, BYTE tag, std::size_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    BYTE digits[sizeof(std::size_t)];
    int n = 0;
    while (length != 0) {
        digits[n++] = static_cast<BYTE>(length & 0xFF);
        length >>= 8;
    }
    out.push_back(static_cast<BYTE>(0x80 | n));
    while (n > 0) out.push_back(digits[--n]);
}

void Append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void Append(Bytes& out, const BYTE* bytes, std::size_t size) {
    if (size != 0) out.insert(out.end(), bytes, bytes + size);
}

Bytes Tlv(BYTE tag, const BYTE* content, std::size_t size) {
    Bytes out;
    out.reserve(size + 6);
    AppendHeader(out, tag, size);
    Append(out, content, size);
    return out;
}

Bytes Tlv(BYTE tag, const Bytes& content) { return Tlv(tag, content.data(), content.size()); }

Bytes Constructed(BYTE tag, const std::vector<Bytes>& parts) {
    std::size_t size = 0;
    for (const Bytes& part : parts) size += part.size();
    Bytes out;
    out.reserve(size + 6);
    AppendHeader(out, tag, size);
    for (const Bytes& part : parts) Append(out, part);
    return out;
}

// Takes parts by value, so the sort leaves the caller's order alone. Duplicates are kept.
Bytes SetOf(BYTE tag, std::vector<Bytes> parts) {
    std::sort(parts.begin(), parts.end(), Less);
    return Constructed(tag, parts);
}

Bytes IntegerFromLittleEndian(const BYTE* bytes, std::size_t size) {
    Bytes content(bytes, bytes + size);
    std::reverse(content.begin(), content.end());
    if (content.empty()) content.push_back(0);
    return Tlv(0x02, content);
}

// Every content octet is kept, a leading sign octet included: contents 00 80 come back as 80 00.
Bytes LittleEndianOfInteger(const Element& integer) {
    Bytes out(integer.content, integer.content + integer.contentSize);
    std::reverse(out.begin(), out.end());
    return out;
}

bool EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& algorithm, Bytes& out) {
    Bytes oid;
    if (!EncodeOid(algorithm.pszObjId, oid)) return false;
    Bytes parameters;
    if (algorithm.Parameters.cbData != 0 && algorithm.Parameters.pbData != nullptr) {
        // The parameters must be one element.
        Element element;
        // Comparing the sizes refuses bytes left over after the first element, which would
        // otherwise end up as extra members of the sequence.
        if (ReadElement(algorithm.Parameters.pbData, algorithm.Parameters.cbData, element) !=
                Read::ok ||
            element.size != algorithm.Parameters.cbData) {
            return false;
        }
        Append(parameters, algorithm.Parameters.pbData, algorithm.Parameters.cbData);
    } else {
        parameters = {0x05, 0x00};
    }
    out = Constructed(0x30, {oid, parameters});
    return true;
}

bool DecodeAlgorithm(const Element& sequence, std::string& oid, Bytes& parameters) {
    if (sequence.header.tag != 0x30) return false;
    Reader reader(sequence);
    Element id;
    if (!reader.Next(0x06, id)) return false;
    oid = OidText(id);
    // Takes everything after the OID up to the end of the sequence, header octets included, so a
    // NULL arrives as 05 00.
    parameters.assign(id.end(), sequence.content + sequence.contentSize);
    return !oid.empty();
}

}  // namespace tesmar::win32::detail::der
