// The road's own JSON reader and writer, checked against jsoncpp's strict parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "WyrmText.h"

namespace {

bool JsonCpp(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// Numbers compare by value: JSON does not tell 100 from 100.0.
bool Same(const Json::Value& a, const Json::Value& b) {
    if (a.isNumeric() && b.isNumeric()) return a.asDouble() == b.asDouble();
    if (a.type() != b.type()) return false;
    if (a.isArray()) {
        if (a.size() != b.size()) return false;
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!Same(a[i], b[i])) return false;
        return true;
    }
    if (a.isObject()) {
        if (a.getMemberNames() != b.getMemberNames()) return false;
        for (const auto& name : a.getMemberNames())
            if (!Same(a[name], b[name])) return false;
        return true;
    }
    return a == b;
}

struct Valid {
    const char* name;
    std::string text;
};

class ValidJsonTest : public ::testing::TestWithParam<Valid> {};

TEST_P(ValidJsonTest, ReadsAsJsonCppDoesAndWritesBackTheSameValue) {
    Json::Value ours, theirs;
    ASSERT_TRUE(firewyrm::ReadJson(GetParam().text, ours, 64));
    ASSERT_TRUE(JsonCpp(GetParam().text, theirs));
    EXPECT_EQ(ours, theirs);
    Json::Value again;
    ASSERT_TRUE(JsonCpp(firewyrm::WriteJson(ours), again)) << firewyrm::WriteJson(ours);
    EXPECT_TRUE(Same(again, theirs)) << firewyrm::WriteJson(ours);
}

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
                      Valid{"EmptyKey", "{\"\":1}"}),
    [](const auto& info) { return std::string(info.param.name); });

class InvalidJsonTest : public ::testing::TestWithParam<Valid> {};

TEST_P(InvalidJsonTest, IsRefused) {
    Json::Value value;
    EXPECT_FALSE(firewyrm::ReadJson(GetParam().text, value, 64));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, InvalidJsonTest,
    ::testing::Values(Valid{"Empty", ""}, Valid{"Blank", "  "}, Valid{"Open", "["},
                      Valid{"TrailingComma", "[1,]"}, Valid{"TrailingMember", "{\"a\":1,}"},
                      Valid{"LeadingZero", "01"}, Valid{"BarePoint", "1."},
                      Valid{"NoIntegerPart", ".5"}, Valid{"Minus", "-"},
                      Valid{"BareExponent", "1e"}, Valid{"Plus", "+1"},
                      Valid{"SingleQuotes", "'a'"}, Valid{"RawControl", "\"a\x01\""},
                      Valid{"Unterminated", "\"abc"}, Valid{"LoneHighSurrogate", "\"\\ud800\""},
                      Valid{"LoneLowSurrogate", "\"\\udc00\""}, Valid{"BadHex", "\"\\u12G4\""},
                      Valid{"BadEscape", "\"\\x41\""}, Valid{"SecondValue", "[1] 2"},
                      Valid{"RepeatedKey", "{\"a\":1,\"a\":2}"}, Valid{"NaN", "NaN"},
                      Valid{"Infinity", "[1e999]"}, Valid{"Truncated", "tru"},
                      Valid{"Comment", "/*c*/1"}, Valid{"KeyNotText", "{1:2}"},
                      Valid{"TooDeep", std::string(65, '[') + std::string(65, ']')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WyrmTextTest, NestingUpToTheLimitIsRead) {
    Json::Value value;
    EXPECT_TRUE(firewyrm::ReadJson(std::string(64, '[') + std::string(64, ']'), value, 64));
}

TEST(WyrmTextTest, WritesControlCharactersEscapedAndUtf8AsItIs) {
    Json::Value value(std::string("a\x01\"\\\n\xD0\xAF", 7));
    EXPECT_EQ(firewyrm::WriteJson(value), "\"a\\u0001\\\"\\\\\\n\xD0\xAF\"");
}

}  // namespace
