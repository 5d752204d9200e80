// The road's own JSON reader and writer, checked against jsoncpp's strict parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "WyrmText.h"

namespace {

using firewyrm::ReadResult;

// The nesting limit is fixed at 64 levels, which the tests for 64 and 65 brackets rely on. The
// budget is unbounded unless a test passes one, so OverBudget can only come up where maxCost is
// given.
ReadResult Read(const std::string& text, Json::Value& value, size_t maxCost = SIZE_MAX) {
    return firewyrm::ReadJson(text, value, 64, maxCost);
}

// Strict mode turns off jsoncpp's leniencies, such as comments, single quotes and repeated keys.
// It also accepts only an array or an object at the root, so a text compared through here needs
// one of these around its values.
bool JsonCpp(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// Numbers compare by value: JSON does not tell 100 from 100.0.
bool Same(const Json::Value& a, const Json::Value& b) {
    // An integer and a real are different types to jsoncpp, so numbers are compared before the
    // types are. As doubles, integers beyond 2^53 may compare equal though they differ by a
    // little; the exact check is the direct comparison of the two readers' values.
    if (a.isNumeric() && b.isNumeric()) return a.asDouble() == b.asDouble();
    if (a.type() != b.type()) return false;
    if (a.isArray()) {
        if (a.size() != b.size()) return false;
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!Same(a[i], b[i])) return false;
        return true;
    }
    if (a.isObject()) {
        // jsoncpp keeps members sorted by key, so the order in which they were written does not
        // matter here. Once the lists of names are equal, each name looked up below exists on both
        // sides.
        if (a.getMemberNames() != b.getMemberNames()) return false;
        for (const auto& name : a.getMemberNames())
            if (!Same(a[name], b[name])) return false;
        return true;
    }
    return a == b;
}

// One named text. The name becomes the suffix of the generated test, so it must be unique within
// its suite and made of letters, digits and underscores.
struct Valid {
    const char* name;
    std::string text;
};

class ValidJsonTest : public ::testing::TestWithParam<Valid> {};

TEST_P(ValidJsonTest, ReadsAsJsonCppDoesAndWritesBackTheSameValue) {
    Json::Value ours, theirs;
    ASSERT_EQ(Read(GetParam().text, ours), ReadResult::Read);
    ASSERT_TRUE(JsonCpp(GetParam().text, theirs));
    // Exact comparison: unlike Same, it also sees whether a number was stored as an integer or as
    // a real.
    EXPECT_EQ(ours, theirs);
    Json::Value again;
    // What we wrote is read by jsoncpp and not by our own reader, so a mistake shared by our
    // reader and writer cannot cancel itself out.
    ASSERT_TRUE(JsonCpp(firewyrm::WriteJson(ours), again)) << firewyrm::WriteJson(ours);
    EXPECT_TRUE(Same(again, theirs)) << firewyrm::WriteJson(ours);
}

// Each text has an array or an object at its root, because the strict jsoncpp parser they are
// compared with takes nothing else.
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidJsonTest,
    ::testing::Values(Valid{"Literals", "[true,false,null]"}, Valid{"Blanks", " \t\r\n[ 1 , 2 ]\n"},
                      Valid{"Integers", "[0,-0,7,-12,2147483648]"},
                      Valid{"Extremes", "[-9223372036854775808,18446744073709551615]"},
                      Valid{"Reals", "[0.1,-2.5e-3,1E+2,6.02e23,1e-300]"},
                      Valid{"Nested", "{\"a\":{\"b\":[[],{}]},\"c\":\"d\"}"},
                      Valid{"Escapes",
                            "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u00e9\\u042f\\u003c\"]"},
                      Valid{"SurrogatePair", "[\"\\ud83d\\ude00\"]"},
                      Valid{"RawUtf8", "[\"\xD0\xAF \xF0\x9F\x98\x80\"]"},
                      // The first and last character of each length, around the surrogates.
                      Valid{"Utf8Bounds",
                            "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
                            "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]"},
                      Valid{"Utf8Key", "{\"\xD0\xAF\":1}"}, Valid{"EmptyKey", "{\"\":1}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the same name and text pairs as the suite above, here for texts that must be refused.
class InvalidJsonTest : public ::testing::TestWithParam<Valid> {};

TEST_P(InvalidJsonTest, IsRefused) {
    Json::Value value;
    EXPECT_EQ(Read(GetParam().text, value), ReadResult::Malformed);
}

// TooDeep is well formed apart from its 65 levels, one more than Read allows, so excess depth is
// also reported as Malformed. 1e999 follows the number grammar but lies beyond the largest double,
// about 1.8e308, and is refused instead of becoming infinity.
INSTANTIATE_TEST_SUITE_P(
    Texts, InvalidJsonTest,
    ::testing::Values(
        Valid{"Empty", ""}, Valid{"Blank", "  "}, Valid{"Open", "["},
        Valid{"TrailingComma", "[1,]"}, Valid{"TrailingMember", "{\"a\":1,}"},
        Valid{"LeadingZero", "01"}, Valid{"BarePoint", "1."}, Valid{"NoIntegerPart", ".5"},
        Valid{"Minus", "-"}, Valid{"BareExponent", "1e"}, Valid{"Plus", "+1"},
        Valid{"SingleQuotes", "'a'"}, Valid{"RawControl", "\"a\x01\""},
        Valid{"Unterminated", "\"abc"}, Valid{"LoneHighSurrogate", "\"\\ud800\""},
        Valid{"LoneLowSurrogate", "\"\\udc00\""}, Valid{"BadHex", "\"\\u12G4\""},
        Valid{"BadEscape", "\"\\x41\""}, Valid{"SecondValue", "[1] 2"},
        Valid{"RepeatedKey", "{\"a\":1,\"a\":2}"}, Valid{"NaN", "NaN"},
        Valid{"Infinity", "[1e999]"}, Valid{"Truncated", "tru"}, Valid{"Comment", "/*c*/1"},
        Valid{"KeyNotText", "{1:2}"}, Valid{"TooDeep", std::string(65, '[') + std::string(65, ']')},
        Valid{"Utf8Continuation", "\"\x80\""}, Valid{"Utf8NoLead", "\"a\xBF\""},
        Valid{"Utf8Bytes", "\"\xFF\xFE\""}, Valid{"Utf8Overlong2", "\"\xC0\xAF\""},
        Valid{"Utf8OverlongNul", "\"\xC0\x80\""}, Valid{"Utf8Overlong3", "\"\xE0\x80\xAF\""},
        Valid{"Utf8Overlong4", "\"\xF0\x80\x80\xAF\""},
        Valid{"Utf8HighSurrogate", "\"\xED\xA0\x80\""},
        Valid{"Utf8LowSurrogate", "\"\xED\xBF\xBF\""}, Valid{"Utf8PastMax", "\"\xF4\x90\x80\x80\""},
        Valid{"Utf8FiveBytes", "\"\xF8\x88\x80\x80\x80\""}, Valid{"Utf8Cut", "\"\xE2\x82\""},
        Valid{"Utf8CutAtEnd", "\"\xF0\x9F\x98"}, Valid{"Utf8InKey", "{\"\xFF\":1}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of TooDeep: 64 levels pass and 65 do not, which pins the limit exactly.
TEST(WyrmTextTest, NestingUpToTheLimitIsRead) {
    Json::Value value;
    EXPECT_EQ(Read(std::string(64, '[') + std::string(64, ']'), value), ReadResult::Read);
}

// The same size of text costs a long string its size, small values many times theirs.
TEST(WyrmTextTest, ATreeIsBuiltOnlyWithinItsBudget) {
    const size_t size = 1024 * 1024;
    // Starts at 2 bytes and grows by 2 for each further zero, so at 1048576 bytes the list holds
    // 524288 values.
    std::string values = "[0";
    while (values.size() < size) values += ",0";
    values += "]";
    const std::string text = "[\"" + std::string(size, 'a') + "\"]";
    Json::Value value;
    // The budget of 4194304 leaves 8 for each of the 524288 values; a reader that charged only for
    // the length of the text would let this list through.
    EXPECT_EQ(Read(values, value, 4 * size), ReadResult::OverBudget);
    EXPECT_EQ(Read(text, value, 4 * size), ReadResult::Read);
    EXPECT_EQ(value[0].asString().size(), size);
    // Malformed text within the budget is still told as such.
    EXPECT_EQ(Read("[0,0,]", value, 4 * size), ReadResult::Malformed);
}

TEST(WyrmTextTest, WritesControlCharactersEscapedAndUtf8AsItIs) {
    // The length is given in bytes: the letter, the control character, the quote, the backslash
    // and the newline are one each, and the last character takes two, which makes 7.
    Json::Value value(std::string("a\x01\"\\\n\xD0\xAF", 7));
    EXPECT_EQ(firewyrm::WriteJson(value), "\"a\\u0001\\\"\\\\\\n\xD0\xAF\"");
}

}  // namespace
