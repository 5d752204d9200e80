/*
 * Turns a subject text and a JSON text into a signed PKCS #10 request. ParseSubject builds the
 * X509_NAME and ParseContents reads the JSON into plain structs; both reject bad input with
 * E_INVALIDARG and touch no key. CheckRequestTexts runs just these two, so a caller can reject
 * texts before it generates a key, and MakeRequest runs them again for their results. MakeRequest
 * then fills the request, encodes the part to be signed, passes it to the caller's Signer and puts
 * the returned signature in place. Subject, key, extensions and attributes must all be set before
 * that encoding, because the signature covers them.
 */
#include "Request.h"

#include <json/json.h>
#include <openssl/objects.h>

#include <cwctype>
#include <memory>
#include <set>
#include <sstream>

namespace enroll {
namespace {

using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

// The names CryptoAPI writes and that OpenSSL spells otherwise.
const struct {
    // Spelled in upper case, since AttributeOid upper-cases the typed name before comparing; an
    // entry with a lower-case letter would never match.
    const wchar_t* name;
    const char* oid;
} kNames[] = {
    {L"CN", "2.5.4.3"},
    {L"SN", "2.5.4.4"},
    {L"SERIALNUMBER", "2.5.4.5"},
    {L"C", "2.5.4.6"},
    {L"L", "2.5.4.7"},
    {L"S", "2.5.4.8"},
    {L"ST", "2.5.4.8"},
    {L"STREET", "2.5.4.9"},
    {L"O", "2.5.4.10"},
    {L"OU", "2.5.4.11"},
    {L"T", "2.5.4.12"},
    {L"TITLE", "2.5.4.12"},
    {L"G", "2.5.4.42"},
    {L"GN", "2.5.4.42"},
    {L"GIVENNAME", "2.5.4.42"},
    {L"I", "2.5.4.43"},
    {L"E", "1.2.840.113549.1.9.1"},
    {L"INN", "1.2.643.3.131.1.1"},
    {L"INNLE", "1.2.643.100.4"},
    {L"OGRN", "1.2.643.100.1"},
    {L"OGRNIP", "1.2.643.100.5"},
    {L"SNILS", "1.2.643.100.3"},
};

std::string AttributeOid(const std::wstring& type) {
    std::wstring upper;
    for (const wchar_t c : type) upper += static_cast<wchar_t>(std::towupper(c));
    for (const auto& entry : kNames)
        if (upper == entry.name) return entry.oid;
    std::wstring dotted = upper.compare(0, 4, L"OID.") == 0 ? type.substr(4) : type;
    // An unknown name such as FOO ends here with E_INVALIDARG. Text such as 1..2 still passes;
    // OBJ_txt2obj in ParseSubject decides whether it is a real OID.
    Require(!dotted.empty() && dotted.find_first_not_of(L"0123456789.") == std::wstring::npos);
    return Utf8(dotted);
}

// One value: quoted ("" stands for a quote) or plain up to the next separator.
std::wstring ReadValue(const std::wstring& text, size_t& at) {
    while (at < text.size() && std::iswspace(text[at])) ++at;
    std::wstring value;
    if (at < text.size() && text[at] == L'"') {
        // Separators inside quotes belong to the value: "A ""B"", C" is read as A "B", C. A
        // doubled quote adds one quote and skips both characters; a single one closes the value.
        for (++at;; ++at) {
            // The text ended before the closing quote.
            Require(at < text.size());
            if (text[at] == L'"') {
                if (at + 1 < text.size() && text[at + 1] == L'"') {
                    value += L'"';
                    ++at;
                    continue;
                }
                ++at;
                break;
            }
            value += text[at];
        }
        while (at < text.size() && std::iswspace(text[at])) ++at;
        // Only white space may stand between the closing quote and the next separator, so "A"B
        // fails. The position is left on the separator, which ParseSubject steps over.
        Require(at == text.size() || text[at] == L',' || text[at] == L';');
        return value;
    }
    while (at < text.size() && text[at] != L',' && text[at] != L';') value += text[at++];
    // White space around a plain value is dropped, while a quoted value keeps what stands between
    // its quotes.
    return Trim(value);
}

// Reads type=value pairs and appends them in text order. In CN=Ann, O=Org the first equals sign is
// at 2, the value runs from 3 to the comma at 6, and reading resumes at 7, where Trim removes the
// blank before O.
NamePtr ParseSubject(const std::wstring& subject) {
    NamePtr name(X509_NAME_new());
    if (!name) throw std::bad_alloc();
    size_t at = 0;
    // Without this check an empty text would skip the loop and give an empty name instead of an
    // error.
    Require(!Trim(subject).empty());
    while (at < subject.size()) {
        const size_t equals = subject.find(L'=', at);
        Require(equals != std::wstring::npos);
        const std::string oid = AttributeOid(Trim(subject.substr(at, equals - at)));
        at = equals + 1;
        const std::string value = Utf8(ReadValue(subject, at));
        Require(!value.empty());
        // The 1 makes OpenSSL accept only the dotted form, not its own short or long names.
        ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
        Require(object != nullptr);
        // The string type comes from OpenSSL's table (PrintableString for C, NumericString
        // for INN...), UTF8String otherwise; a value the type cannot hold fails.
        Require(X509_NAME_add_entry_by_OBJ(name.get(), object.get(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, 0) == 1);
        // A separator at the very end just ends the loop, so CN=Ann, is accepted.
        if (at < subject.size()) ++at;  // the separator
    }
    return name;
}

// The value is the DER of the extension itself; AddExtensions wraps it in the OCTET STRING.
struct Extension {
    std::string oid;
    bool critical;
    Bytes value;
};
struct Attribute {
    std::string oid;
    Bytes value;
};
struct Contents {
    std::vector<Extension> extensions;
    std::vector<Attribute> attributes;
};

// Checks that the item is an object before indexing it, because jsoncpp raises its own error for
// other kinds of value and that would not surface as E_INVALIDARG. A missing oid reads as null and
// fails isString.
std::string OidMember(const Json::Value& item, Bytes* der = nullptr) {
    Require(item.isObject() && item["oid"].isString());
    const std::string oid = item["oid"].asString();
    const Bytes encoded = DerOid(oid);  // E_INVALIDARG unless it is one
    if (der != nullptr) *der = encoded;
    return oid;
}

Bytes DerMember(const Json::Value& item) {
    Require(item["value"].isString());
    const Bytes der = FromBase64(Wide(item["value"].asString()));
    // One whole DER value.
    const unsigned char* p = der.data();
    ASN1_TYPE* type = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size()));
    // d2i moves p past what it parsed, so bytes left after the first DER value make this false.
    const bool whole = type != nullptr && p == der.data() + der.size();
    // Freed before the check, since Require throws and would leak it.
    ASN1_TYPE_free(type);
    Require(!der.empty() && whole);
    return der;
}

// A blank text is valid and means no extensions and no attributes. Otherwise the root must be an
// object with no keys but extensions and attributes, each an array, null or absent.
Contents ParseContents(const std::wstring& attributesJson) {
    Contents contents;
    if (Trim(attributesJson).empty()) return contents;
    Json::CharReaderBuilder builder;
    // A repeated key becomes a parse error instead of one value silently replacing the other.
    builder["rejectDupKeys"] = true;
    Json::Value root;
    std::string errors;
    std::istringstream in(Utf8(attributesJson));
    Require(Json::parseFromStream(builder, in, &root, &errors) && root.isObject());
    for (const auto& key : root.getMemberNames())
        Require(key == "extensions" || key == "attributes");
    const Json::Value& extensions = root["extensions"];
    Require(extensions.isNull() || extensions.isArray());
    // An extension may stand once in a request (RFC 5280); texts that differ can name
    // the same OID ("2.5.29.015"), so their encodings are compared.
    std::set<Bytes> extensionOids;
    for (const auto& item : extensions) {
        Bytes der;
        const std::string oid = OidMember(item, &der);
        // insert reports false when the encoding is already in the set, which rejects the second
        // extension with that OID.
        Require(extensionOids.insert(der).second);
        // A missing or null critical counts as false, because asBool of a null value is false.
        Require(item["critical"].isNull() || item["critical"].isBool());
        contents.extensions.push_back({oid, item["critical"].asBool(), DerMember(item)});
    }
    const Json::Value& attributes = root["attributes"];
    Require(attributes.isNull() || attributes.isArray());
    for (const auto& item : attributes) {
        const std::string oid = OidMember(item);
        contents.attributes.push_back({oid, DerMember(item)});
    }
    return contents;
}

// Collects the extensions in a stack that X509_REQ_add_extensions encodes into a single attribute.
// Errors only clear a flag, so that the stack is freed at one place before Require throws.
void AddExtensions(X509_REQ* request, const std::vector<Extension>& extensions) {
    if (extensions.empty()) return;
    STACK_OF(X509_EXTENSION)* stack = sk_X509_EXTENSION_new_null();
    if (stack == nullptr) throw std::bad_alloc();
    bool added = true;
    for (const Extension& e : extensions) {
        ObjectPtr object(OBJ_txt2obj(e.oid.c_str(), 1));
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        X509_EXTENSION* extension = nullptr;
        if (object && value &&
            ASN1_OCTET_STRING_set(value, e.value.data(), static_cast<int>(e.value.size())))
            extension = X509_EXTENSION_create_by_OBJ(nullptr, object.get(), e.critical, value);
        // The extension holds its own copy of the octet string, so this one is freed whether or
        // not creation succeeded.
        ASN1_OCTET_STRING_free(value);
        if (extension == nullptr || !sk_X509_EXTENSION_push(stack, extension)) {
            X509_EXTENSION_free(extension);
            added = false;
            break;
        }
    }
    if (added) added = X509_REQ_add_extensions(request, stack) == 1;
    sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free);
    Require(added, E_FAIL);
}

// Values of one type go into one attribute, as its SET OF values.
void AddAttributes(X509_REQ* request, const std::vector<Attribute>& attributes) {
    for (const Attribute& a : attributes) {
        ObjectPtr object(OBJ_txt2obj(a.oid.c_str(), 1));
        const unsigned char* p = a.value.data();
        std::unique_ptr<ASN1_TYPE, Deleter<ASN1_TYPE, ASN1_TYPE_free>> value(
            d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(a.value.size())));
        Require(object && value, E_FAIL);
        // ASN1_TYPE keeps a BOOLEAN as a number inside its union and other types as a pointer.
        // X509_ATTRIBUTE_set1_data expects the number cast to a pointer in the first case.
        void* data = value->type == V_ASN1_BOOLEAN
                         ? reinterpret_cast<void*>(static_cast<intptr_t>(value->value.boolean))
                         : static_cast<void*>(value->value.ptr);
        const int at = X509_REQ_get_attr_by_OBJ(request, object.get(), -1);
        if (at >= 0) {
            // The attribute is already in the request, so the value is added to its set; a second
            // attribute of the same type would be wrong in PKCS #10.
            Require(X509_ATTRIBUTE_set1_data(X509_REQ_get_attr(request, at), value->type, data,
                                             -1) == 1,
                    E_FAIL);
            continue;
        }
        X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_new();
        const bool added = attribute && X509_ATTRIBUTE_set1_object(attribute, object.get()) &&
                           X509_ATTRIBUTE_set1_data(attribute, value->type, data, -1) &&
                           X509_REQ_add1_attr(request, attribute);
        // X509_REQ_add1_attr stores a copy, so the local attribute is freed on success too.
        X509_ATTRIBUTE_free(attribute);
        Require(added, E_FAIL);
    }
}

}  // namespace

// The results are dropped; only the exceptions matter.
void CheckRequestTexts(const std::wstring& subject, const std::wstring& attributesJson) {
    ParseSubject(subject);
    ParseContents(attributesJson);
}

// The key is used only for its public half. The private operation happens in sign, whose result
// must fit the algorithm given here, as nothing in this function verifies it.
Bytes MakeRequest(const std::wstring& subject, const std::wstring& attributesJson,
                  EVP_PKEY* publicKey, const SignatureAlgorithm& algorithm, const Signer& sign) {
    const NamePtr name = ParseSubject(subject);
    const Contents contents = ParseContents(attributesJson);

    RequestPtr request(X509_REQ_new());
    if (!request) throw std::bad_alloc();
    // Version 0 is the encoding of PKCS #10 version 1.
    Require(X509_REQ_set_version(request.get(), 0) &&
                X509_REQ_set_subject_name(request.get(), name.get()) &&
                X509_REQ_set_pubkey(request.get(), publicKey),
            E_FAIL);
    AddExtensions(request.get(), contents.extensions);
    AddAttributes(request.get(), contents.attributes);

    X509_ALGOR* signatureAlgorithm = X509_ALGOR_new();
    if (signatureAlgorithm == nullptr) throw std::bad_alloc();
    // V_ASN1_UNDEF leaves the parameters out altogether, which differs in the encoding from an
    // explicit NULL.
    X509_ALGOR_set0(signatureAlgorithm, OBJ_txt2obj(algorithm.oid, 1),
                    algorithm.nullParameters ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr);
    const int set = X509_REQ_set1_signature_algo(request.get(), signatureAlgorithm);
    X509_ALGOR_free(signatureAlgorithm);
    Require(set == 1, E_FAIL);

    unsigned char* tbs = nullptr;
    // The re form encodes afresh instead of reusing cached bytes, so the signed data reflects
    // everything set above.
    const int tbsLength = i2d_re_X509_REQ_tbs(request.get(), &tbs);
    Require(tbsLength > 0, E_FAIL);
    const Bytes toBeSigned(tbs, tbs + tbsLength);
    OPENSSL_free(tbs);
    const Bytes signature = sign(toBeSigned);

    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    if (bits == nullptr) throw std::bad_alloc();
    if (!ASN1_BIT_STRING_set(bits, const_cast<BYTE*>(signature.data()),
                             static_cast<int>(signature.size()))) {
        ASN1_BIT_STRING_free(bits);
        throw std::bad_alloc();
    }
    // Sets the count of unused bits to zero explicitly. Without the flag OpenSSL drops trailing
    // zero bits when it encodes, and a signature ending in a zero byte would come out shorter.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // The request owns the bit string from here on, so it is not freed separately.
    X509_REQ_set0_signature(request.get(), bits);

    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request.get(), &der);
    Require(length > 0, E_FAIL);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace enroll
