/*
 * Checks the error side of the Win32 layer: the last error of each thread, the spelling and values
 * of the error constants, and the Boost category that turns codes into texts. Plain Win32 codes
 * and HRESULTs share one 32-bit space, so many checks convert between signed and unsigned forms of
 * the same bits. The category tests start with single messages, go on to a long list of codes, and
 * end with the text a system_error builds from them.
 */
#include <windows.h>
#include <win32_category.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(LastError, IsKeptPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1, so the 0 expected below can only come from the new thread's own GetLastError.
    // The join must precede the checks, as it makes the thread's writes visible here.
    DWORD seenAtStart = 1;
    DWORD seenAfterSet = 0;
    std::thread other([&] {
        seenAtStart = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
        seenAfterSet = GetLastError();
    });
    other.join();
    EXPECT_EQ(seenAtStart, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(seenAfterSet, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The other thread has set its own error in the meantime, and this thread's value must have
    // survived.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Check records quote the expanded macro text, so the spelling is part of the contract.
#define EXPANDED(x) STRINGIZE(x)
// The # operator takes its argument unexpanded, so EXPANDED passes it through one more macro
// first. EXPANDED(ERROR_NO_MORE_ITEMS) gives "259L", while STRINGIZE used directly would give the
// name.
#define STRINGIZE(x) #x

TEST(ErrorConstants, ExpandAsWindowsSpellsThem) {
    EXPECT_STREQ(EXPANDED(ERROR_NO_MORE_ITEMS), "259L");
    EXPECT_STREQ(EXPANDED(NTE_BAD_ALGID), "((HRESULT)0x80090008L)");
    EXPECT_STREQ(EXPANDED(CRYPT_E_STREAM_MSG_NOT_READY), "((HRESULT)0x80091010L)");
}

TEST(ErrorConstants, HresultsCompareWithLastErrorValues) {
    // CryptoAPI sets HRESULTs as last error; both must meet as the same 32 bits.
    SetLastError(static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
    // GetLastError returns an unsigned DWORD and a failing HRESULT is negative, so the value is
    // cast back before the comparison.
    EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_STREAM_MSG_NOT_READY);
    EXPECT_EQ(static_cast<uint32_t>(NTE_BAD_ALGID), 0x80090008u);
}

TEST(ErrorConstants, HresultFromWin32) {
    // A Win32 code goes into the low 16 bits under 0x80070000: 87 is 0x57 and becomes 0x80070057,
    // which is E_INVALIDARG. Zero is the exception and stays S_OK, since success must not turn
    // into a failure.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), E_OUTOFMEMORY);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    // A last error that already is an HRESULT passes unchanged.
    EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(NTE_BAD_KEYSET)), NTE_BAD_KEYSET);
    // S_FALSE is 1, and success is decided by the sign alone, so it counts as a success although
    // it is not S_OK.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
}

TEST(Win32Category, IsNamedSystem) { EXPECT_STREQ(Win32Category().name(), "system"); }

TEST(Win32Category, MessagesAreWindowsTexts) {
    // The 64-bit type takes the mixed constants without narrowing: signed HRESULTs as well as
    // literals such as 0x8007FFFFL, which is positive where long has 64 bits.
    const std::pair<int64_t, const char*> cases[] = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_CANCELLED, "The operation was canceled by the user."},
        {NTE_BAD_ALGID, "Invalid algorithm specified."},
        {NTE_BAD_KEYSET, "Keyset does not exist"},
        {E_FAIL, "Unspecified error"},
        {CRYPT_E_STREAM_MSG_NOT_READY,
         "The streamed cryptographic message is not ready to return data."},
        {SCARD_W_CANCELLED_BY_USER, "The action was cancelled by the user."},
        // 0x8007XXXX carries Win32 code XXXX.
        {E_INVALIDARG, "The parameter is incorrect."},
        {E_ACCESSDENIED, "Access is denied."},
        {HRESULT_FROM_WIN32(ERROR_CANCELLED), "The operation was canceled by the user."},
        // Unknown codes, also one in the Win32 facility.
        {12345, "Unknown error 0x00003039"},
        {0x8007FFFFL, "Unknown error 0x8007FFFF"},
        {0x80091FFFL, "Unknown error 0x80091FFF"},
        {-1, "Unknown error 0xFFFFFFFF"},
    };
    for (const auto& [code, text] : cases) {
        // The cast reduces the code to the 32 bits an error_code carries. Unknown codes are shown
        // as those bits in eight hex digits: 12345 reads 0x00003039 and -1 reads 0xFFFFFFFF.
        EXPECT_EQ(Win32Category().message(static_cast<int>(code)), text) << std::hex << code;
    }
}

TEST(Win32Category, EveryRaisedCodeHasItsText) {
    // Some entries have equal values: S_OK equals ERROR_SUCCESS and S_FALSE equals
    // ERROR_INVALID_FUNCTION. The category sees only the number, so such a pair shares one text.
    const int64_t codes[] = {
        ERROR_SUCCESS,
        ERROR_INVALID_FUNCTION,
        ERROR_FILE_NOT_FOUND,
        ERROR_PATH_NOT_FOUND,
        ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE,
        ERROR_NOT_ENOUGH_MEMORY,
        ERROR_BAD_FORMAT,
        ERROR_INVALID_DATA,
        ERROR_OUTOFMEMORY,
        ERROR_NOT_SUPPORTED,
        ERROR_FILE_EXISTS,
        ERROR_INVALID_PARAMETER,
        ERROR_CALL_NOT_IMPLEMENTED,
        ERROR_INSUFFICIENT_BUFFER,
        ERROR_MOD_NOT_FOUND,
        ERROR_PROC_NOT_FOUND,
        ERROR_ALREADY_EXISTS,
        ERROR_MORE_DATA,
        ERROR_NO_MORE_ITEMS,
        ERROR_INVALID_FLAGS,
        ERROR_NO_UNICODE_TRANSLATION,
        ERROR_CANCELLED,
        ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION,
        S_OK,
        S_FALSE,
        E_FAIL,
        E_INVALIDARG,
        E_OUTOFMEMORY,
        E_NOTIMPL,
        E_POINTER,
        E_UNEXPECTED,
        E_ACCESSDENIED,
        E_HANDLE,
        NTE_BAD_UID,
        NTE_BAD_HASH,
        NTE_BAD_KEY,
        NTE_BAD_LEN,
        NTE_BAD_DATA,
        NTE_BAD_SIGNATURE,
        NTE_BAD_VER,
        NTE_BAD_ALGID,
        NTE_BAD_FLAGS,
        NTE_BAD_TYPE,
        NTE_BAD_KEY_STATE,
        NTE_BAD_HASH_STATE,
        NTE_NO_KEY,
        NTE_NO_MEMORY,
        NTE_EXISTS,
        NTE_PERM,
        NTE_NOT_FOUND,
        NTE_BAD_KEYSET,
        NTE_PROV_TYPE_NOT_DEF,
        NTE_PROV_TYPE_ENTRY_BAD,
        NTE_KEYSET_NOT_DEF,
        NTE_KEYSET_ENTRY_BAD,
        NTE_BAD_KEYSET_PARAM,
        NTE_FAIL,
        NTE_BAD_PROV_TYPE,
        NTE_PROV_DLL_NOT_FOUND,
        NTE_BAD_PROVIDER,
        NTE_SILENT_CONTEXT,
        NTE_NOT_SUPPORTED,
        CRYPT_E_MSG_ERROR,
        CRYPT_E_UNKNOWN_ALGO,
        CRYPT_E_OID_FORMAT,
        CRYPT_E_INVALID_MSG_TYPE,
        CRYPT_E_UNEXPECTED_ENCODING,
        CRYPT_E_AUTH_ATTR_MISSING,
        CRYPT_E_HASH_VALUE,
        CRYPT_E_INVALID_INDEX,
        CRYPT_E_ALREADY_DECRYPTED,
        CRYPT_E_NOT_DECRYPTED,
        CRYPT_E_RECIPIENT_NOT_FOUND,
        CRYPT_E_CONTROL_TYPE,
        CRYPT_E_ISSUER_SERIALNUMBER,
        CRYPT_E_SIGNER_NOT_FOUND,
        CRYPT_E_ATTRIBUTES_MISSING,
        CRYPT_E_STREAM_MSG_NOT_READY,
        CRYPT_E_STREAM_INSUFFICIENT_DATA,
        CRYPT_E_NOT_FOUND,
        CRYPT_E_EXISTS,
        CRYPT_E_NO_PROVIDER,
        CRYPT_E_SELF_SIGNED,
        CRYPT_E_DELETED_PREV,
        CRYPT_E_NO_MATCH,
        CRYPT_E_UNEXPECTED_MSG_TYPE,
        CRYPT_E_NO_KEY_PROPERTY,
        CRYPT_E_NO_DECRYPT_CERT,
        CRYPT_E_BAD_MSG,
        CRYPT_E_NO_SIGNER,
        CRYPT_E_FILE_ERROR,
        CRYPT_E_NOT_IN_REVOCATION_DATABASE,
        CRYPT_E_ASN1_ERROR,
        CRYPT_E_ASN1_EOD,
        CRYPT_E_ASN1_CORRUPT,
        CRYPT_E_ASN1_CONSTRAINT,
        CRYPT_E_ASN1_BADTAG,
        SCARD_W_CANCELLED_BY_USER,
    };
    for (const int64_t code : codes) {
        const std::string text = Win32Category().message(static_cast<int>(code));
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // the prefix without scanning the whole text.
        EXPECT_EQ(text.rfind("Unknown error", 0), std::string::npos) << std::hex << code;
        // An ASSERT, because back() on an empty string is undefined and the checks below must not
        // be reached then.
        ASSERT_FALSE(text.empty());
        // Windows ends its system messages with a line break; the category's texts must come
        // without it, or it would land in the middle of composed messages.
        EXPECT_NE(text.back(), '\n') << std::hex << code;
        EXPECT_NE(text.back(), '\r') << std::hex << code;
    }
}

TEST(Win32Category, SystemErrorComposesWhat) {
    // Boost 1.74: an empty what-argument gives the message alone, any other "arg: message".
    const boost::system::system_error plain(ERROR_INVALID_PARAMETER, Win32Category());
    EXPECT_STREQ(plain.what(), "The parameter is incorrect.");
    EXPECT_EQ(plain.code().value(), ERROR_INVALID_PARAMETER);
    // Compares addresses, because the name "system" is also that of Boost's own system category
    // and would not tell the two apart.
    EXPECT_EQ(&plain.code().category(), &Win32Category());

    const boost::system::system_error withArg(ERROR_FILE_NOT_FOUND, Win32Category(), "Open");
    EXPECT_STREQ(withArg.what(), "Open: The system cannot find the file specified.");

    // The HRESULT form passes the message as what-argument and so reads it twice.
    const std::string message = Win32Category().message(E_FAIL);
    // E_FAIL is passed as the code and its text as the argument, so what() joins the same sentence
    // to itself with a colon.
    const boost::system::system_error hr(E_FAIL, Win32Category(), message);
    EXPECT_STREQ(hr.what(), "Unspecified error: Unspecified error");
    // The code is stored as a signed int and is negative here; the cast shows the familiar
    // unsigned form.
    EXPECT_EQ(static_cast<uint32_t>(hr.code().value()), 0x80004005u);
}

}  // namespace
