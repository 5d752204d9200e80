// A DER encoding as a tree that a test edits and encodes again, the lengths following
// the edits: for crafting damaged messages out of good ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tesmar::test {

struct Der {
    uint8_t tag = 0;
    std::vector<uint8_t> value;  // of a primitive element
    std::vector<Der> children;   // of a constructed one
    bool raw = false;

    static Der Primitive(uint8_t tag, std::vector<uint8_t> value) {
        Der d;
        d.tag = tag;
        d.value = std::move(value);
        return d;
    }
    static Der Constructed(uint8_t tag, std::vector<Der> children) {
        Der d;
        d.tag = tag;
        d.children = std::move(children);
        return d;
    }

    // Bytes that go into the encoding as they are, for lengths that do not fit.
    static Der Raw(std::vector<uint8_t> bytes) {
        Der d;
        d.raw = true;
        d.value = std::move(bytes);
        return d;
    }

    bool IsConstructed() const { return (tag & 0x20) != 0; }
    Der& operator[](std::size_t i) { return children.at(i); }

    // One element covering all of bytes, definite lengths only.
    static Der Parse(const std::vector<uint8_t>& bytes) {
        std::size_t at = 0;
        Der d = ParseAt(bytes, at, bytes.size());
        if (at != bytes.size()) throw std::runtime_error("bytes after the element");
        return d;
    }

    std::vector<uint8_t> Encode() const {
        if (raw) return value;
        std::vector<uint8_t> content;
        if (IsConstructed()) {
            for (const Der& child : children) {
                const std::vector<uint8_t> c = child.Encode();
                content.insert(content.end(), c.begin(), c.end());
            }
        } else {
            content = value;
        }
        std::vector<uint8_t> out{tag};
        if (content.size() < 0x80) {
            out.push_back(static_cast<uint8_t>(content.size()));
        } else {
            std::vector<uint8_t> digits;
            for (std::size_t n = content.size(); n != 0; n >>= 8) {
                digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xFF));
            }
            out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
            out.insert(out.end(), digits.begin(), digits.end());
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    }

    // The value of a primitive element that holds an encoding itself (an OCTET STRING
    // around a structure), edited as a tree.
    template <class Edit>
    void EditInner(Edit edit) {
        Der inner = Parse(value);
        edit(inner);
        value = inner.Encode();
    }

private:
    static Der ParseAt(const std::vector<uint8_t>& bytes, std::size_t& at, std::size_t end) {
        if (end - at < 2) throw std::runtime_error("truncated header");
        Der d;
        d.tag = bytes[at++];
        std::size_t length = bytes[at++];
        if (length == 0x80) throw std::runtime_error("indefinite length");
        if (length > 0x80) {
            const std::size_t count = length & 0x7F;
            if (end - at < count) throw std::runtime_error("truncated length");
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[at++];
        }
        if (end - at < length) throw std::runtime_error("truncated contents");
        const std::size_t stop = at + length;
        if (d.IsConstructed()) {
            while (at < stop) d.children.push_back(ParseAt(bytes, at, stop));
        } else {
            d.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(stop));
            at = stop;
        }
        return d;
    }
};

}  // namespace tesmar::test
