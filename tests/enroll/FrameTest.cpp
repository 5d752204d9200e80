// The forwarding frame against a scripted library: arguments, outputs, failures and the
// library's reference count, seen through the library's own journal.
#include <win32_category.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "LogCapture.h"
#include "Members.h"
#include "common/Convert.h"
#include "common/pkcs11/Exception.h"

namespace {

using enrolltest::Call;
using enrolltest::Find;
using enrolltest::Member;
using enrolltest::Members;
using testbrowser::ScopedEnv;

class FrameTest : public testbrowser::ApiFixture {
protected:
    void SetUp() override {
        // Earlier tests can leave the library loaded, since failed calls and non-releasing members
        // keep their reference. Tests that expect "load" as the first journal line, or count
        // loads, need this. It comes before the journal variable is set, so it belongs to no
        // test's journal.
        enrolltest::UnloadEnrollUtils();
        ApiFixture::SetUp();
        log = std::make_unique<ScopedEnv>("TESMAR_FAKE_ENROLL_LOG", path("journal"));
        script = std::make_unique<ScopedEnv>("TESMAR_FAKE_ENROLL_SCRIPT", path("script"));
    }
    void TearDown() override {
        // Both overrides end before the base fixture is torn down. Left to the destructor, they
        // would outlive ApiFixture::TearDown.
        log.reset();
        script.reset();
        ApiFixture::TearDown();
    }
    // Opening the stream truncates the file, so each call replaces the whole previous script. The
    // temporary stream is destroyed at the end of the statement, which flushes and closes the file
    // before the next member is called.
    void Script(const std::string& text) { std::ofstream(path("script")) << text << "\n"; }
    // A journal file that doesn't exist reads as an empty list, because the first getline already
    // fails. That is why Journal().empty() can stand for "the library was not even loaded": a load
    // alone would leave a line.
    std::vector<std::string> Journal() const {
        std::vector<std::string> lines;
        std::ifstream in(path("journal"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Comparing the complete list also checks the number of arguments, so one empty text and no
    // argument at all remain different results.
    static std::vector<std::string> Texts(const testbrowser::Answer& answer) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < answer.args.size(); ++i) texts.push_back(answer.text(i));
        return texts;
    }

    // Held by pointer so that they can be set after the base SetUp and dropped before the base
    // TearDown.
    std::unique_ptr<ScopedEnv> log, script;
};

// The members use nothing of the object but what a const one offers.
using API = TesmarBrowserPluginAPI;
// Overload resolution on the type of the member pointer gives the answer at compile time; no
// object is needed and nothing is called. The argument types are deduced, so one pair of templates
// serves every signature that returns void.
template <class... Args>
constexpr bool IsConst(void (API::*)(Args...) const) {
    return true;
}
// Without this overload a non-const member would stop the build with "no matching function"
// instead of a failed assertion that names it.
template <class... Args>
constexpr bool IsConst(void (API::*)(Args...)) {
    return false;
}
// The list is kept by hand: a new member of the API is not checked until it gets a line here.
// Enroll_GetSubjectSignTool is included, although it has no row in kCalls, because the check needs
// no export.
static_assert(IsConst(&API::Enroll_GenerateGuid));
static_assert(IsConst(&API::Enroll_GetKeyUsage));
static_assert(IsConst(&API::Enroll_ProbeCSP));
static_assert(IsConst(&API::Enroll_ProbeCSPByRegistry));
static_assert(IsConst(&API::Enroll_InstallCertificateInStore));
static_assert(IsConst(&API::Enroll_GetCertificatePolicies));
static_assert(IsConst(&API::Enroll_GetSubjectSignTool));
static_assert(IsConst(&API::Enroll_GetEKU));
static_assert(IsConst(&API::Enroll_GetPrivateKeyUsagePeriod));
static_assert(IsConst(&API::Enroll_GetPrivateKeyValidityPeriod));
static_assert(IsConst(&API::Enroll_GetPrivateKeyValidityPeriodUnits));
static_assert(IsConst(&API::Enroll_InstallCertificateInContainer));
static_assert(IsConst(&API::Enroll_CreateCertificateRequest));
static_assert(IsConst(&API::Enroll_GetUniqueContainerName));
static_assert(IsConst(&API::Enroll_GetCSPName));
static_assert(IsConst(&API::Enroll_CreateCertificateRequestEx));
static_assert(IsConst(&API::qzPKCS11_GetSlotList));
static_assert(IsConst(&API::qzPKCS11_FindSoleToken));
static_assert(IsConst(&API::qzPKCS11_FindEmptyToken));
static_assert(IsConst(&API::qzPKCS11_FindTokenBySerial));
static_assert(IsConst(&API::qzPKCS11_Format));
static_assert(IsConst(&API::qzPKCS11_GetInfo));
static_assert(IsConst(&API::qzPKCS11_CreateCertificateRequest));
static_assert(IsConst(&API::qzPKCS11_InstallCertificate));
static_assert(IsConst(&API::qzPKCS11_InitializeUserPin));
static_assert(IsConst(&API::qzPKCS11_Sign));

// One call and its two visible results: what the library was given and what the page got back. An
// empty params selects the member's full set, so a row can't ask for a call with an empty map
// where the member has parameters.
struct Expected {
    std::string member;
    std::string line;                 // the library's journal line of the call
    std::vector<std::string> answer;  // what success receives with the default script
    FB::VariantMap params = {};       // when not the member's full set
};

// In a journal line the export's name is followed by its arguments in order, the first being the
// constant 0. The digit after B is the length of the string, as in B4:1234 and B0: for an empty
// one, so a wrong length shows as well as wrong text. Enroll_CreateCertificateRequest has no
// export of its own name here: it arrives at CreateCertificateRequestEx with a final 0. Numbers
// are logged in decimal, so genKeyFlags 0x08000001 appears as 134217729 and algorithm 0x2e49 as
// 11849.
const Expected kCalls[] = {
    {"Enroll_GenerateGuid", "GenerateGuid 0 out:null", {"text"}},
    {"Enroll_GetKeyUsage", "GetKeyUsage 0 out:null", {"text"}},
    {"Enroll_ProbeCSP", "ProbeCSP 0 0", {"7"}},
    {"Enroll_ProbeCSPByRegistry", "ProbeCSPByRegistry 0 0", {"1", "2", "4"}},
    {"Enroll_InstallCertificateInStore", "InstallCertificateInStore 0 T:Q0VSVA== T:c1 T:My 1", {}},
    {"Enroll_GetCertificatePolicies", "GetCertificatePolicies 0 2 out:null", {"text"}},
    {"Enroll_GetEKU", "GetEKU 0 T:1.3.6.1.5.5.7.3.2 out:null", {"text"}},
    {"Enroll_GetPrivateKeyUsagePeriod",
     "GetPrivateKeyUsagePeriod 0 45000.5 45365.25 out:null",
     {"text"}},
    {"Enroll_GetPrivateKeyValidityPeriod", "GetPrivateKeyValidityPeriod 0 3 out:null", {"text"}},
    {"Enroll_GetPrivateKeyValidityPeriodUnits",
     "GetPrivateKeyValidityPeriodUnits 0 T:Years out:null",
     {"text"}},
    {"Enroll_InstallCertificateInContainer",
     "InstallCertificateInContainer 0 T:Q0VSVA== T:1234 V8:c1",
     {}},
    {"Enroll_CreateCertificateRequest",
     "CreateCertificateRequestEx 0 T:CN=A T:{} 0 T: V8:c1 32 2 134217729 11849 0 out:null",
     {"text"}},
    {"Enroll_GetUniqueContainerName", "GetUniqueContainerName 0 T:c1 16 out:null", {"text"}},
    {"Enroll_GetCSPName", "GetCSPName 0 2 out:null", {"text"}},
    {"Enroll_CreateCertificateRequestEx",
     "CreateCertificateRequestEx 0 T:CN=A T:{} 1 T:pin V8:c1 0 1 0 0 8 out:null",
     {"text"}},
    {"qzPKCS11_GetSlotList", "qzPKCS11_GetSlotList 0 1 V8: out:null", {"text"}},
    {"qzPKCS11_FindSoleToken", "qzPKCS11_FindSoleToken 0 V8:JaCarta 0", {"7"}},
    {"qzPKCS11_FindEmptyToken", "qzPKCS11_FindEmptyToken 0 V8: 0", {"7"}},
    {"qzPKCS11_FindTokenBySerial", "qzPKCS11_FindTokenBySerial 0 B3:123 V8: 0", {"7"}},
    {"qzPKCS11_Format", "qzPKCS11_Format 0 5 B4:8765 B4:1234 V8:L", {}},
    {"qzPKCS11_GetInfo", "qzPKCS11_GetInfo 0 5 B5:label out:V0", {"text"}},
    {"qzPKCS11_CreateCertificateRequest",
     "qzPKCS11_CreateCertificateRequest 0 5 B4:CN=A B0: B4:1234 out:null",
     {"text"}},
    {"qzPKCS11_InstallCertificate",
     "qzPKCS11_InstallCertificate 0 5 B4:1234 B8:Q0VSVA== V8:cert",
     {}},
    {"qzPKCS11_InitializeUserPin", "qzPKCS11_InitializeUserPin 0 5 B4:8765 B4:1234", {}},
    {"qzPKCS11_Sign", "qzPKCS11_Sign 0 5 B4:1234 B8:Q0VSVA== B8:REFUQQ== 1 out:null", {"text"}},
    // Values that the full sets leave 0, empty or alike, which a constant or a neighbour in
    // their place would give too.
    {"Enroll_CreateCertificateRequest",
     "CreateCertificateRequestEx 0 T:CN=B T:[] 1 T:pin V8:c2 64 3 65536 26128 0 out:null",
     {"text"},
     {{"subject", "CN=B"},
      {"attributesJson", "[]"},
      {"useExistingKeySet", 1},
      {"userPin", "pin"},
      {"containerName", "c2"},
      {"providerFlags", 64},
      {"keySpec", 3},
      {"genKeyFlags", 0x10000},
      {"algorithm", 0x6610}}},
    {"Enroll_CreateCertificateRequestEx",
     "CreateCertificateRequestEx 0 T:CN=B T:[] 0 T:pin V8:c2 32 2 134217729 11849 16 out:null",
     {"text"},
     {{"subject", "CN=B"},
      {"attributesJson", "[]"},
      {"useExistingKeySet", 0},
      {"userPin", "pin"},
      {"containerName", "c2"},
      {"providerFlags", 32},
      {"keySpec", 2},
      {"genKeyFlags", 0x08000001},
      {"algorithm", 0x2e49},
      {"csp", 16}}},
    {"qzPKCS11_GetSlotList",
     "qzPKCS11_GetSlotList 0 0 V8:JaCarta out:null",
     {"text"},
     {{"TokenPresent", 0}, {"Model", "JaCarta"}}},
    {"qzPKCS11_FindEmptyToken",
     "qzPKCS11_FindEmptyToken 0 V8:JaCarta 0",
     {"7"},
     {{"Model", "JaCarta"}}},
    {"qzPKCS11_FindTokenBySerial",
     "qzPKCS11_FindTokenBySerial 0 B3:123 V8:JaCarta 0",
     {"7"},
     {{"SerialNumber", "123"}, {"Model", "JaCarta"}}},
    {"qzPKCS11_CreateCertificateRequest",
     "qzPKCS11_CreateCertificateRequest 0 5 B4:CN=A B2:{} B4:1234 out:null",
     {"text"},
     {{"Slot", 5}, {"Subject", "CN=A"}, {"AttributesJson", "{}"}, {"UserPin", "1234"}}},
};

// Default results show how outputs are split: the same scripted number 7 reaches the page as one
// "7" from Enroll_ProbeCSP, but as "1", "2", "4" from Enroll_ProbeCSPByRegistry, one argument for
// each set bit. Members with no output must succeed with no arguments.
TEST_F(FrameTest, EveryMemberPassesItsArgumentsInOrderAndDeliversTheOutput) {
    for (const Expected& expected : kCalls) {
        SCOPED_TRACE(expected.member);
        // Several rows call the same export, so a line left by an earlier row must not be able to
        // satisfy the search below.
        std::remove(path("journal").c_str());
        const Member& member = Find(expected.member);
        const auto answer =
            Call(*this, member, expected.params.empty() ? member.params : expected.params);
        EXPECT_EQ(answer.name, "success") << answer.text();
        EXPECT_EQ(Texts(answer), expected.answer);
        const std::vector<std::string> journal = Journal();
        ASSERT_FALSE(journal.empty());
        // The library may be loaded already from an earlier member that keeps it.
        EXPECT_NE(std::find(journal.begin(), journal.end(), expected.line), journal.end())
            << testing::PrintToString(journal);
    }
}

// Leaves out one key at a time from an otherwise complete set, so the error can only come from
// that key. Members without parameters pass through the loop with nothing to check.
TEST_F(FrameTest, MissingParameterIsReportedBeforeTheLibraryIsLoaded) {
    for (const Member& member : Members()) {
        for (const auto& entry : member.params) {
            SCOPED_TRACE(member.name + " without " + entry.first);
            // A fresh copy for each key; erasing from the shared set would leave later rounds with
            // more than one key missing.
            FB::VariantMap params = member.params;
            params.erase(entry.first);
            const auto answer = call(member.name, params);
            EXPECT_EQ(answer.name, "error");
            EXPECT_EQ(answer.text(), enrolltest::MissingText(member.name, entry.first));
        }
    }
    // Checked once after all rounds, as a single load by any member would leave a line.
    EXPECT_TRUE(Journal().empty());
}

// Four keys are missing here. "UserPin" is named because it is read right after "Slot"; in
// alphabetical order "Certificate64" would have come first. The message is written out in full,
// which also pins its wording independently of MissingText.
TEST_F(FrameTest, FirstMissingKeyInReadingOrderIsNamed) {
    const auto answer = call("qzPKCS11_Sign", {{"Slot", 1}});
    EXPECT_EQ(answer.text(),
              "TesmarBrowserPluginAPI::qzPKCS11_Sign: std::wstring = \"Cant find "
              "parameter \"UserPin\".\"\n");
    EXPECT_TRUE(Journal().empty());
}

// The keys of each member in the order it reads them.
const std::map<std::string, std::vector<std::string>> kReadingOrder = {
    {"Enroll_InstallCertificateInStore",
     {"certificate64", "containerName", "storeName", "useLocalMachine"}},
    {"Enroll_GetPrivateKeyUsagePeriod", {"begin", "end"}},
    {"Enroll_InstallCertificateInContainer", {"certificate64", "pin", "containerName"}},
    {"Enroll_CreateCertificateRequest",
     {"subject", "attributesJson", "useExistingKeySet", "userPin", "containerName", "providerFlags",
      "keySpec", "genKeyFlags", "algorithm"}},
    {"Enroll_GetUniqueContainerName", {"containerName", "csp"}},
    {"Enroll_CreateCertificateRequestEx",
     {"subject", "attributesJson", "useExistingKeySet", "userPin", "containerName", "providerFlags",
      "keySpec", "genKeyFlags", "algorithm", "csp"}},
    {"qzPKCS11_GetSlotList", {"TokenPresent", "Model"}},
    {"qzPKCS11_FindTokenBySerial", {"SerialNumber", "Model"}},
    {"qzPKCS11_Format", {"Slot", "AdminPin", "UserPin", "Label"}},
    {"qzPKCS11_GetInfo", {"Slot", "Parameter"}},
    {"qzPKCS11_CreateCertificateRequest", {"Slot", "Subject", "AttributesJson", "UserPin"}},
    {"qzPKCS11_InstallCertificate", {"Slot", "UserPin", "Certificate64", "Id"}},
    {"qzPKCS11_InitializeUserPin", {"Slot", "AdminPin", "UserPin"}},
    {"qzPKCS11_Sign", {"Slot", "UserPin", "Certificate64", "Data64", "DetachedSignature"}},
};

// Any other reading order reads two neighbours of this one the other way round: with both
// missing, the one read first is named.
TEST_F(FrameTest, OfTwoMissingKeysTheOneReadFirstIsNamed) {
    // For n keys this makes n - 1 calls: the five keys of qzPKCS11_Sign give four neighbouring
    // pairs, from Slot with UserPin to Data64 with DetachedSignature.
    for (const Member& member : Members()) {
        // With fewer than two keys there is no order to check, so such members need no entry in
        // kReadingOrder.
        if (member.params.size() < 2) continue;
        SCOPED_TRACE(member.name);
        // A new member with two or more parameters fails here until its order is added to the
        // table. The assertion also keeps at() below from throwing.
        ASSERT_EQ(kReadingOrder.count(member.name), 1u);
        const std::vector<std::string>& order = kReadingOrder.at(member.name);
        ASSERT_EQ(order.size(), member.params.size());
        for (size_t i = 0; i + 1 < order.size(); ++i) {
            SCOPED_TRACE("without " + order[i] + " and " + order[i + 1]);
            FB::VariantMap params = member.params;
            // Each erase returns 1 only if the key was there. A sum of 2 therefore proves that
            // both names in the table are real parameters and that the pair is not one key written
            // twice.
            ASSERT_EQ(params.erase(order[i]) + params.erase(order[i + 1]), 2u);
            EXPECT_EQ(call(member.name, params).text(),
                      enrolltest::MissingText(member.name, order[i]));
        }
    }
    EXPECT_TRUE(Journal().empty());
}

// Both members are called with the same map, in which only the upper-case key is present. The long
// form must find 16 under it, while the short form must ignore it and still end its call with 0.
TEST_F(FrameTest, KeysAreFoundInAnyLetterCaseAndCspIsOnlyReadWhereItIsPassed) {
    FB::VariantMap params = Find("Enroll_CreateCertificateRequestEx").params;
    params.erase("csp");
    params["CSP"] = 16;
    EXPECT_EQ(call("Enroll_CreateCertificateRequestEx", params).name, "success");
    // The short form passes 0 whatever the map holds under "csp".
    EXPECT_EQ(call("Enroll_CreateCertificateRequest", params).name, "success");
    const auto journal = Journal();
    // One load and two calls. The exact size also shows that neither call unloaded the library,
    // and it must hold before the lines are indexed.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1],
              "CreateCertificateRequestEx 0 T:CN=A T:{} 1 T:pin V8:c1 0 1 0 0 16 out:null");
    EXPECT_EQ(journal[2],
              "CreateCertificateRequestEx 0 T:CN=A T:{} 1 T:pin V8:c1 0 1 0 0 0 out:null");
}

// Fractions are cut towards zero: 2.9 arrives as 2, not 3, and -3.7 as -3, where rounding or
// flooring would give -4. A count of -1 can't be converted and becomes an error instead of
// wrapping to a large number.
TEST_F(FrameTest, NumbersAreConvertedAsTheParameterLookupDoes) {
    EXPECT_EQ(call("Enroll_GetCSPName", {{"csp", 2.9}}).name, "success");
    EXPECT_EQ(call("Enroll_GetCertificatePolicies", {{"policy", -3.7}}).name, "success");
    const auto negative = call("Enroll_GetPrivateKeyValidityPeriod", {{"count", -1}});
    EXPECT_EQ(negative.name, "error");
    // rfind with position 0 can only match at the start, so this is a prefix test. The exception's
    // own text is left open.
    EXPECT_EQ(negative.text().rfind("TesmarBrowserPluginAPI::Enroll_GetPrivateKeyValidityPeriod: "
                                    "std::exception = ",
                                    0),
              0u)
        << negative.text();
    const auto journal = Journal();
    // The load and the two good calls; the refused count has left no line, so it never got as far
    // as the export.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1], "GetCSPName 0 2 out:null");
    EXPECT_EQ(journal[2], "GetCertificatePolicies 0 -3 out:null");
}

// ---- The library's reference ----------------------------------------------------------

TEST_F(FrameTest, TheFiveReleasingMembersLoadAndUnloadOnEveryCall) {
    // Only releasing members are called, so the count is back at zero before each call and every
    // call has to load again. A keeping member in this loop would take away the "load" lines of
    // all that follow.
    for (const Member& member : Members()) {
        if (!member.releases) continue;
        SCOPED_TRACE(member.name);
        std::remove(path("journal").c_str());
        Call(*this, member);
        Call(*this, member);
        const auto journal = Journal();
        ASSERT_EQ(journal.size(), 6u) << testing::PrintToString(journal);
        EXPECT_EQ(journal[0], "load");
        EXPECT_EQ(journal[2], "unload");
        EXPECT_EQ(journal[3], "load");
        EXPECT_EQ(journal[5], "unload");
    }
}

// The parameter is a member's name. Each name runs as a test of its own, so a reference kept by
// one can't hide a release by the next.
class KeepingMember : public FrameTest, public testing::WithParamInterface<std::string> {};

// The second call makes a wrong release visible. If the member gave its reference back, the
// journal would hold an "unload" and then a second "load"; with the reference kept, the count
// can't fall to zero whatever the second call does with its own.
TEST_P(KeepingMember, KeepsTheLibraryLoaded) {
    const Member& member = Find(GetParam());
    Call(*this, member);
    Call(*this, Find("Enroll_GenerateGuid"));
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "load"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "unload"), 0)
        << testing::PrintToString(journal);
}

// The names are collected from Members(), so a new non-releasing member is covered without a
// change here. ValuesIn copies the strings, which lets the local vector go when the lambda
// returns.
INSTANTIATE_TEST_SUITE_P(NotReleasing, KeepingMember, [] {
    std::vector<std::string> names;
    for (const Member& member : Members())
        if (!member.releases && member.name != "Enroll_GetSubjectSignTool")
            names.push_back(member.name);
    return testing::ValuesIn(names);
}());

// Whichever member it is, a failed call keeps the reference it took; a releasing member's
// next success gives back only its own.
class FailingMember : public FrameTest, public testing::WithParamInterface<std::string> {};

// For a releasing member the count goes to 1 with the failure, to 2 with the next call and back to
// 1 on its success. For a keeping member it ends at 2. Neither reaches zero, so both give one
// "load" and no "unload".
TEST_P(FailingMember, KeepsItsReference) {
    const Member& member = Find(GetParam());
    Script("hr = 0x80004005");
    EXPECT_EQ(Call(*this, member).name, "error");
    // The library stays loaded between the two calls, so the second success also shows that the
    // script is read again without a new load.
    Script("hr = 0");
    EXPECT_EQ(Call(*this, member).name, "success");
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "load"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "unload"), 0)
        << testing::PrintToString(journal);
}

// The sign tool's export is missing from the scripted library: AMissingExportFailsBeforeAnyCall.
INSTANTIATE_TEST_SUITE_P(EveryMember, FailingMember, [] {
    std::vector<std::string> names;
    for (const Member& member : Members())
        if (member.name != "Enroll_GetSubjectSignTool") names.push_back(member.name);
    return testing::ValuesIn(names);
}());

// ---- Outputs --------------------------------------------------------------------------

TEST_F(FrameTest, TextOutputsAreCutAtTheFirstZeroCharacter) {
    // In these literals \\0 is a backslash and a zero in the script file, which the library turns
    // into a real zero character. A null output and one that begins with a zero both count as
    // empty text. The last case has two script lines: hr = 1 is not zero but is still a success
    // code, so the text must be delivered.
    const struct {
        std::string script;
        std::string text;
    } cases[] = {
        {"text = ab\\0cd", "ab"},
        {"text = ", ""},
        {"text = null", ""},
        {"text = \\0x", ""},
        {"hr = 1\ntext = still success", "still success"},
    };
    for (const auto& c : cases) {
        // Run through members with different outputs: qzPKCS11_GetInfo hands the library a variant
        // (out:V0 in the journal), the others a null pointer to be filled.
        for (const char* name :
             {"Enroll_GetEKU", "qzPKCS11_Sign", "qzPKCS11_GetInfo", "Enroll_GenerateGuid"}) {
            SCOPED_TRACE(c.script + " " + name);
            Script(c.script);
            const auto answer = Call(*this, Find(name));
            EXPECT_EQ(answer.name, "success");
            // Exactly one argument is expected even when the text is empty.
            EXPECT_EQ(Texts(answer), std::vector<std::string>{c.text});
        }
    }
}

// The call succeeds but the variant holds no string. The page must still receive its one argument,
// so that success is never called with nothing.
TEST_F(FrameTest, AVariantOutputWithoutStringIsEmptyText) {
    Script("variant = empty");
    const auto answer = Call(*this, Find("qzPKCS11_GetInfo"));
    EXPECT_EQ(Texts(answer), std::vector<std::string>{""});
}

TEST_F(FrameTest, GetInfoPassesAWideString) {
    Script("text = label of the token");
    const auto answer = Call(*this, Find("qzPKCS11_GetInfo"));
    ASSERT_EQ(answer.args.size(), 1u);
    // text() gives the same result for narrow and wide strings, so the type has to be checked on
    // the variant itself.
    EXPECT_TRUE(answer.args[0].is_of_type<std::wstring>());
    EXPECT_EQ(answer.text(), "label of the token");
}

// A number with its top bit set must read as negative: -1 and not 4294967295.
// Enroll_ProbeCSPByRegistry splits its number into bits, lowest first: 0x10011 gives 1, 16 and
// 65536. With -1 every bit is set, yet only ten values come out, so other bits are dropped. That
// is why 0x1020, made of 4096 and 32, succeeds with no arguments, just as 0 does.
TEST_F(FrameTest, NumbersAreSignedDecimal) {
    const struct {
        const char* member;
        const char* number;
        std::vector<std::string> answer;
    } cases[] = {
        {"Enroll_ProbeCSP", "-1", {"-1"}},
        {"Enroll_ProbeCSP", "0x1002", {"4098"}},
        {"qzPKCS11_FindSoleToken", "-1", {"-1"}},
        {"qzPKCS11_FindTokenBySerial", "2147483647", {"2147483647"}},
        {"Enroll_ProbeCSPByRegistry", "0x10011", {"1", "16", "65536"}},
        {"Enroll_ProbeCSPByRegistry",
         "-1",
         {"1", "2", "4", "8", "16", "65536", "131072", "262144", "524288", "1048576"}},
        {"Enroll_ProbeCSPByRegistry", "0x1020", {}},
        {"Enroll_ProbeCSPByRegistry", "0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.number);
        Script(std::string("number = ") + c.number);
        const auto answer = Call(*this, Find(c.member));
        EXPECT_EQ(answer.name, "success");
        EXPECT_EQ(Texts(answer), c.answer);
    }
}

// True when the name begins with the prefix; rfind from position 0 looks nowhere else.
bool IsTokenMember(const Member& member) { return member.name.rfind("qzPKCS11_", 0) == 0; }

// Token members share this path for the first two codes. The third, 0x800400A0, is there for the
// other members: the same value that means a module's failure from a token export must stay an
// ordinary system error from them.
TEST_F(FrameTest, AFailingHresultGivesTheSystemErrorText) {
    const auto& category = Win32Category();
    for (const uint32_t hr : {0x80090016u, 0x80070057u, 0x800400A0u}) {
        for (const Member& member : Members()) {
            if (member.name == "Enroll_GetSubjectSignTool") continue;
            // From a token export 0x8004xxxx is a module's failure (below).
            if (hr == 0x800400A0u && IsTokenMember(member)) continue;
            SCOPED_TRACE(member.name);
            char code[16];
            // The same string goes into the script and into the expected text. Eight digits after
            // "0x" and the closing zero take 11 of the 16 bytes.
            std::snprintf(code, sizeof code, "0x%08X", hr);
            Script(std::string("hr = ") + code);
            const auto answer = Call(*this, member);
            EXPECT_EQ(answer.name, "error");
            const std::string message = category.message(static_cast<int>(hr));
            // The message appears twice because the exception is raised with the message as its
            // prefix, and what() then adds ": " and the code's own message.
            EXPECT_EQ(answer.text(), "TesmarBrowserPluginAPI::" + member.name +
                                         ": boost::system::system_error = [" + code + "] \"" +
                                         message + ": " + message + "\"\n");
        }
    }
}

// The token exports give a module's failure as 0x8004xxxx with the CK_RV in the low 16 bits:
// the page reads it as the module's failure, as it reads one of the terminal's.
TEST_F(FrameTest, ATokenFailureGivesThePkcs11Text) {
    // The expected text is taken from the category, so the cases fix which code is looked up and
    // not the wording. For 0x800400A0 that code is 0xA0, shown to the page as [0x000000A0].
    const auto& table = qz::Pkcs11::GetCategory();
    const struct {
        const char* hr;
        uint32_t rv;
        const char* code;
    } cases[] = {
        {"0x800400A0", 0xA0, "0x000000A0"},  // CKR_PIN_INCORRECT
        {"0x80040003", 0x03, "0x00000003"},  // CKR_SLOT_ID_INVALID
        {"0x80040004", 0x04, "0x00000004"},  // none of the table's rows
    };
    for (const auto& c : cases) {
        for (const Member& member : Members()) {
            if (!IsTokenMember(member)) continue;
            SCOPED_TRACE(member.name + " " + c.hr);
            Script(std::string("hr = ") + c.hr);
            // Created anew for each call and before it, so the captured lines belong to this
            // member alone.
            qztest::LogCapture capture;
            const auto answer = Call(*this, member);
            EXPECT_EQ(answer.name, "error");
            const std::string message = table.message(static_cast<int>(c.rv));
            // The page's text passes through UTF-16 and back to UTF-8, so the expected one does
            // too. The log record further down is compared with the message as the category gives
            // it.
            EXPECT_EQ(answer.text(), "TesmarBrowserPluginAPI::" + member.name +
                                         ": std::system_error = [" + c.code + "] \"" +
                                         qz::ToUtf8(qz::ToUtf16(message)) + "\"\n");
            // The check record keeps the HRESULT and gives the module's text for it.
            std::string all;
            // Joined into one string, so the search doesn't depend on how the record is divided
            // into lines.
            for (const auto& line : capture.Lines()) all += line;
            // Compares only the start of the recorded call, up to its first argument. The complete
            // argument text is the subject of TheCheckRecordWritesTheCallAsWritten.
            EXPECT_NE(all.find("TesmarBrowserPluginAPI::" + member.name + ": HR_CHECK_THROW( " +
                               member.exportName + "(0, "),
                      std::string::npos)
                << all;
            // The log shows the full value, such as [0x800400A0], where the page sees only the low
            // 16 bits. Anyone matching the two must allow for that.
            EXPECT_NE(all.find(std::string(" ) = [") + c.hr + "] \"" + message + "\"\n"),
                      std::string::npos)
                << all;
        }
    }
    // CKR_OK in the low bits is no module failure.
    Script("hr = 0x80040000");
    // With nothing in the low 16 bits, the answer falls back to the system error and shows the
    // whole code.
    const auto answer = Call(*this, Find("qzPKCS11_Sign"));
    EXPECT_NE(answer.text().find("boost::system::system_error = [0x80040000]"), std::string::npos)
        << answer.text();
}

// The code is the plain Win32 error 0x7F, not an HRESULT, and its message appears once here,
// unlike that of a failed call.
TEST_F(FrameTest, AMissingExportFailsBeforeAnyCall) {
    const auto answer = call("Enroll_GetSubjectSignTool", {{"csp", 1}});
    EXPECT_EQ(answer.name, "error");
    EXPECT_EQ(answer.text(),
              "TesmarBrowserPluginAPI::Enroll_GetSubjectSignTool: "
              "boost::system::system_error = [0x0000007F] \"The specified "
              "procedure could not be found.\"\n");
    // The library was loaded, but no call followed. The absent "unload" shows that this failure
    // keeps its reference as well.
    EXPECT_EQ(Journal(), std::vector<std::string>{"load"});
}

// The member takes only the callback, so the extra argument makes Invoke throw.
TEST_F(FrameTest, ACallbackMethodWithASecondArgumentReachesNoExport) {
    auto cb = newCallback();
    EXPECT_ANY_THROW(api->Invoke("Enroll_GetKeyUsage", FB::VariantList{FB::variant(cb), 1}));
    // Runs whatever was queued before the throw. Without it, a call put off until later would
    // leave the journal empty and the test would pass for the wrong reason.
    host->runPending();
    EXPECT_TRUE(Journal().empty());
}

// The check record names the copies, never their contents: no PIN reaches the log.
TEST_F(FrameTest, TheCheckRecordWritesTheCallAsWritten) {
    // The texts are the source of each call as written in EnrollUtils.cpp, casts and variable
    // names included. Renaming a local or changing a cast there changes the record, and the entry
    // here must follow.
    const std::map<std::string, std::string> texts = {
        {"Enroll_GetCSPName", "GetCSPName(0, csp, &result)"},
        {"Enroll_ProbeCSPByRegistry", "ProbeCSPByRegistry(0, &result)"},
        {"Enroll_GetUniqueContainerName",
         "GetUniqueContainerName(0, (WCHAR*)containerName.data(), csp, &result)"},
        {"Enroll_CreateCertificateRequestEx",
         "CreateCertificateRequestEx(0, (WCHAR*)subject.data(), (WCHAR*)attributesJson.data(), "
         "useExistingKeySet, (WCHAR*)userPin.data(), &container, providerFlags, keySpec, "
         "genKeyFlags, algorithm, csp, &result)"},
        {"Enroll_CreateCertificateRequest",
         "CreateCertificateRequestEx(0, (WCHAR*)subject.data(), (WCHAR*)attributesJson.data(), "
         "useExistingKeySet, (WCHAR*)userPin.data(), &container, providerFlags, keySpec, "
         "genKeyFlags, algorithm, 0, &result)"},
        {"Enroll_InstallCertificateInContainer",
         "InstallCertificateInContainer(0, (WCHAR*)certificate64.data(), (WCHAR*)pin.data(), "
         "&container)"},
        {"Enroll_InstallCertificateInStore",
         "InstallCertificateInStore(0, (BSTR)certificate64.data(), (BSTR)containerName.data(), "
         "(BSTR)storeName.data(), useLocalMachine)"},
        {"Enroll_ProbeCSP", "ProbeCSP(0, &result)"},
        {"Enroll_GenerateGuid", "GenerateGuid(0, &oid)"},
        {"Enroll_GetKeyUsage", "GetKeyUsage(0, &bstr)"},
        {"Enroll_GetCertificatePolicies", "GetCertificatePolicies(0, policy, &result)"},
        {"Enroll_GetEKU", "GetEKU(0, (WCHAR*)oids.data(), &result)"},
        {"Enroll_GetPrivateKeyUsagePeriod", "GetPrivateKeyUsagePeriod(0, begin, end, &result)"},
        {"Enroll_GetPrivateKeyValidityPeriod", "GetPrivateKeyValidityPeriod(0, count, &result)"},
        {"Enroll_GetPrivateKeyValidityPeriodUnits",
         "GetPrivateKeyValidityPeriodUnits(0, (WCHAR*)units.data(), &result)"},
        {"qzPKCS11_Sign",
         "qzPKCS11_Sign(0, Slot, var_UserPin, var_Certificate64, var_Data64, DetachedSignature, "
         "&result)"},
        {"qzPKCS11_InitializeUserPin",
         "qzPKCS11_InitializeUserPin(0, Slot, var_AdminPin, var_UserPin)"},
        {"qzPKCS11_InstallCertificate",
         "qzPKCS11_InstallCertificate(0, Slot, var_UserPin, var_Certificate64, &var_Id)"},
        {"qzPKCS11_CreateCertificateRequest",
         "qzPKCS11_CreateCertificateRequest(0, Slot, var_Subject, var_AttributesJson, "
         "var_UserPin, &result)"},
        {"qzPKCS11_GetInfo", "qzPKCS11_GetInfo(0, Slot, var_Parameter, &result)"},
        {"qzPKCS11_Format", "qzPKCS11_Format(0, Slot, var_AdminPin, var_UserPin, &var_Label)"},
        {"qzPKCS11_FindTokenBySerial",
         "qzPKCS11_FindTokenBySerial(0, var_SerialNumber, &var_Model, &result)"},
        {"qzPKCS11_FindEmptyToken", "qzPKCS11_FindEmptyToken(0, &var_Model, &result)"},
        {"qzPKCS11_FindSoleToken", "qzPKCS11_FindSoleToken(0, &var_Model, &result)"},
        {"qzPKCS11_GetSlotList", "qzPKCS11_GetSlotList(0, TokenPresent, &var_model, &result)"},
    };
    Script("hr = 0x80090016");
    // The script set above stays in force for all rounds. Its code is a failure, which is what
    // brings the record into the log, and it lies outside 0x8004xxxx, so token members give the
    // same form as the rest.
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        qztest::LogCapture capture;
        Call(*this, Find(name));
        // Ends after the code, which leaves the system's message text out of the comparison.
        const std::string wanted =
            "TesmarBrowserPluginAPI::" + name + ": HR_CHECK_THROW( " + text + " ) = [0x80090016] ";
        std::string all;
        for (const auto& line : capture.Lines()) all += line;
        EXPECT_NE(all.find(wanted), std::string::npos) << all;
        EXPECT_NE(all.find("EnrollUtils.cpp:"), std::string::npos);
        // These are the PIN values from the members' full parameter sets, seen in kCalls as
        // B4:8765 and B4:1234. The search covers everything captured during the call, not just the
        // check record.
        for (const char* secret : {"8765", "1234"}) EXPECT_EQ(all.find(secret), std::string::npos);
    }
}

}  // namespace
