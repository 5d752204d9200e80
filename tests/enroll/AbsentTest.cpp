// Every forwarding member in a plug-in directory without the enrolment library.
#include <gtest/gtest.h>

#include "Members.h"

namespace {

using enrolltest::Members;

class AbsentTest : public testbrowser::ApiFixture {};

TEST_F(AbsentTest, EveryMemberReportsTheMissingLibrary) {
    for (const auto& member : Members()) {
        SCOPED_TRACE(member.name);
        const auto answer = enrolltest::Call(*this, member);
        EXPECT_EQ(answer.name, "error");
        EXPECT_EQ(answer.text(),
                  "TesmarBrowserPluginAPI::" + member.name +
                      ": std::script_error = \"Ordal.EnrollUtils.dll not found.\"\n");
    }
}

TEST_F(AbsentTest, AMissingParameterComesFirst) {
    for (const auto& member : Members()) {
        if (member.params.empty()) continue;
        SCOPED_TRACE(member.name);
        FB::VariantMap params = member.params;
        const std::string key = params.rbegin()->first;
        params.erase(key);
        EXPECT_EQ(call(member.name, params).text(), enrolltest::MissingText(member.name, key));
    }
}

}  // namespace
