#include <windows.h>
#include <win32_category.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "common/Check.h"
#include "common/Exception.h"

namespace {

using qztest::LogCapture;
using qztest::ParseLine;
using qztest::ShowDebugRecords;

std::string Message(DWORD code) { return Win32Category().message(static_cast<int>(code)); }

// The messages of the records captured, with their severities.
struct Record {
    std::string severity, message;
};
std::vector<Record> Records(const LogCapture& capture) {
    std::vector<Record> records;
    for (const auto& line : capture.Lines()) {
        const auto parsed = ParseLine(line);
        EXPECT_TRUE(parsed.valid) << line;
        records.push_back({parsed.severity, parsed.message});
    }
    return records;
}

// The record text from the macro name on, the position prefix cut off.
std::string FromMacro(const std::string& message, const std::string& macro) {
    const size_t at = message.find(macro + "( ");
    return at == std::string::npos ? message : message.substr(at);
}

BOOL Succeeds() {
    SetLastError(ERROR_ACCESS_DENIED);  // a stale value must not matter
    return TRUE;
}

BOOL FailsWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

LONG Returns(LONG code) { return code; }

// Size query pattern: a null buffer asks for the size, which may exceed what is finally
// written; too small a buffer fails with ERROR_MORE_DATA.
struct FakeParam {
    std::string value;
    DWORD reported;
    DWORD failOnCall = 0;  // 1 or 2: that call fails with failError
    DWORD failError = 0;
    int calls = 0;

    BOOL operator()(ULONG_PTR, DWORD, BYTE* data, DWORD* size, DWORD) {
        ++calls;
        if (failOnCall == static_cast<DWORD>(calls)) return FailsWith(failError);
        if (data == nullptr) {
            *size = reported;
            return TRUE;
        }
        if (*size < value.size()) return FailsWith(ERROR_MORE_DATA);
        std::copy(value.begin(), value.end(), data);
        *size = static_cast<DWORD>(value.size());
        return TRUE;
    }
};

// A code category of the kind a token library would bring.
class TokenCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "Token"; }
    std::string message(int code) const override { return "token code " + std::to_string(code); }
};
const TokenCategory& Token() {
    static const TokenCategory category;
    return category;
}

// A value whose text counts how often it is written.
struct Counted {
    int* writes;
    explicit operator bool() const { return true; }
};
std::ostream& operator<<(std::ostream& out, const Counted& value) {
    ++*value.writes;
    return out << "counted";
}

struct TokenError : virtual qz::Exception {
    explicit TokenError(int code) : std::system_error(code, Token(), "token failed") {}
};

}  // namespace

// Functions whose qualified names the records must show.
namespace qz_test {

struct Dll {
    Dll() : prefix(QZ_POSITION_PREFIX()), line(__LINE__) {}
    static std::string GetPath(int* line) {
        *line = __LINE__ + 1;
        return QZ_POSITION_PREFIX();
    }
    bool operator<(const Dll&) const { return false; }
    std::string Compare() const {
        (void)(*this < *this);
        return Less();
    }
    std::string Less() const;
    template <class T>
    std::string Put(T) {
        return QZ_POSITION_PREFIX();
    }
    std::string InLambda() {
        return [] { return QZ_POSITION_PREFIX(); }();
    }
    std::string prefix;
    int line;
};

std::string Dll::Less() const { return QZ_POSITION_PREFIX(); }

int ProbeCSPInt(int csp) { return TRACE((int)csp); }

BOOL GetHandle() { return TRUE; }

struct Module {
    // Returns the line of the check.
    static int Load() {
        HMODULE hModule = nullptr;
        // clang-format off
        CHECK(GetModuleHandleExW( GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, (LPWSTR)&GetHandle, &hModule ));
        // clang-format on
        return __LINE__ - 2;
    }
};

}  // namespace qz_test

namespace {

TEST(PositionPrefixTest, FileLineAndQualifiedNameOfTheEnclosingFunction) {
    int line = 0;
    const std::string prefix = qz_test::Dll::GetPath(&line);
    EXPECT_EQ(prefix, "[" __FILE__ ":" + std::to_string(line) + "] qz_test::Dll::GetPath: ");

    const qz_test::Dll dll;
    EXPECT_EQ(dll.prefix, "[" __FILE__ ":" + std::to_string(dll.line) + "] qz_test::Dll::Dll: ");

    qz_test::Dll other;
    auto name = [](const std::string& prefix) {
        const size_t start = prefix.find("] ") + 2;
        return prefix.substr(start, prefix.size() - start - 2);
    };
    EXPECT_EQ(name(other.Less()), "qz_test::Dll::Less");
    EXPECT_EQ(name(other.Put(1)), "qz_test::Dll::Put");
    EXPECT_EQ(name(other.InLambda()), "qz_test::Dll::InLambda::<lambda>");
}

TEST(PositionPrefixTest, NamesFromBothCompilersSpellings) {
    struct Case {
        const char* pretty;
        const char* name;
    };
    const Case cases[] = {
        {"std::string qz::Dll::GetPath()", "qz::Dll::GetPath"},
        {"static void TesmarBrowserPluginAPI::GetFileSize(const FB::VariantMap&, const "
         "FB::JSObjectPtr&)",
         "TesmarBrowserPluginAPI::GetFileSize"},
        {"virtual std::map<int, std::vector<int> > qz::Dll::Get() const", "qz::Dll::Get"},
        {"qz::Dll::Dll(const wchar_t*)", "qz::Dll::Dll"},
        {"qz::Dll::~Dll()", "qz::Dll::~Dll"},
        {"void qz::{anonymous}::Anon()", "qz::{anonymous}::Anon"},
        {"void qz::(anonymous namespace)::Anon()", "qz::(anonymous namespace)::Anon"},
        {"T qz::Max(T, T) [with T = int]", "qz::Max"},
        {"T qz::Dll::Tmpl(T) [T = int]", "qz::Dll::Tmpl"},
        {"void qz::Box<T>::Put(T) [with T = std::__cxx11::basic_string<char>]", "qz::Box<T>::Put"},
        {"void qz::Box<std::basic_string<char>>::Put(T) [T = std::basic_string<char>]",
         "qz::Box<std::basic_string<char>>::Put"},
        {"bool qz::Dll::operator<(const qz::Dll&) const", "qz::Dll::operator<"},
        {"std::vector<int>& qz::operator<<(std::vector<int>&, int)", "qz::operator<<"},
        {"std::vector<int> &qz::operator<<(std::vector<int> &, int)", "qz::operator<<"},
        {"void qz::Dll::operator()(int)", "qz::Dll::operator()"},
        {"int& qz::Dll::operator[](size_t)", "qz::Dll::operator[]"},
        {"qz::Dll& qz::Dll::operator=(const qz::Dll&)", "qz::Dll::operator="},
        {"qz::Dll &qz::Dll::operator=(const qz::Dll &)", "qz::Dll::operator="},
        {"qz::Dll::operator bool() const", "qz::Dll::operator bool"},
        {"bool qz::Dll::operator bool() const", "qz::Dll::operator bool"},
        {"qz::Dll::operator std::vector<int>() const", "qz::Dll::operator std::vector<int>"},
        {"static void* qz::Dll::operator new(std::size_t)", "qz::Dll::operator new"},
        {"qz::Dll::Tmpl<int>(int)::<lambda(int)>", "qz::Dll::Tmpl<int>::<lambda>"},
        {"qz::Dll::Tmpl<int>(int)::<lambda(auto:1)> [with auto:1 = int]",
         "qz::Dll::Tmpl<int>::<lambda>"},
        {"main()::<lambda()>", "main::<lambda>"},
        {"auto qz::Dll::Tmpl(int)::(anonymous class)::operator()(int) const",
         "qz::Dll::Tmpl::<lambda>"},
        {"auto qz::Load()::(lambda at /src/Dll.cpp:10:5)::operator()() const",
         "qz::Load::<lambda>"},
        {"const char* (* qz::Dll::FnPtr())(int)", "qz::Dll::FnPtr"},
        {"const char *(*qz::Dll::FnPtr())(int)", "qz::Dll::FnPtr"},
        {"Plain", "Plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::QualifiedFunctionName(c.pretty), c.name) << c.pretty;
    }
}

// What each macro writes when its check passes, and what it hands back.
TEST(CheckRecordTest, SuccessTails) {
    bool flag = true;
    const char* text = "h\xC3\xA9llo";
    const char* overlong = "a\xC0\x80z";
    int object = 0;
    int* pointer = &object;
    int count = 3;
    std::string name = "abc";
    FakeParam param{"bytes", 16};
    const TokenError token(0xB0);

    struct Case {
        std::function<void()> check;
        std::string record;  // from the macro name on
    };
    const Case cases[] = {
        {[&] { EXPECT_EQ(CHECK(flag), true); }, "CHECK( flag ) = 1\n"},
        {[&] { EXPECT_EQ(CHECK(text), text); }, "CHECK( text ) = \"h\xC3\xA9llo\"\n"},
        {[&] { CHECK(overlong); }, "CHECK( overlong ) = \"az\"\n"},  // made UTF-8
        {[&] { EXPECT_EQ(CHECK(pointer), pointer); },
         "CHECK( pointer ) = " + qz::ToHexCode(pointer) + "\n"},
        {[&] { EXPECT_EQ(CHECK(count), 3); }, "CHECK( count ) = 3\n"},
        {[&] { EXPECT_EQ(CHECK_THROW(count, ERROR_INVALID_PARAMETER), 3); },
         "CHECK_THROW( count ) = 3\n"},
        {[&] { EXPECT_EQ(CHECK_THROW(name, ERROR_FILE_NOT_FOUND), "abc"); },
         "CHECK_THROW( name ) = \"abc\"\n"},
        {[&] { EXPECT_EQ(CHECK_THROW(pointer, "Wrong thumbprint"), pointer); },
         "CHECK_THROW( pointer ) = " + qz::ToHexCode(pointer) + "\n"},
        {[&] { EXPECT_EQ(CHECK_THROW(count > 2, token), true); }, "CHECK_THROW( count > 2 ) = 1\n"},
        {[&] { EXPECT_EQ(LE_CHECK_THROW(Succeeds()), TRUE); },
         "LE_CHECK_THROW( Succeeds() ) = 1\n"},
        {[&] {
             SetLastError(ERROR_ACCESS_DENIED);
             EXPECT_EQ(LE_SET_CHECK_THROW(Returns(ERROR_SUCCESS)), 0);
             EXPECT_EQ(GetLastError(), 0u);
         },
         "LE_SET_CHECK_THROW( Returns(0L) ) = 0\n"},
        {[&] { EXPECT_EQ(HR_CHECK_THROW(S_FALSE), 1); },
         "HR_CHECK_THROW( ((HRESULT)1L) ) = 0x00000001\n"},
        {[&] { EXPECT_EQ(HR_CHECK_THROW(S_OK), 0); },
         "HR_CHECK_THROW( ((HRESULT)0L) ) = 0x00000000\n"},
        {[&] {
             const auto bytes = CALL_ALLOC_LE(param, 1, 2, 0);
             EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bytes");
         },
         "CALL_ALLOC_LE( param ) = 0, result.size() = 5\n"},
    };
    ShowDebugRecords show;
    for (const auto& c : cases) {
        LogCapture capture;
        c.check();
        const auto records = Records(capture);
        ASSERT_EQ(records.size(), 1u) << c.record;
        EXPECT_EQ(records[0].severity, "debug");
        EXPECT_EQ(FromMacro(records[0].message, c.record.substr(0, c.record.find('('))), c.record);
    }
}

TEST(CheckRecordTest, WholeRecordWithPositionPrefixAndExpandedConstants) {
    ShowDebugRecords show;
    LogCapture capture;
    const int line = qz_test::Module::Load();
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 1u);
    const std::string head = "[" __FILE__ ":" + std::to_string(line) +
                             "] qz_test::Module::Load: CHECK( GetModuleHandleExW( (0x00000004) | "
                             "(0x00000002), (LPWSTR)&GetHandle, &hModule ) ) = ";
    EXPECT_EQ(records[0].message.substr(0, head.size()), head);
}

TEST(CheckRecordTest, SuccessRecordIsBuiltOnlyWhenKept) {
    int writes = 0;
    int evaluations = 0;
    const Counted counted{&writes};
    {
        LogCapture capture;
        EXPECT_TRUE(static_cast<bool>(CHECK(counted)));
        EXPECT_TRUE(CHECK(++evaluations > 0));
        EXPECT_TRUE(capture.Lines().empty());
        EXPECT_EQ(writes, 0);
    }
    ShowDebugRecords show;
    LogCapture capture;
    CHECK(counted);
    EXPECT_TRUE(CHECK(++evaluations > 1));
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(evaluations, 2);  // once per check, whether the record is built or not
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(FromMacro(records[0].message, "CHECK"), "CHECK( counted ) = counted\n");
}

TEST(CheckRecordTest, TraceRecordStartsWithTheFunctionName) {
    LogCapture capture;  // trace records pass the system's filter
    EXPECT_EQ(qz_test::ProbeCSPInt(16), 16);
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, "trace");
    EXPECT_EQ(records[0].message, "qz_test::ProbeCSPInt: TRACE( (int)csp ) = 16\n");
}

// Failures that only log, and the throwing forms' records.
TEST(CheckFailureTest, CheckLogsAndReturnsTheValue) {
    const char* nullText = nullptr;
    int* nullPointer = nullptr;
    struct Case {
        std::function<void()> check;
        std::string record;
    };
    const Case cases[] = {
        {[&] { EXPECT_EQ(CHECK(nullText), nullptr); }, "CHECK( nullText ) = nullptr\n"},
        {[&] { EXPECT_EQ(CHECK(nullPointer), nullptr); }, "CHECK( nullPointer ) = nullptr\n"},
        {[&] { EXPECT_EQ(CHECK(1 > 2), false); }, "CHECK( 1 > 2 ) = 0\n"},
        {[&] { EXPECT_EQ(CHECK(0u), 0u); }, "CHECK( 0u ) = 0\n"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        EXPECT_NO_THROW(c.check());
        const auto records = Records(capture);
        ASSERT_EQ(records.size(), 1u) << c.record;
        EXPECT_EQ(records[0].severity, "error");
        EXPECT_EQ(FromMacro(records[0].message, "CHECK"), c.record);
    }
}

TEST(CheckFailureTest, ErrorCodeFormThrowsTheWin32Code) {
    const std::string empty;
    void* nullPointer = nullptr;
    struct Case {
        std::function<void()> check;
        DWORD code;
        std::string record;
    };
    const Case cases[] = {
        {[&] { CHECK_THROW(empty, ERROR_FILE_NOT_FOUND); }, ERROR_FILE_NOT_FOUND,
         "CHECK_THROW( empty ) is empty string\n"},
        {[&] { CHECK_THROW(nullPointer, ERROR_INVALID_PARAMETER); }, ERROR_INVALID_PARAMETER,
         "CHECK_THROW( nullPointer ) = nullptr\n"},
        {[&] { CHECK_THROW(false, ERROR_CANCELLED); }, ERROR_CANCELLED,
         "CHECK_THROW( false ) = 0\n"},
        {[&] { CHECK_THROW(DWORD{0}, DWORD{ERROR_CANCELLED}); }, ERROR_CANCELLED,
         "CHECK_THROW( DWORD{0} ) = 0\n"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        try {
            c.check();
            ADD_FAILURE() << "no exception: " << c.record;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), static_cast<int>(c.code));
            EXPECT_EQ(&e.code().category(), &Win32Category());
            EXPECT_EQ(std::string(e.what()), Message(c.code));
        }
        const auto records = Records(capture);
        ASSERT_EQ(records.size(), 1u) << c.record;
        EXPECT_EQ(records[0].severity, "error");
        EXPECT_EQ(FromMacro(records[0].message, "CHECK_THROW"), c.record);
    }
}

TEST(CheckFailureTest, MessageFormThrowsExactlyTheMessage) {
    LogCapture capture;
    const void* handle = nullptr;
    try {
        CHECK_THROW(handle, "Wrong thumbprint");
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error&) {
        ADD_FAILURE() << "caught as boost::system::system_error";
    } catch (const std::system_error&) {
        ADD_FAILURE() << "caught as std::system_error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Wrong thumbprint");
    }
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(FromMacro(records[0].message, "CHECK_THROW"), "CHECK_THROW( handle ) = nullptr\n");
}

TEST(CheckFailureTest, ExceptionFormThrowsAPlainSystemErrorCopy) {
    LogCapture capture;
    const TokenError given(0xB0);
    const size_t count = 0;
    try {
        try {
            CHECK_THROW(count, given);
            ADD_FAILURE() << "no exception";
        } catch (const TokenError&) {
            ADD_FAILURE() << "the copy was caught as the given type";
        }
    } catch (const std::system_error& e) {
        EXPECT_EQ(typeid(e), typeid(std::system_error));
        EXPECT_EQ(e.code().value(), 0xB0);
        EXPECT_EQ(&e.code().category(), &Token());
        EXPECT_STREQ(e.what(), given.what());
    }
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(FromMacro(records[0].message, "CHECK_THROW"), "CHECK_THROW( count ) = 0\n");
}

TEST(CheckFailureTest, LastErrorFormsThrowTheCodeAndItsMessage) {
    FakeParam firstFails{"x", 1, 1, ERROR_INVALID_HANDLE};
    FakeParam secondFails{"x", 1, 2, ERROR_NOT_SUPPORTED};
    FakeParam tooSmall{"longer than reported", 4};
    struct Case {
        std::function<void()> check;
        DWORD code;
        std::string record;
    };
    const Case cases[] = {
        {[] { LE_CHECK_THROW(FailsWith(ERROR_FILE_NOT_FOUND)); }, ERROR_FILE_NOT_FOUND,
         "LE_CHECK_THROW( FailsWith(2L) ) = [0x00000002] \"" + Message(2) + "\"\n"},
        {[] { LE_SET_CHECK_THROW(Returns(ERROR_ACCESS_DENIED)); }, ERROR_ACCESS_DENIED,
         "LE_SET_CHECK_THROW( Returns(5L) ) = [0x00000005] \"" + Message(5) + "\"\n"},
        {[&] { CALL_ALLOC_LE(firstFails, 0, 0, 0); }, ERROR_INVALID_HANDLE,
         "CALL_ALLOC_LE( firstFails ) = [0x00000006] \"" + Message(6) + "\"\n"},
        {[&] { CALL_ALLOC_LE(secondFails, 0, 0, 0); }, ERROR_NOT_SUPPORTED,
         "CALL_ALLOC_LE( secondFails ) = [0x00000032] \"" + Message(50) + "\"\n"},
        {[&] { CALL_ALLOC_LE(tooSmall, 0, 0, 0); }, ERROR_MORE_DATA,
         "CALL_ALLOC_LE( tooSmall ) = [0x000000EA] \"" + Message(234) + "\"\n"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        SetLastError(0);
        try {
            c.check();
            ADD_FAILURE() << "no exception: " << c.record;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), static_cast<int>(c.code));
            EXPECT_EQ(&e.code().category(), &Win32Category());
            EXPECT_EQ(std::string(e.what()), Message(c.code));  // the message alone
        }
        EXPECT_EQ(GetLastError(), c.code);
        const auto records = Records(capture);
        ASSERT_EQ(records.size(), 1u) << c.record;
        EXPECT_EQ(records[0].severity, "error");
        EXPECT_EQ(FromMacro(records[0].message, c.record.substr(0, c.record.find('('))), c.record);
    }
    EXPECT_EQ(firstFails.calls, 1);  // no fill call after a failed size query
}

TEST(CheckFailureTest, HresultFormComposesTheMessageTwice) {
    LogCapture capture;
    const std::string message = Message(0x80090008);
    EXPECT_FALSE(message.empty());
    try {
        HR_CHECK_THROW(NTE_BAD_ALGID);
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code().value()), 0x80090008u);
        EXPECT_EQ(&e.code().category(), &Win32Category());
        EXPECT_EQ(std::string(e.what()), message + ": " + message);
    }
    const auto records = Records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, "error");
    EXPECT_EQ(FromMacro(records[0].message, "HR_CHECK_THROW"),
              "HR_CHECK_THROW( ((HRESULT)0x80090008L) ) = [0x80090008] \"" + message + "\"\n");
}

TEST(CheckFailureTest, LastErrorIsReadBeforeTheRecordIsWritten) {
    // A listener that disturbs the last error while the failure record is written.
    LogCapture capture;
    tesmar::win32::SetDebugOutputListener([](const char*) { SetLastError(ERROR_OUTOFMEMORY); });
    try {
        LE_CHECK_THROW(FailsWith(ERROR_FILE_NOT_FOUND));
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
    }
}

TEST(ExceptionTest, DerivedTypesShareOneSystemError) {
    // Two paths to qz::Exception still give one std::system_error to catch.
    struct First : virtual qz::Exception {};
    struct Second : virtual qz::Exception {};
    struct Both : First, Second {
        Both() : std::system_error(7, Token(), "both") {}
    };
    try {
        throw Both();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 7);
        EXPECT_EQ(std::string(e.what()), "both: token code 7");
    }
    const TokenError original(3);
    const TokenError copy(original);
    EXPECT_EQ(copy.code(), original.code());
    EXPECT_STREQ(copy.what(), original.what());
}

}  // namespace
