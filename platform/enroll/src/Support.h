#pragma once
// What every part of the library shares: failures as HRESULTs, argument and output
// conversions, base64, DER pieces and OpenSSL owners.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <oleauto.h>
#include <windows.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace enroll {

using Bytes = std::vector<BYTE>;

// A failure inside the library; the export returns its HRESULT.
struct Failure {
    HRESULT hr;
};
[[noreturn]] inline void Fail(HRESULT hr) { throw Failure{hr}; }
// The last error of a failed stand-in call, as an HRESULT.
[[noreturn]] void FailLastError();
inline void Require(bool condition, HRESULT hr = E_INVALIDARG) {
    if (!condition) Fail(hr);
}

// Runs the body of an export: a Failure gives its HRESULT, memory exhaustion
// E_OUTOFMEMORY, anything else E_FAIL. Nothing leaves an export.
HRESULT GuardFailure(std::exception_ptr failure) noexcept;
template <class Body>
HRESULT Guard(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return GuardFailure(std::current_exception());
    }
}

// Arguments.
std::wstring TextArgument(const WCHAR* text);      // null: E_INVALIDARG
std::wstring VariantText(const VARIANT* variant);  // must hold VT_BSTR (null BSTR: empty)
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
std::wstring Trim(const std::wstring& text);

// PINs. Every copy is wiped before it is freed, on every path: a string's whole buffer is
// zeroed (a short one's inside the object too) and emptied.
template <class Char>
void Wipe(std::basic_string<Char>& text) noexcept {
    OPENSSL_cleanse(text.data(), (text.capacity() + 1) * sizeof(Char));
    text.clear();
}

// A copy of a PIN, wiped when it goes. Read-only, so its buffer never moves to another and
// leaves the old one behind.
template <class String>
class Secret {
public:
    explicit Secret(String&& text) noexcept : m_text(std::move(text)) { Wipe(text); }
    Secret(Secret&& other) noexcept : m_text(std::move(other.m_text)) { Wipe(other.m_text); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { Wipe(m_text); }
    const String& str() const noexcept { return m_text; }
    const typename String::value_type* data() const noexcept { return m_text.data(); }
    size_t size() const noexcept { return m_text.size(); }

private:
    String m_text;
};
using SecretText = Secret<std::wstring>;
using SecretBytes = Secret<std::string>;

SecretText PinArgument(BSTR pin);  // null: E_INVALIDARG
// The UTF-8 bytes as Utf8 writes them, made straight into their own buffer.
SecretBytes Utf8Pin(const std::wstring& pin);

// Outputs: a new BSTR into *out (E_OUTOFMEMORY when none can be had).
void SetText(BSTR* out, const std::wstring& text);
void SetText(BSTR* out, const std::string& ascii);

// Base64 without line breaks; decoding skips white space and fails with E_INVALIDARG.
std::string ToBase64(const Bytes& data);
Bytes FromBase64(const std::wstring& text);

// DER: a tag, its length and the content.
Bytes Der(BYTE tag, const Bytes& content);
Bytes DerOid(const std::string& dotted);  // E_INVALIDARG for a text that is no OID
Bytes DerBmpString(const std::wstring& text);

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// The GOST engine as the default for what it implements, loaded once.
void EnsureOpenSsl();

// The certificate in base64 DER; E_INVALIDARG when it is none.
X509Ptr DecodeCertificate(const std::wstring& certificate64);
// A SubjectPublicKeyInfo in DER.
EvpPkeyPtr DecodePublicKey(const Bytes& der);

}  // namespace enroll
