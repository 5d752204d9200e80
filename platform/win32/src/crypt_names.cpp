// Distinguished names as text.

#include "crypt_internal.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstring>

namespace {

using tesmar::win32::detail::Utf8ToWide;

// Turns DER-encoded distinguished names into wide text with OpenSSL. CertNameToStrW decodes a
// whole name and NameText joins its entries, passing a value through ValueOf for its text and then
// through Quoted. CertGetNameStringW decodes the same way but returns one attribute's value,
// unquoted. Both end in Deliver, so they share one rule for buffer sizes and truncation. Nothing
// is kept between calls.
struct X509NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;

// The keys Windows writes in the X500 form; any other attribute is "OID." and its OID.
struct X500Key {
    // Dotted decimal, compared as text with what OidOf returns.
    const char* oid;
    const wchar_t* key;
};
constexpr X500Key kX500Keys[] = {
    {"2.5.4.3", L"CN"},
    {"2.5.4.4", L"SN"},
    {"2.5.4.5", L"SERIALNUMBER"},
    {"2.5.4.6", L"C"},
    {"2.5.4.7", L"L"},
    {"2.5.4.8", L"S"},
    {"2.5.4.9", L"STREET"},
    {"2.5.4.10", L"O"},
    {"2.5.4.11", L"OU"},
    {"2.5.4.12", L"T"},
    {"2.5.4.13", L"Description"},
    {"2.5.4.17", L"PostalCode"},
    {"2.5.4.42", L"G"},
    {"2.5.4.43", L"I"},
    {"1.2.840.113549.1.9.1", L"E"},
    {"0.9.2342.19200300.100.1.25", L"DC"},
};

// Null stands both for an empty blob and for bytes that do not decode; callers cannot tell the two
// apart.
NamePtr DecodeName(const CERT_NAME_BLOB* blob) {
    if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) return nullptr;
    // d2i_X509_NAME moves the pointer it is given past what it read, so it gets a copy and the
    // blob keeps its own.
    const unsigned char* p = blob->pbData;
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->cbData)));
    if (!name) tesmar::win32::detail::ClearOpenSslErrors();
    return name;
}

std::string OidOf(const X509_NAME_ENTRY* entry) {
    char text[128];
    // The last argument asks for digits even where OpenSSL knows a name. The result is the full
    // length needed, so one of 128 or more means the text was cut, and an empty string is
    // returned.
    const int n = OBJ_obj2txt(text, sizeof text, X509_NAME_ENTRY_get_object(entry), 1);
    return n > 0 && static_cast<std::size_t>(n) < sizeof text ? std::string(text, n)
                                                              : std::string();
}

bool IsTextType(int type) {
    switch (type) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_T61STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_VISIBLESTRING:
            return true;
        default:
            return false;
    }
}

// A value of another type is written as "#" and the hexadecimal of its encoding.
std::wstring ValueOf(const X509_NAME_ENTRY* entry) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    const int type = ASN1_STRING_type(data);
    if (IsTextType(type)) {
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, data);
        // Zero is a valid empty value. A negative result means the bytes do not fit their declared
        // type; such a value falls through to the hexadecimal form.
        if (n >= 0) {
            std::wstring text = Utf8ToWide(std::string(reinterpret_cast<char*>(utf8), n));
            OPENSSL_free(utf8);
            return text;
        }
        tesmar::win32::detail::ClearOpenSslErrors();
    }
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text = L"#";
    // Only the low eight bits of b are written, which the length bytes below rely on.
    const auto put = [&](unsigned b) {
        text.push_back(kHex[(b >> 4) & 15]);
        text.push_back(kHex[b & 15]);
    };
    const int length = ASN1_STRING_length(data);
    const unsigned char* bytes = ASN1_STRING_get0_data(data);
    // Tag, length, then content: an OCTET STRING (type 4) holding 01 02 becomes #04020102.
    put(static_cast<unsigned>(type));
    if (length < 0x80) {
        put(static_cast<unsigned>(length));
    } else {
        // Long form: a count byte with the top bit set, then the length, high byte first. For 300
        // (0x12C) count is 2 and the output is 82 01 2C.
        unsigned count = 0;
        for (int l = length; l > 0; l >>= 8) ++count;
        put(0x80 | count);
        for (unsigned i = count; i-- > 0;) put(static_cast<unsigned>(length >> (8 * i)));
    }
    for (int i = 0; i < length; ++i) put(bytes[i]);
    return text;
}

bool NeedsQuotes(const std::wstring& value) {
    // Must come first: front() and back() are undefined on an empty string.
    if (value.empty()) return false;
    if (value.front() == L' ' || value.back() == L' ') return true;
    return value.find_first_of(L",+=\"\n<>#;") != std::wstring::npos;
}

std::wstring Quoted(const std::wstring& value) {
    if (!NeedsQuotes(value)) return value;
    std::wstring out = L"\"";
    for (wchar_t c : value) {
        out.push_back(c);
        // An inner quote is doubled, so a"b comes out as "a""b".
        if (c == L'"') out.push_back(L'"');
    }
    out.push_back(L'"');
    return out;
}

std::wstring NameText(const X509_NAME* name, DWORD type) {
    std::wstring text;
    const int count = X509_NAME_entry_count(name);
    int previousSet = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        // Entries of one multi-valued RDN share a set number and are joined with a plus; a new set
        // starts after a comma.
        if (i > 0) text += set == previousSet ? L" + " : L", ";
        previousSet = set;
        const std::string oid = OidOf(entry);
        if (type == CERT_X500_NAME_STR) {
            const wchar_t* key = nullptr;
            for (const X500Key& k : kX500Keys) {
                if (oid == k.oid) key = k.key;
            }
            text += key ? std::wstring(key) : L"OID." + Utf8ToWide(oid);
            text += L'=';
        } else if (type == CERT_OID_NAME_STR) {
            text += Utf8ToWide(oid) + L'=';
        }
        text += Quoted(ValueOf(entry));
    }
    return text;
}

// Copies as much as fits with a terminating zero; returns the characters written or,
// without a buffer, needed, the zero included.
DWORD Deliver(const std::wstring& text, LPWSTR buffer, DWORD capacity) {
    if (buffer == nullptr || capacity == 0) return static_cast<DWORD>(text.size() + 1);
    // A capacity of zero has already returned, so the subtraction cannot wrap. With "CN=ab" and
    // room for 4, "CN=" and the zero are written and 4 is returned.
    const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return static_cast<DWORD>(n + 1);
}

}  // namespace

DWORD CertNameToStrW(DWORD /*dwCertEncodingType*/, PCERT_NAME_BLOB pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz) {
    // The low word selects the form; flag bits above it are ignored.
    const DWORD type = dwStrType & 0xFFFF;
    if (type != CERT_SIMPLE_NAME_STR && type != CERT_OID_NAME_STR && type != CERT_X500_NAME_STR) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        // Failure still delivers an empty string and returns 1, so only the last error tells it
        // from an empty name.
        return Deliver(L"", psz, csz);
    }
    const NamePtr name = DecodeName(pName);
    if (!name) {
        SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        return Deliver(L"", psz, csz);
    }
    return Deliver(NameText(name.get(), type), psz, csz);
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString) {
    std::wstring text;
    // Other name types, or a null argument here, give the empty string.
    if (pCertContext && pCertContext->pCertInfo && dwType == CERT_NAME_ATTR_TYPE && pvTypePara) {
        CERT_NAME_BLOB* blob = (dwFlags & CERT_NAME_ISSUER_FLAG)
                                   ? &pCertContext->pCertInfo->Issuer
                                   : &pCertContext->pCertInfo->Subject;
        if (const NamePtr name = DecodeName(blob)) {
            const std::string wanted = static_cast<const char*>(pvTypePara);
            const int count = X509_NAME_entry_count(name.get());
            for (int i = 0; i < count; ++i) {
                const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name.get(), i);
                // The first entry in encoded order wins when an attribute is repeated.
                if (OidOf(entry) == wanted) {
                    text = ValueOf(entry);
                    break;
                }
            }
        }
    }
    return Deliver(text, pszNameString, cchNameString);
}
