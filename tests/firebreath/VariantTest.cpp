/*
 * Pins down what a variant stores and what it turns into. cast expects the stored type, while
 * convert_cast changes between types and throws when there is no sensible result or the number
 * does not fit. The tests also cover sharing of long texts between copies, maps read from page
 * objects and the bridge between UTF-8 and wide strings.
 */
#include <gtest/gtest.h>

#include <limits>

#include <boost/numeric/conversion/cast.hpp>

#include "JSObject.h"
#include "TestBrowser.h"
#include "variant.h"

namespace {

TEST(Variant, HoldsEachKindUnderItsOwnType) {
    EXPECT_TRUE(FB::variant().empty());
    EXPECT_TRUE(FB::variant(nullptr).is_null());
    EXPECT_TRUE(FB::variant(true).is_of_type<bool>());
    EXPECT_TRUE(FB::variant(5).is_of_type<int>());
    // int and long stay distinct types, although both hold a 5.
    EXPECT_TRUE(FB::variant(5L).is_of_type<long>());
    EXPECT_TRUE(FB::variant(5.5).is_of_type<double>());
    // A literal is stored as a string object, not as a pointer to characters.
    EXPECT_TRUE(FB::variant("text").is_of_type<std::string>());
    EXPECT_TRUE(FB::variant(L"text").is_of_type<std::wstring>());
    EXPECT_TRUE(FB::variant(FB::VariantMap{{"a", 1}}).is_of_type<FB::VariantMap>());
    EXPECT_TRUE(FB::variant(FB::VariantList{1, "b"}).is_of_type<FB::VariantList>());

    auto host = std::make_shared<testbrowser::TestHost>();
    auto page = std::make_shared<testbrowser::PageObject>(host, std::vector<std::string>{});
    FB::variant ref(page);
    // Stored under the base pointer type rather than PageObject, so code that knows only JSObject
    // can take it out again.
    ASSERT_TRUE(ref.is_of_type<FB::JSObjectPtr>());
    EXPECT_EQ(ref.cast<FB::JSObjectPtr>().get(), page.get());
}

TEST(Variant, NestedValuesSurviveCopies) {
    FB::VariantMap inner{{"list", FB::VariantList{1, 2, FB::VariantMap{{"deep", "x"}}}}};
    FB::variant outer(inner);
    FB::variant copy = outer;
    const auto& list = copy.cast<FB::VariantMap>().at("list").cast<FB::VariantList>();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].cast<FB::VariantMap>().at("deep").cast<std::string>(), "x");
}

// Page data is held once however often a parameter map is copied for workers and
// continuations, and a copy made from a moved text takes that text over.
TEST(Variant, CopiesShareTheirTextAndAMovedTextIsTakenOver) {
    // One mebibyte is far beyond any small-string buffer, so the characters are on the heap and
    // their address can show whether they were copied.
    std::string data(1024 * 1024, 'd');
    // Taken before the move and used for comparison only: equal addresses mean the same buffer.
    const char* bytes = data.data();
    FB::variant held(std::move(data));
    EXPECT_EQ(held.cast<std::string>().data(), bytes);
    FB::VariantMap params{{"data64", held}};
    FB::VariantMap workerCopy = params;
    FB::VariantMap continuationCopy = workerCopy;
    EXPECT_EQ(continuationCopy.at("data64").cast<std::string>().data(), bytes);
    EXPECT_TRUE(continuationCopy.at("data64").is_of_type<std::string>());
    // The text outlives the variant it came in.
    held.reset();
    params.clear();
    workerCopy.clear();
    EXPECT_EQ(continuationCopy.at("data64").cast<std::string>(), std::string(1024 * 1024, 'd'));
}

TEST(Variant, BadCastNamesBothTypes) {
    try {
        FB::variant(FB::VariantList{}).convert_cast<std::wstring>();
        FAIL() << "no exception";
    } catch (const FB::bad_variant_cast& e) {
        // Only a part of each type name is searched for, since its full spelling depends on the
        // compiler and the standard library.
        EXPECT_NE(e.from.find("std::vector<FB::variant"), std::string::npos) << e.from;
        EXPECT_NE(e.to.find("basic_string<wchar_t"), std::string::npos) << e.to;
    }
}

TEST(Variant, ConversionsToText) {
    struct Case {
        FB::variant value;
        std::wstring expected;
    } cases[] = {
        {FB::variant("\xD0\xAF 32"), L"\u042F 32"},
        {FB::variant(L"wide"), L"wide"},
        {FB::variant(true), L"true"},
        {FB::variant(false), L"false"},
        {FB::variant(42), L"42"},
        {FB::variant(-7L), L"-7"},
        {FB::variant(2.5), L"2.5"},
        {FB::variant(3.0), L"3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.convert_cast<std::wstring>(), c.expected);
    // Empty, null and map values are refused rather than turned into an empty text.
    for (const auto& refused : {FB::variant(), FB::variant(nullptr), FB::variant(FB::VariantMap{})})
        EXPECT_THROW(refused.convert_cast<std::wstring>(), FB::bad_variant_cast);
}

TEST(Variant, ConversionsToNumbersAndBool) {
    // Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3.
    EXPECT_EQ(FB::variant(3.9).convert_cast<int>(), 3);
    EXPECT_EQ(FB::variant(-3.9).convert_cast<int>(), -3);
    // Leading digits suffice and the rest is ignored, but text that starts with no number, such as
    // "abc", throws.
    EXPECT_EQ(FB::variant("12abc").convert_cast<int>(), 12);
    EXPECT_EQ(FB::variant(true).convert_cast<long>(), 1);
    EXPECT_DOUBLE_EQ(FB::variant("2.25x").convert_cast<double>(), 2.25);
    EXPECT_THROW(FB::variant("abc").convert_cast<int>(), FB::bad_variant_cast);
    // A value outside the target's range throws the overflow error for its side instead of
    // wrapping round. Text is held to the same rule, as "-1" shows.
    EXPECT_THROW(FB::variant(-1).convert_cast<unsigned long>(), boost::numeric::negative_overflow);
    EXPECT_THROW(FB::variant(1e20).convert_cast<int>(), boost::numeric::positive_overflow);
    EXPECT_THROW(FB::variant("-1").convert_cast<unsigned long>(),
                 boost::numeric::negative_overflow);

    EXPECT_EQ(FB::variant(5).convert_cast<unsigned char>(), 5);
    // For a byte, text means a character and not a number: "5" gives its code 53, while the int 5
    // stays 5.
    EXPECT_EQ(FB::variant("5").convert_cast<unsigned char>(), 53);
    // Leading blanks are skipped; when nothing follows them there is no character to take, and the
    // conversion throws.
    EXPECT_EQ(FB::variant("  x").convert_cast<unsigned char>(), 'x');
    EXPECT_THROW(FB::variant("  ").convert_cast<unsigned char>(), FB::bad_variant_cast);
    EXPECT_THROW(FB::variant(256).convert_cast<unsigned char>(), boost::numeric::positive_overflow);

    for (const char* yes : {"y", "1", "Yes", "TRUE", "t"})
        EXPECT_TRUE(FB::variant(yes).convert_cast<bool>()) << yes;
    // Text is true only for certain words, whatever their case, so "2" is false here although the
    // number 2 is true.
    for (const char* no : {"no", "0", "", "2"})
        EXPECT_FALSE(FB::variant(no).convert_cast<bool>()) << no;
    EXPECT_TRUE(FB::variant(2).convert_cast<bool>());
    EXPECT_THROW(FB::variant(FB::VariantList{}).convert_cast<bool>(), FB::bad_variant_cast);
}

TEST(Variant, PageObjectConvertsToMapOfItsProperties) {
    auto host = std::make_shared<testbrowser::TestHost>();
    auto page = std::make_shared<testbrowser::PageObject>(host, std::vector<std::string>{"a", "b"});
    page->SetProperty("a", 1);
    page->SetProperty("b", "two");
    // Reads the properties named when the page object was made, which gives one map entry for each
    // name.
    auto map = FB::variant(page).convert_cast<FB::VariantMap>();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["a"].cast<int>(), 1);
    EXPECT_EQ(map["b"].cast<std::string>(), "two");
    // An empty variant becomes a null object pointer and does not throw.
    EXPECT_FALSE(FB::variant().convert_cast<FB::JSObjectPtr>());
}

TEST(Variant, Utf8BridgeKeepsCodePoints) {
    std::wstring text = L"a\u042F\U0001F600";
    // One, two and four bytes for the three characters; the last lies beyond U+FFFF.
    EXPECT_EQ(FB::wstring_to_utf8(text), "a\xD0\xAF\xF0\x9F\x98\x80");
    EXPECT_EQ(FB::utf8_to_wstring("a\xD0\xAF\xF0\x9F\x98\x80"), text);
    // A lead byte with nothing after it yields one replacement character, and the text is not
    // refused.
    EXPECT_EQ(FB::utf8_to_wstring("\xC3"), L"\uFFFD");
    EXPECT_EQ(FB::utf8_to_wstring("\xC0\x80"), L"\uFFFD\uFFFD");  // C0 can lead nothing
}

}  // namespace
