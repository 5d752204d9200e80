/*
 * Implements the helpers the exports are built from: turning failures into HRESULTs, converting
 * between UTF-16 or UTF-32 wide text and UTF-8, base64, small DER encoders and OpenSSL decoding.
 * Input problems are thrown as Failure through Require and become return codes in GuardFailure.
 * The two UTF-8 writers share EncodeUtf8, so a PIN and an ordinary text are encoded and rejected
 * by the same rules. DecodeCertificate and DecodePublicKey call EnsureOpenSsl first, so that an
 * available GOST engine is registered before a key is parsed.
 */
#include "Support.h"

#include <openssl/engine.h>
#include <openssl/err.h>

#include <cwctype>
#include <mutex>
#include <new>

namespace enroll {

// Must be called directly after the failed call, before anything else can change the last error. A
// last error of 0 would map to S_OK, so E_FAIL takes its place.
void FailLastError() {
    const DWORD code = GetLastError();
    Fail(code == 0 ? E_FAIL : HRESULT_FROM_WIN32(code));
}

// Rethrows the stored exception to sort it by type. The OpenSSL error queue belongs to the thread,
// so it is emptied here to keep old errors out of later calls.
HRESULT GuardFailure(std::exception_ptr failure) noexcept {
    ERR_clear_error();
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& f) {
        return f.hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

std::wstring TextArgument(const WCHAR* text) {
    Require(text != nullptr);
    return text;
}

// The length comes from the BSTR itself, so embedded zero characters are kept.
std::wstring VariantText(const VARIANT* variant) {
    Require(variant != nullptr && variant->vt == VT_BSTR);
    return variant->bstrVal ? std::wstring(variant->bstrVal, SysStringLen(variant->bstrVal))
                            : std::wstring();
}

namespace {

// Hands each UTF-8 byte of the text to put; a code point that is no Unicode scalar value
// fails with E_INVALIDARG.
template <class Put>
void EncodeUtf8(const std::wstring& text, Put&& put) {
    for (const wchar_t c : text) {
        const auto u = static_cast<uint32_t>(c);
        // Surrogates D800 to DFFF are refused even in pairs, so each wchar_t has to be a whole
        // code point.
        Require(u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF));
        if (u < 0x80) {
            put(static_cast<char>(u));
        } else if (u < 0x800) {
            put(static_cast<char>(0xC0 | (u >> 6)));
            put(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            put(static_cast<char>(0xE0 | (u >> 12)));
            put(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            put(static_cast<char>(0xF0 | (u >> 18)));
            put(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            put(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
}

}  // namespace

std::string Utf8(const std::wstring& text) {
    std::string out;
    EncodeUtf8(text, [&](char c) { out += c; });
    return out;
}

// Only null is refused; an empty PIN passes and is left to the token.
SecretText PinArgument(BSTR pin) {
    Require(pin != nullptr);
    return SecretText(std::wstring(pin, SysStringLen(pin)));
}

// The first pass counts the bytes and the second writes them into a string of exactly that size,
// so it never reallocates.
SecretBytes Utf8Pin(const std::wstring& pin) {
    // Counted first: a growing buffer would leave copies behind.
    size_t size = 0;
    EncodeUtf8(pin, [&](char) { ++size; });
    std::string bytes(size, '\0');
    size_t at = 0;
    EncodeUtf8(pin, [&](char c) { bytes[at++] = c; });
    return SecretBytes(std::move(bytes));
}

// Decodes by the lead byte and its continuation bytes. C3 A9 has one extra byte: 03 shifted left
// by six, joined with 29, gives E9. A broken sequence does not throw; it leaves a replacement
// character.
std::wstring Wide(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        uint32_t u = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
        // Checks that the sequence ends inside the text before its continuation bytes are read.
        bool valid = extra >= 0 && i + static_cast<size_t>(extra) < utf8.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            valid = (c & 0xC0) == 0x80;
            u = (u << 6) | (c & 0x3F);
        }
        // Skips one byte only, so a valid character that follows a stray lead byte is still
        // decoded.
        if (!valid) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(u);
        i += extra + 1;
    }
    return out;
}

// Text that is all white space gives an empty string, since first stops at last.
std::wstring Trim(const std::wstring& text) {
    size_t first = 0, last = text.size();
    while (first < last && std::iswspace(text[first])) ++first;
    while (last > first && std::iswspace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// Allocates before it writes, so *out keeps its old value when memory runs out.
void SetText(BSTR* out, const std::wstring& text) {
    Require(out != nullptr, E_POINTER);
    BSTR string = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (string == nullptr) Fail(E_OUTOFMEMORY);
    *out = string;
}

void SetText(BSTR* out, const std::string& ascii) { SetText(out, Wide(ascii)); }

std::string ToBase64(const Bytes& data) {
    // Four characters for each started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock writes. Four bytes of data need 9, and the resize then cuts the string to 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Checks the alphabet, length and padding itself before decoding, and returns an empty result for
// empty text. Callers that need data test for that themselves.
Bytes FromBase64(const std::wstring& text) {
    std::string compact;
    for (const wchar_t c : text) {
        if (std::iswspace(c)) continue;
        const bool base64 = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                            (c >= L'0' && c <= L'9') || c == L'+' || c == L'/' || c == L'=';
        Require(base64);
        compact += static_cast<char>(c);
    }
    Require(compact.size() % 4 == 0);
    const size_t equals = compact.find('=');
    // Padding may only fill the last two places: QQ== has its first sign at 2 of 4 and passes,
    // A=== has it at 1 and fails.
    Require(equals == std::string::npos || equals + 2 >= compact.size());
    Require(equals == std::string::npos ||
            compact.find_first_not_of('=', equals) == std::string::npos);
    Bytes out(compact.size() / 4 * 3);
    if (compact.empty()) return out;
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                        static_cast<int>(compact.size()));
    Require(n >= 0);
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as data.
    if (compact.size() >= 1 && compact[compact.size() - 1] == '=') --size;
    // For QQ== the decoder reports 3 bytes; the two signs bring that down to the 1 real byte.
    if (compact.size() >= 2 && compact[compact.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

// Content under 128 bytes has a one-byte length. Longer content gets 80 plus the number of length
// bytes, then the length with its high byte first: 300 is written as 82 01 2C.
Bytes Der(BYTE tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        Bytes length;
        for (size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<BYTE>(v));
        out.push_back(static_cast<BYTE>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Gives the complete encoding with tag and length, so the result can be placed straight into a
// SEQUENCE or compared byte by byte.
Bytes DerOid(const std::string& dotted) {
    // OBJ_txt2obj would take names too; only dotted numbers are OIDs here.
    Require(!dotted.empty() && dotted.find_first_not_of("0123456789.") == std::string::npos);
    ASN1_OBJECT* object = OBJ_txt2obj(dotted.c_str(), 1);
    Require(object != nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_OBJECT(object, &der);
    ASN1_OBJECT_free(object);
    Require(n > 0);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Two bytes for each character, high byte first. Code points above FFFF have no place in a
// BMPString and fail.
Bytes DerBmpString(const std::wstring& text) {
    Bytes content;
    for (const wchar_t c : text) {
        Require(static_cast<uint32_t>(c) <= 0xFFFF);
        content.push_back(static_cast<BYTE>(static_cast<uint32_t>(c) >> 8));
        content.push_back(static_cast<BYTE>(c & 0xFF));
    }
    return Der(0x1E, content);
}

void EnsureOpenSsl() {
    static std::once_flag once;
    std::call_once(once, [] {
        ENGINE* engine = ENGINE_by_id("gost");
        if (engine == nullptr) {
            // A missing engine is not an error; OpenSSL goes on with its built-in algorithms and
            // the failed lookup is cleared from the queue.
            ERR_clear_error();
            return;
        }
        if (ENGINE_init(engine)) ENGINE_set_default(engine, ENGINE_METHOD_ALL);
        ENGINE_free(engine);  // the functional reference of ENGINE_init keeps it
        ERR_clear_error();
    });
}

X509Ptr DecodeCertificate(const std::wstring& certificate64) {
    EnsureOpenSsl();
    const Bytes der = FromBase64(certificate64);
    Require(!der.empty());
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Extra bytes after the certificate are refused as well as a certificate that does not parse.
    Require(certificate != nullptr && p == der.data() + der.size());
    return certificate;
}

// Unlike the certificate decoder, a key that does not parse is reported as NTE_BAD_KEY.
EvpPkeyPtr DecodePublicKey(const Bytes& der) {
    EnsureOpenSsl();
    const unsigned char* p = der.data();
    EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) Fail(NTE_BAD_KEY);
    return key;
}

}  // namespace enroll
