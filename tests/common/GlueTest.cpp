/*
 * Checks the parameter lookup, the progress call and the module path helper by comparing their
 * results, thrown texts and log records with exact expectations. The lookup tests need only a
 * variant map, and a failed lookup reaches them either as a thrown std::wstring or, for a number
 * out of range, as a std::exception. The progress tests share a host and a log capture through a
 * fixture. They report from a worker thread while the test thread runs the host's loop, which is
 * where the page's function gets called.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include <boost/numeric/conversion/cast.hpp>
#include <boost/system/system_error.hpp>

#include "LogCapture.h"
#include "TestBrowser.h"
#include "TextMatch.h"
#include "common/Common.FireBreath.h"
#include "common/Dll.h"

namespace {

using testbrowser::PageObject;
using testbrowser::TestHost;

// Turns a thrown std::wstring into a return value, so a test can compare it in one expression. Any
// other exception type passes through and fails the test, and a call that throws nothing gives a
// marker that equals none of the expected messages.
std::wstring thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::wstring& text) {
        return text;
    }
    return L"<nothing thrown>";
}

TEST(GetParameter, KeysMatchWithoutCaseFirstInKeyOrder) {
    // The map is ordered and 'F' (0x46) sorts before 'f' (0x66), so "FileName" is met first. It
    // wins even over the key that is spelled exactly as asked.
    FB::VariantMap params{{"fileName", "second"}, {"FileName", "first"}, {"HWND", 5}};
    EXPECT_EQ(qz::GetParameter<std::wstring>(params, "fileName"), L"first");
    EXPECT_EQ(qz::GetParameter<int>(params, "hwnd"), 5);
    // A missing key gives the fourth argument only because the third marks the parameter as
    // optional; without it the lookup throws, as the Failures test shows.
    EXPECT_EQ(qz::GetParameter<std::wstring>(params, "title", true, L"dflt"), L"dflt");
    EXPECT_EQ(qz::GetParameter<FB::variant>(params, "hwnd").cast<int>(), 5);
}

TEST(GetParameter, Conversions) {
    FB::VariantMap p{{"yes", "Yes"},      {"no", "no"},         {"zero", "0"},  {"two", 2},
                     {"frac", 3.9},       {"text", "12abc"},    {"num5", 5},    {"txt5", "5"},
                     {"wide", L"\u042F"}, {"utf8", "\xD0\xAF"}, {"dbl", "2.5"}, {"ul", 7}};
    EXPECT_TRUE(qz::GetParameter<bool>(p, "yes"));
    EXPECT_FALSE(qz::GetParameter<bool>(p, "no"));
    EXPECT_FALSE(qz::GetParameter<bool>(p, "zero"));
    EXPECT_TRUE(qz::GetParameter<bool>(p, "two"));
    // A fraction is cut off, not rounded: 3.9 gives 3.
    EXPECT_EQ(qz::GetParameter<int>(p, "frac"), 3);
    // Text is read up to the first character that is not a digit, so "12abc" gives 12 and not an
    // error. Text without leading digits, such as "abc", does fail to cast.
    EXPECT_EQ(qz::GetParameter<int>(p, "text"), 12);
    EXPECT_EQ(qz::GetParameter<long>(p, "text"), 12);
    EXPECT_EQ(qz::GetParameter<unsigned char>(p, "num5"), 5);
    // Text read as unsigned char gives the code of its character, so "5" becomes 53, while the
    // number 5 above stays 5.
    EXPECT_EQ(qz::GetParameter<unsigned char>(p, "txt5"), 53);
    EXPECT_EQ(qz::GetParameter<std::wstring>(p, "wide"), L"\u042F");
    // Narrow text is taken as UTF-8: the two bytes D0 AF become the single letter U+042F, the same
    // as the wide value.
    EXPECT_EQ(qz::GetParameter<std::wstring>(p, "utf8"), L"\u042F");
    EXPECT_EQ(qz::GetParameter<std::wstring>(p, "two"), L"2");
    EXPECT_DOUBLE_EQ(qz::GetParameter<double>(p, "dbl"), 2.5);
    EXPECT_EQ(qz::GetParameter<unsigned long>(p, "ul"), 7u);
}

TEST(GetParameter, Failures) {
    FB::VariantMap p{{"abc", "abc"}, {"nul", nullptr}, {"neg", -1}, {"big", 1e12}};
    EXPECT_EQ(thrownText([&] { qz::GetParameter<std::wstring>(p, "fileName"); }),
              L"Cant find parameter \"fileName\".");
    // The message quotes the name as the caller asked for it, "ABC", not the key "abc" that
    // matched. rfind with position 0 can only match at the start, so a result of 0 means that the
    // text begins with the prefix; the rest of the library's type name is left open.
    std::wstring cast = thrownText([&] { qz::GetParameter<int>(p, "ABC"); });
    EXPECT_EQ(cast.rfind(L"Cant cast parameter \"ABC\" from \"std::__cxx11::basic_string<char", 0),
              0u)
        << qz::ToUtf8(cast);
    EXPECT_NE(cast.find(L"\" to \"int\"."), std::wstring::npos) << qz::ToUtf8(cast);
    // Present with a null value fails even when optional.
    EXPECT_EQ(thrownText([&] {
                  qz::GetParameter<std::wstring>(p, "nul", true, L"d");
              }).rfind(L"Cant cast parameter \"nul\" from \"FB::FBNull\" to \"", 0),
              0u);
    // A number outside the target's range leaves as a std::exception, so thrownText can't be used
    // here. -1 lies below the 0 of unsigned long, and 1e12 lies above the largest int, about
    // 2.1e9.
    try {
        qz::GetParameter<unsigned long>(p, "neg");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad numeric conversion: negative overflow");
    }
    try {
        qz::GetParameter<int>(p, "big");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
    }
}

// Each lookup records the name it looks for under the lookup's own name; a null name is an
// error record.
TEST(GetParameter, RecordsTheNameItLooksFor) {
    const FB::VariantMap params{{"HWND", 5}};
    struct Case {
        const char* name;
        std::string record;
    } const cases[] = {
        {"hwnd", "] qz::GetParameter: CHECK( Name ) = \"hwnd\"\n"},
        {nullptr, "] qz::GetParameter: CHECK( Name ) = nullptr\n"},
    };
    for (const Case& c : cases) {
        qztest::LogCapture log;
        qztest::ShowDebugRecords all;
        // Only the record matters here, so a lookup that throws for the null name is accepted as
        // well as one that succeeds.
        try {
            qz::GetParameter<int>(params, c.name);
        } catch (const std::wstring&) {
        }
        const auto lines = log.Lines();
        // Stops the test before lines[0] is read from an empty list.
        ASSERT_EQ(lines.size(), 1u) << c.record;
        EXPECT_NE(lines[0].find(c.record), std::string::npos) << lines[0];
    }
}

// The NPAPI road hands the page's NaN (parseInt("x")) over as a double: no integer or bool
// can hold it, nor an infinity.
TEST(GetParameter, NonFiniteNumbersFitNoIntegerNorBool) {
    const double values[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    struct Case {
        const char* type;
        std::function<void(const FB::VariantMap&)> read;
    } cases[] = {
        {"int", [](const FB::VariantMap& p) { qz::GetParameter<int>(p, "n"); }},
        {"long", [](const FB::VariantMap& p) { qz::GetParameter<long>(p, "n"); }},
        {"unsigned long", [](const FB::VariantMap& p) { qz::GetParameter<unsigned long>(p, "n"); }},
        {"unsigned char", [](const FB::VariantMap& p) { qz::GetParameter<unsigned char>(p, "n"); }},
        {"bool", [](const FB::VariantMap& p) { qz::GetParameter<bool>(p, "n"); }},
    };
    // Runs each of the three values against each of the five types, 15 combinations, and expects
    // the ordinary cast message instead of the overflow exception that a finite number such as
    // 1e12 gives.
    for (const double value : values) {
        const FB::VariantMap p{{"n", value}};
        for (const auto& c : cases)
            EXPECT_EQ(thrownText([&] { c.read(p); }),
                      L"Cant cast parameter \"n\" from \"double\" to \"" +
                          std::wstring(c.type, c.type + std::strlen(c.type)) + L"\".")
                << c.type << " of " << value;
        // A double can hold all three values. NaN is not equal even to itself, so the test
        // compares what isnan says of both sides instead of the numbers.
        EXPECT_EQ(std::isnan(value), std::isnan(qz::GetParameter<double>(p, "n")));
    }
}

struct Progress : ::testing::Test {
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    qztest::LogCapture log;

    // Runs InvokeProgress on a worker, as the operations do, while the main loop runs.
    void report(const FB::JSObjectPtr& callback, int percentage) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            // True is expected in every test that uses this helper, also when the page has no such
            // member, when its function throws and when the host has shut down.
            EXPECT_TRUE(qz::InvokeProgress(callback, percentage));
            done = true;
        });
        // The loop must run before the join: the page's function is called on this thread, so
        // joining first could leave the worker waiting for a call that nobody runs.
        host->runUntil([&] { return done.load(); });
        worker.join();
    }
};

TEST_F(Progress, DecimalTextToAMemberNamedExactlyProgress) {
    auto page = std::make_shared<PageObject>(host, std::vector<std::string>{"success", "progress"});
    // -1 shows that the percentage is passed on as it is, with no clamping to 0..100.
    for (int value : {0, 7, 100, -1}) report(page, value);
    auto calls = page->calls();
    ASSERT_EQ(calls.size(), 4u);
    std::vector<std::string> texts;
    for (auto& c : calls) {
        EXPECT_EQ(c.name, "progress");
        EXPECT_EQ(c.thread, std::this_thread::get_id());
        texts.push_back(c.args.at(0).cast<std::string>());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"0", "7", "100", "-1"}));
    EXPECT_TRUE(log.Lines().empty());

    // Unlike the parameter lookup, the member name is matched with case, so "Progress" is never
    // called, and report still sees success.
    auto capital = std::make_shared<PageObject>(host, std::vector<std::string>{"Progress"});
    report(capital, 50);
    EXPECT_TRUE(capital->calls().empty());
}

TEST_F(Progress, AThrowingProgressIsLoggedOncePerReport) {
    auto page = std::make_shared<PageObject>(host, std::vector<std::string>{"progress"});
    page->setFunction("progress",
                      [](const FB::VariantList&) -> FB::variant { throw FB::script_error("no"); });
    report(page, 1);
    report(page, 2);
    auto lines = log.Lines();
    // Two reports give two lines: the first failure neither silences later records nor stops later
    // calls.
    ASSERT_EQ(lines.size(), 2u);
    auto parsed = qztest::ParseLine(lines[0]);
    EXPECT_EQ(parsed.severity, "error");
    EXPECT_TRUE(testbrowser::HasPosition(parsed.message, "/Common.FireBreath.cpp",
                                         "qz::InvokeProgress: std::exception = \"no\"\n"))
        << parsed.message;
}

TEST_F(Progress, HostShutdownIsLoggedNotThrown) {
    auto page = std::make_shared<PageObject>(host, std::vector<std::string>{"progress"});
    // The host is shut down before the worker starts, so the call cannot reach the page and the
    // failure shows up only as a log record.
    host->shutdown();
    report(page, 3);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("std::exception = \"Shutting down\""), std::string::npos) << lines[0];
}

TEST(Dll, PathOfTheModuleThatHoldsTheCode) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string dir(exe, static_cast<size_t>(n));
    // Keeps the last slash, as GetPath does: "/a/b/test" becomes "/a/b/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    EXPECT_EQ(qz::ToUtf8(qz::Dll::GetPath()), dir);
    std::wstring found;
    // The answer for an explicit handle, asked on another thread, must be the same directory. The
    // join comes before found is read, so the string needs no lock.
    std::thread worker([&] { found = qz::Dll::GetPath(qz::Dll::GetHandle()); });
    worker.join();
    EXPECT_EQ(qz::ToUtf8(found), dir);
    // An address that is no module's handle must give an exception, not an empty path.
    EXPECT_THROW(qz::Dll::GetPath(reinterpret_cast<HMODULE>(0x10)), boost::system::system_error);
}

TEST(Dll, HandleCheckRecordsTheExpandedExpression) {
    qztest::LogCapture log;
    qztest::ShowDebugRecords all;
    qz::Dll::GetHandle();
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The flags appear as numbers because the record holds the expression after macro expansion. A
    // change to the arguments in GetHandle therefore changes this text too.
    EXPECT_NE(
        lines[0].find("] qz::Dll::GetHandle: LE_CHECK_THROW( GetModuleHandleExW( (0x00000004) | "
                      "(0x00000002), (LPWSTR)&GetHandle, &hModule ) ) = 1\n"),
        std::string::npos)
        << lines[0];
}

}  // namespace
