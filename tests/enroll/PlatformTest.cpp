// The platform pieces the forwarding frame stands on: OLE strings and variants with their
// ATL owners, and libraries loaded by path with reference counts.
#include <atlbase.h>
#include <oleauto.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "Members.h"
#include "common/Dll.h"

namespace {

// Checks the Windows calls and ATL owners one layer at a time: raw BSTRs, then VARIANTs that own
// them, then the ATL classes that free them, and last the loading of libraries. The string and
// variant tests stand alone, while those on the Libraries fixture share the process's module table
// and so start by unloading the enrolment library.
TEST(OleStrings, LengthPrefixCountsTheCharactersEvenPastAZero) {
    const wchar_t text[] = L"ab\0cd";
    BSTR string = SysAllocStringLen(text, 5);
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(SysStringLen(string), 5u);
    EXPECT_EQ(SysStringByteLen(string), 5u * sizeof(WCHAR));
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(string)[-1], 5u * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(string, 5), std::wstring(text, 5));
    EXPECT_EQ(string[5], L'\0');
    SysFreeString(string);

    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);  // an empty string is allocated, not null
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(OleVariants, ClearFreesTheStringAndEmptiesTheVariant) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"owned");
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(v.bstrVal, nullptr);
    // A type that VariantClear does not know is refused and left in place, not reset to VT_EMPTY.
    v.vt = 0x7FF;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, 0x7FF);
}

TEST(AtlOwners, HoldCopiesAndReleaseThem) {
    ATL::CComVariant text(L"copy");
    EXPECT_EQ(text.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(text.bstrVal), L"copy");
    ATL::CComVariant empty(L"");
    EXPECT_EQ(empty.vt, VT_BSTR);
    EXPECT_NE(empty.bstrVal, nullptr);
    ATL::CComBSTR string(L"pin");
    EXPECT_EQ(string.Length(), 3u);
    // Taking the address of an empty CComBSTR is how a callee's BSTR is received; the owner then
    // frees it.
    ATL::CComBSTR out;
    *&out = SysAllocString(L"from a callee");
    EXPECT_EQ(std::wstring(out), L"from a callee");
    EXPECT_EQ(static_cast<HRESULT>(ATL::CAtlException(E_OUTOFMEMORY)), E_OUTOFMEMORY);
}

class Libraries : public testing::Test {
protected:
    // Reference counts belong to the process, so a reference left by an earlier test would keep
    // the library loaded after the two FreeLibrary calls below.
    void SetUp() override { enrolltest::UnloadEnrollUtils(); }
    std::wstring Beside(const std::wstring& name) { return qz::Dll::GetPath() + name; }
};

TEST_F(Libraries, LoadGivesTheModuleHandleAndCountsReferences) {
    const std::wstring path = Beside(L"Ordal.EnrollUtils.dll");
    HMODULE first = LoadLibraryW(path.c_str());
    ASSERT_NE(first, nullptr);
    HMODULE second = LoadLibraryW(path.c_str());
    EXPECT_EQ(first, second);
    FARPROC guid = GetProcAddress(first, "GenerateGuid");
    ASSERT_NE(guid, nullptr);
    HMODULE owner = nullptr;
    // The lookup by address must not add a reference, or the count of two that the rest of the
    // test relies on would be three.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(guid), &owner));
    EXPECT_EQ(owner, first);
    EXPECT_EQ(GetProcAddress(first, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_NE(GetProcAddress(first, "GenerateGuid"), nullptr);  // one reference is left
    EXPECT_TRUE(FreeLibrary(second));
    // With the second reference gone the handle itself is invalid, hence another error code than
    // for a missing export.
    EXPECT_EQ(GetProcAddress(first, "GenerateGuid"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FreeLibrary(first));
}

TEST_F(Libraries, FailuresSayWhy) {
    EXPECT_EQ(LoadLibraryW(Beside(L"Absent.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // The process id keeps test processes running at the same time from sharing the file.
    const std::string text = "/tmp/tesmar-not-a-library-" + std::to_string(getpid()) + ".dll";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load.
    std::ofstream(text) << "not an ELF object";
    EXPECT_EQ(LoadLibraryW(std::wstring(text.begin(), text.end()).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
    std::remove(text.c_str());
}

}  // namespace
