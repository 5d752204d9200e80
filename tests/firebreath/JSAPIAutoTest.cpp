/*
 * Calls a scriptable object by member name, as a page would, and checks dispatch, argument
 * conversion and error texts. Sample registers its members in the constructor and records what
 * reaches them; the tests go through Invoke, GetProperty and SetProperty and then look at the
 * recorded fields. The C++ signature of a registered method decides how many arguments are
 * demanded and what they are converted to.
 */
#include <gtest/gtest.h>

#include "JSAPIAuto.h"
#include "TestBrowser.h"

namespace {

class Sample : public FB::JSAPIAuto {
public:
    Sample() {
        registerMethod("text", FB::make_method(this, &Sample::text));
        registerMethod("one", FB::make_method(this, &Sample::one));
        registerMethod("two", FB::make_method(this, &Sample::two));
        // Both names read the same field; "ro" is registered without a setter, which makes it
        // read-only. A value written through "rw" is therefore visible through "ro".
        registerProperty("ro", FB::make_property(this, &Sample::count));
        registerProperty("rw", FB::make_property(this, &Sample::count, &Sample::setCount));
    }
    std::string text() { return "called"; }
    // The callback may be null: an empty argument arrives as a null pointer.
    void one(const FB::JSObjectPtr& cb) {
        lastCallback = cb;
        ++calls;
    }
    void two(const FB::VariantMap& params, const FB::JSObjectPtr& cb) {
        lastParams = params;
        lastCallback = cb;
        ++calls;
    }
    int count() const { return value; }
    void setCount(int v) { value = v; }

    int value = 7;
    // Counts entries into one() and two(), so a test can tell a call refused before dispatch from
    // one that ran.
    int calls = 0;
    FB::VariantMap lastParams;
    FB::JSObjectPtr lastCallback;
};

// Turns the outcome of a call into text that can be compared. Only script_error is caught; another
// exception type leaves the function and fails the test.
std::string scriptError(const std::function<void()>& f) {
    try {
        f();
    } catch (const FB::script_error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(JSAPIAuto, BuiltInsComeFirstThenRegistrationOrder) {
    Sample s;
    // Five built-in members come first, then the methods and properties in the order the
    // constructor registers them.
    std::vector<std::string> expected{"toString", "getAttribute", "setAttribute", "value", "valid",
                                      "text",     "one",          "two",          "ro",    "rw"};
    EXPECT_EQ(s.getMemberNames(), expected);
    EXPECT_EQ(s.Invoke("toString", {}).cast<std::string>(), "<JSAPI-Auto Javascript Object>");
    EXPECT_TRUE(s.GetProperty("valid").cast<bool>());
    s.Invoke("setAttribute", {"k", 5});
    EXPECT_EQ(s.Invoke("getAttribute", {"k"}).cast<int>(), 5);
}

TEST(JSAPIAuto, DispatchFailureTexts) {
    Sample s;
    auto host = std::make_shared<testbrowser::TestHost>();
    auto cb = std::make_shared<testbrowser::PageObject>(host, std::vector<std::string>{"success"});
    FB::VariantMap params{{"k", 1}};
    struct Case {
        std::string member;
        FB::VariantList args;
        std::string error;
    } cases[] = {
        {"missing", {}, "The specified member does not exist: missing"},
        {"one", {}, "Error: Argument 1 is not optional."},
        {"one", {cb, cb}, "Too many arguments, expected 1."},
        {"two", {}, "Error: Argument 1 is not optional."},
        {"two", {params}, "Error: Argument 2 is not optional."},
        {"two", {params, cb, cb}, "Too many arguments, expected 2."},
    };
    // Positions in the texts count from 1: "two" given only the parameter map complains about
    // argument 2. Surplus arguments are refused as well.
    for (const auto& c : cases)
        EXPECT_EQ(scriptError([&] { s.Invoke(c.member, c.args); }), c.error) << c.member;
    // None of the refused calls got as far as the method body.
    EXPECT_EQ(s.calls, 0);

    // The argument count is right here, but an int cannot become an object pointer. The second
    // argument is reported as index 2.
    std::string conversion = scriptError([&] { s.Invoke("two", {params, 5}); });
    // rfind with position 0 matches at the start only, so the message may go on after this prefix.
    EXPECT_EQ(
        conversion.rfind("Invalid argument conversion from int to std::shared_ptr<FB::JSObject> "
                         "at index 2",
                         0),
        0u)
        << conversion;
    EXPECT_EQ(scriptError([&] { s.GetProperty("nothing"); }),
              "The specified member does not exist: nothing");
}

TEST(JSAPIAuto, TextMethodIgnoresArgumentsAndMembersGetConvertedArguments) {
    Sample s;
    // A method without parameters accepts three arguments, unlike "one", which refuses a surplus
    // one.
    EXPECT_EQ(s.Invoke("text", {1, 2, 3}).cast<std::string>(), "called");

    auto host = std::make_shared<testbrowser::TestHost>();
    auto cb = std::make_shared<testbrowser::PageObject>(host, std::vector<std::string>{"success"});
    auto paramObject =
        std::make_shared<testbrowser::PageObject>(host, std::vector<std::string>{"x"});
    paramObject->SetProperty("x", "y");
    // The page object in first place is converted to a map of its properties, while the callback
    // arrives as the very same object.
    s.Invoke("two", {paramObject, cb});
    EXPECT_EQ(s.lastParams.at("x").cast<std::string>(), "y");
    EXPECT_EQ(s.lastCallback.get(), cb.get());
    // An empty value counts as a given argument, so there is no "not optional" error; it replaces
    // the earlier callback with null.
    s.Invoke("one", {FB::variant()});
    EXPECT_FALSE(s.lastCallback);
}

TEST(JSAPIAuto, Properties) {
    Sample s;
    EXPECT_EQ(s.GetProperty("ro").cast<int>(), 7);
    EXPECT_EQ(scriptError([&] { s.SetProperty("ro", 1); }), "Property is read-only");
    // The text "12" is converted to the setter's int parameter, and the next line reads 12 back
    // through the other name.
    s.SetProperty("rw", "12");
    EXPECT_EQ(s.GetProperty("ro").cast<int>(), 12);
    EXPECT_TRUE(s.HasProperty("ro"));
    EXPECT_FALSE(s.HasMethod("ro"));
    EXPECT_TRUE(s.HasMethod("two"));
}

TEST(JSAPIAuto, InvalidatedObjectRefusesCalls) {
    Sample s;
    // After this even a registered method is reported as absent, and calling it throws.
    s.invalidate();
    EXPECT_EQ(scriptError([&] { s.Invoke("text", {}); }), "This object is no longer valid");
    EXPECT_FALSE(s.HasMethod("text"));
}

}  // namespace
