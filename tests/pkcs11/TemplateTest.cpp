// Attributes, label fields, key and certificate templates.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support.h"
#include "common/Convert.h"
#include "common/pkcs11/Common.Pkcs11.h"
#include "common/pkcs11/Pkcs11.h"

namespace {

using qz::Pkcs11::Attribute;

// Takes the length from ulValueLen and not from a terminator, so zero bytes inside a value
// survive: a CK_BBOOL of CK_TRUE comes back as the one-character string "\1".
std::string ValueOf(const Attribute& attribute) {
    return std::string(static_cast<const char*>(attribute.pValue), attribute.ulValueLen);
}

TEST(Attribute, HoldsItsValueAsTheModuleReadsIt) {
    const std::vector<Attribute> attributes = {
        Attribute(CKA_CLASS, CKO_CERTIFICATE), Attribute(CKA_TOKEN, CK_BBOOL(CK_TRUE)),
        Attribute(CKA_LABEL, std::wstring(L"Ключ")), Attribute(CKA_ID, std::vector<BYTE>{0, 1})};
    // As a CK_ATTRIBUTE array.
    const auto* array = reinterpret_cast<const CK_ATTRIBUTE*>(attributes.data());
    // Indexing through the cast pointer works only while Attribute has the size and layout of
    // CK_ATTRIBUTE: one more data member would shift array[1] and what follows. The length is
    // asserted before the next line reads that many bytes through pValue.
    ASSERT_EQ(array[0].ulValueLen, sizeof(CK_OBJECT_CLASS));
    EXPECT_EQ(*static_cast<const CK_OBJECT_CLASS*>(array[0].pValue), CKO_CERTIFICATE);
    EXPECT_EQ(array[1].type, CKA_TOKEN);
    EXPECT_EQ(ValueOf(attributes[1]), std::string(1, '\1'));
    EXPECT_EQ(ValueOf(attributes[2]), "Ключ");  // UTF-8, no terminator
    // The length 2 must be given: built from the literal alone, the expected string would stop at
    // its leading zero and be empty.
    EXPECT_EQ(ValueOf(attributes[3]), std::string("\0\1", 2));
}

TEST(Attribute, CopiesOwnTheirBytes) {
    std::vector<Attribute> original = {Attribute(CKA_VALUE, std::vector<BYTE>{1, 2, 3}),
                                       Attribute(CKA_ID)};
    std::vector<Attribute> copy = original;
    // Different pointers mean the bytes were duplicated. With a shared buffer, the clear() below
    // would leave copy[0] pointing at freed memory.
    EXPECT_NE(copy[0].pValue, original[0].pValue);
    original.clear();
    EXPECT_EQ(copy[0].Bytes(), (std::vector<BYTE>{1, 2, 3}));
    // An attribute made from a type alone has a null pValue, and its copy stays null instead of
    // getting an empty buffer.
    EXPECT_EQ(copy[1].pValue, nullptr);
    Attribute assigned(CKA_LABEL, std::wstring(L"x"));
    // Assignment replaces the type along with the value, so the former label becomes a CKA_VALUE.
    assigned = copy[0];
    EXPECT_EQ(assigned.type, CKA_VALUE);
    EXPECT_EQ(assigned.Bytes(), copy[0].Bytes());
}

// The fill constructor of std::string repeats one char, which cannot express a letter of two
// bytes. Zero times gives an empty string.
std::string Repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

TEST(TokenLabel, IsPaddedWithBlanksToItsField) {
    // The field is 32 bytes of UTF-8, not 32 characters: five Cyrillic letters take 10 bytes and
    // leave 22 blanks, and 16 of them fill it.
    struct Case {
        std::wstring label;
        std::string field;
    } cases[] = {
        {L"", std::string(32, ' ')},
        {L"Token", "Token" + std::string(27, ' ')},
        {L"Токен", "Токен" + std::string(22, ' ')},  // 10 bytes of UTF-8
        {std::wstring(32, L'x'), std::string(32, 'x')},
        {std::wstring(16, L'я'), Repeat("я", 16)},  // 32 bytes: no blank
    };
    for (const auto& c : cases) EXPECT_EQ(qz::Pkcs11::ToUtf8Array(c.label), c.field);
}

TEST(TokenLabel, LongerThanItsFieldFails) {
    // Both labels come to 33 bytes, one too many: 33 Latin letters, or 16 * 2 + 1 for the mixed
    // one, though that has just 17 characters. A label that does not fit is refused, not cut.
    for (const std::wstring& label : {std::wstring(33, L'x'), std::wstring(16, L'я') + L"x"}) {
        try {
            qz::Pkcs11::ToUtf8Array(label);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "size of src is too much");
        }
    }
}

// What the module receives of a PIN: the bytes WideToUtf8 writes, code points that are no
// Unicode scalar values included.
TEST(Pins, GoToTheModuleAsTheirUtf8Bytes) {
    // 0xD800 is a surrogate and 0x110000 lies one past the last code point. Holding the latter in
    // one element needs a wchar_t of 32 bits.
    const std::wstring pins[] = {L"",
                                 L"1234",
                                 L"пин-код",
                                 L"\x1F511 key",
                                 std::wstring(1, 0xD800),
                                 std::wstring(1, 0x110000) + L"x",
                                 std::wstring(40, L'ж')};
    for (const auto& pin : pins)
        EXPECT_EQ(qz::Pkcs11::PinToUtf8(pin).str(), qz::WideToUtf8(pin)) << pin.size();
}

// Gives the text of what f throws, or a marker when it returns, so one comparison covers both
// outcomes. What does not derive from std::exception passes through.
std::string FailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(KeyTemplates, NeedAnIdFirstThenALabel) {
    qz::Pkcs11::Pkcs11 module(L"");
    // With both arguments empty the id is the one reported, so a label's own message can be seen
    // only with an id present.
    EXPECT_EQ(FailureOf([&] { module.GetPrivateKeyTemplate(L"", L""); }), "id is empty.");
    EXPECT_EQ(FailureOf([&] { module.GetPublicKeyTemplate(L"", L"label"); }), "id is empty.");
    EXPECT_EQ(FailureOf([&] { module.GetPrivateKeyTemplate(L"id", L""); }), "label is empty.");
}

TEST(KeyTemplates, SayWhichKeyAndWhetherItIsPrivate) {
    qz::Pkcs11::Pkcs11 module(L"");
    const auto privateKey = module.GetPrivateKeyTemplate(L"id-1", L"Ключ");
    const auto publicKey = module.GetPublicKeyTemplate(L"id-1", L"Ключ");
    // ASSERT, not EXPECT: the lines below index up to element 4, which a shorter template would
    // not have.
    ASSERT_EQ(privateKey.size(), 5u);
    ASSERT_EQ(publicKey.size(), 5u);
    // Both templates keep this order. The class at 0 and the CKA_PRIVATE flag at 1 tell them
    // apart.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS, CKA_PRIVATE, CKA_TOKEN, CKA_ID, CKA_LABEL};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(privateKey[i].type, types[i]);
        EXPECT_EQ(publicKey[i].type, types[i]);
    }
    EXPECT_EQ(*static_cast<CK_ULONG*>(privateKey[0].pValue), CKO_PRIVATE_KEY);
    EXPECT_EQ(*static_cast<CK_ULONG*>(publicKey[0].pValue), CKO_PUBLIC_KEY);
    EXPECT_EQ(ValueOf(privateKey[1]), std::string(1, '\1'));
    EXPECT_EQ(ValueOf(publicKey[1]), std::string(1, '\0'));
    EXPECT_EQ(ValueOf(publicKey[3]), "id-1");
    EXPECT_EQ(ValueOf(publicKey[4]), "Ключ");
}

TEST(CertificateTemplate, NeedsTheCertificateBytes) {
    qz::Pkcs11::Pkcs11 module(L"");
    const BYTE byte = 0x30;
    // Each call breaks one rule: a null pointer with size 1, then a valid pointer with size 0.
    EXPECT_EQ(FailureOf([&] { module.GetCertificateTemplate(nullptr, 1, L"", L"l", 1); }),
              "CertificateData is null.");
    EXPECT_EQ(FailureOf([&] { module.GetCertificateTemplate(&byte, 0, L"", L"l", 1); }),
              "CertificateSize is 0.");
}

TEST(CertificateTemplate, WithoutASessionKeepsTheIdGiven) {
    qz::Pkcs11::Pkcs11 module(L"");
    const std::vector<BYTE> certificate = {0x30, 0x03, 0x02, 0x01, 0x01};  // not even parsed
    const auto attributes = module.GetCertificateTemplate(
        certificate.data(), static_cast<DWORD>(certificate.size()), L"ID", L"Мой", CKO_CERTIFICATE);
    ASSERT_EQ(attributes.size(), 6u);
    EXPECT_EQ(*static_cast<CK_ULONG*>(attributes[0].pValue), CKO_CERTIFICATE);
    // The two flags are told apart by position: 0 at index 1, 1 at index 2.
    EXPECT_EQ(ValueOf(attributes[1]), std::string(1, '\0'));
    EXPECT_EQ(ValueOf(attributes[2]), std::string(1, '\1'));
    EXPECT_EQ(ValueOf(attributes[3]), "ID");
    EXPECT_EQ(ValueOf(attributes[4]), "Мой");
    EXPECT_EQ(attributes[5].type, CKA_VALUE);
    EXPECT_EQ(attributes[5].Bytes(), certificate);
}

}  // namespace
