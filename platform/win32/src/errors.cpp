/*
 * Keeps a last-error code for each thread, turns error codes into English text and translates
 * errno values into Win32 codes. The code and its text are separate paths: the category gets its
 * number as an argument and does not read the thread's slot, so a caller takes GetLastError first
 * and pairs the value with Win32Category. Plain Win32 codes and HRESULTs share one constant table
 * and one category. The per-thread slot is the only state that changes, so nothing here needs a
 * lock.
 */
#include <windows.h>
#include <win32_category.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// In the static TLS block, also in a library loaded later: LeakSanitizer crashes now and
// then while it scans a dynamically allocated TLS block (GCC 12, glibc 2.36).
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = ERROR_SUCCESS;

// One row of the table. Codes are held unsigned so that HRESULTs, which have the top bit set,
// compare by their bits; the text is a string literal and stays valid for the life of the program.
struct Message {
    uint32_t code;
    const char* text;
};

// Takes a wide signed value so that both unsigned codes and negative HRESULT constants fit, then
// keeps the low 32 bits. E_FAIL as a signed number is -2147467259 and becomes 0x80004005. Without
// the cast a negative constant would be a narrowing error in the braces of the table.
constexpr uint32_t Code(int64_t value) { return static_cast<uint32_t>(value); }

// Windows' English message texts (FormatMessage from the system table), without
// the trailing CR LF. HRESULTs of the form 0x8007XXXX are not listed: they take
// the text of Win32 code XXXX.
constexpr Message kMessages[] = {
    {Code(ERROR_SUCCESS), "The operation completed successfully."},
    {Code(ERROR_INVALID_FUNCTION), "Incorrect function."},
    {Code(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified."},
    {Code(ERROR_PATH_NOT_FOUND), "The system cannot find the path specified."},
    {Code(ERROR_ACCESS_DENIED), "Access is denied."},
    {Code(ERROR_INVALID_HANDLE), "The handle is invalid."},
    {Code(ERROR_NOT_ENOUGH_MEMORY),
     "Not enough memory resources are available to process this command."},
    {Code(ERROR_BAD_FORMAT), "An attempt was made to load a program with an incorrect format."},
    {Code(ERROR_INVALID_DATA), "The data is invalid."},
    {Code(ERROR_OUTOFMEMORY),
     "Not enough memory resources are available to complete this operation."},
    {Code(ERROR_NOT_SUPPORTED), "The request is not supported."},
    {Code(ERROR_FILE_EXISTS), "The file exists."},
    {Code(ERROR_INVALID_PARAMETER), "The parameter is incorrect."},
    {Code(ERROR_CALL_NOT_IMPLEMENTED), "This function is not supported on this system."},
    {Code(ERROR_INSUFFICIENT_BUFFER), "The data area passed to a system call is too small."},
    {Code(ERROR_MOD_NOT_FOUND), "The specified module could not be found."},
    {Code(ERROR_PROC_NOT_FOUND), "The specified procedure could not be found."},
    {Code(ERROR_WRITE_FAULT), "The system cannot write to the specified device."},
    {Code(ERROR_READ_FAULT), "The system cannot read from the specified device."},
    {Code(ERROR_GEN_FAILURE), "A device attached to the system is not functioning."},
    {Code(ERROR_BAD_ARGUMENTS), "One or more arguments are not correct."},
    {Code(ERROR_ALREADY_EXISTS), "Cannot create a file when that file already exists."},
    {Code(ERROR_FILENAME_EXCED_RANGE), "The filename or extension is too long."},
    {Code(ERROR_OLD_WIN_VERSION), "The specified program requires a newer version of Windows."},
    {Code(ERROR_MORE_DATA), "More data is available."},
    {Code(ERROR_NO_MORE_ITEMS), "No more data is available."},
    {Code(ERROR_DIRECTORY_NOT_SUPPORTED), "An operation is not supported on a directory."},
    {Code(ERROR_INVALID_FLAGS), "Invalid flags."},
    {Code(ERROR_NO_UNICODE_TRANSLATION),
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {Code(ERROR_IO_DEVICE), "The request could not be performed because of an I/O device error."},
    {Code(ERROR_CANCELLED), "The operation was canceled by the user."},
    {Code(ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION),
     "This operation requires an interactive window station."},
    {Code(ERROR_CANT_RESOLVE_FILENAME), "The name of the file cannot be resolved by the system."},

    {Code(E_NOTIMPL), "Not implemented"},
    {Code(E_POINTER), "Invalid pointer"},
    {Code(E_FAIL), "Unspecified error"},
    {Code(E_UNEXPECTED), "Catastrophic failure"},

    {Code(NTE_BAD_UID), "Bad UID."},
    {Code(NTE_BAD_HASH), "Bad Hash."},
    {Code(NTE_BAD_KEY), "Bad Key."},
    {Code(NTE_BAD_LEN), "Bad Length."},
    {Code(NTE_BAD_DATA), "Bad Data."},
    {Code(NTE_BAD_SIGNATURE), "Invalid Signature."},
    {Code(NTE_BAD_VER), "Bad Version of provider."},
    {Code(NTE_BAD_ALGID), "Invalid algorithm specified."},
    {Code(NTE_BAD_FLAGS), "Invalid flags specified."},
    {Code(NTE_BAD_TYPE), "Invalid type specified."},
    {Code(NTE_BAD_KEY_STATE), "Key not valid for use in specified state."},
    {Code(NTE_BAD_HASH_STATE), "Hash not valid for use in specified state."},
    {Code(NTE_NO_KEY), "Key does not exist."},
    {Code(NTE_NO_MEMORY), "Insufficient memory available for the operation."},
    {Code(NTE_EXISTS), "Object already exists."},
    {Code(NTE_PERM), "Access denied."},
    {Code(NTE_NOT_FOUND), "Object was not found."},
    {Code(NTE_BAD_PROVIDER), "Invalid provider specified."},
    {Code(NTE_BAD_PROV_TYPE), "Invalid provider type specified."},
    {Code(NTE_BAD_KEYSET), "Keyset does not exist"},
    {Code(NTE_PROV_TYPE_NOT_DEF), "Provider type not defined."},
    {Code(NTE_PROV_TYPE_ENTRY_BAD), "Provider type as registered is invalid."},
    {Code(NTE_KEYSET_NOT_DEF), "The keyset is not defined."},
    {Code(NTE_KEYSET_ENTRY_BAD), "Keyset as registered is invalid."},
    {Code(NTE_PROV_DLL_NOT_FOUND), "Provider DLL could not be found."},
    {Code(NTE_BAD_KEYSET_PARAM), "The Keyset parameter is invalid."},
    {Code(NTE_FAIL), "An internal error occurred."},
    {Code(NTE_SILENT_CONTEXT),
     "Provider could not perform the action since the context was acquired as silent."},
    {Code(NTE_NOT_SUPPORTED), "The requested operation is not supported."},

    {Code(CRYPT_E_MSG_ERROR),
     "An error occurred while performing an operation on a cryptographic message."},
    {Code(CRYPT_E_UNKNOWN_ALGO), "Unknown cryptographic algorithm."},
    {Code(CRYPT_E_OID_FORMAT), "The object identifier is poorly formatted."},
    {Code(CRYPT_E_INVALID_MSG_TYPE), "Invalid cryptographic message type."},
    {Code(CRYPT_E_UNEXPECTED_ENCODING), "Unexpected cryptographic message encoding."},
    {Code(CRYPT_E_AUTH_ATTR_MISSING),
     "The cryptographic message does not contain an expected authenticated attribute."},
    {Code(CRYPT_E_HASH_VALUE), "The hash value is not correct."},
    {Code(CRYPT_E_INVALID_INDEX), "The index value is not valid."},
    {Code(CRYPT_E_ALREADY_DECRYPTED),
     "The content of the cryptographic message has already been decrypted."},
    {Code(CRYPT_E_NOT_DECRYPTED),
     "The content of the cryptographic message has not been decrypted yet."},
    {Code(CRYPT_E_RECIPIENT_NOT_FOUND),
     "The enveloped-data message does not contain the specified recipient."},
    {Code(CRYPT_E_CONTROL_TYPE), "Invalid control type."},
    {Code(CRYPT_E_ISSUER_SERIALNUMBER), "Invalid issuer and/or serial number."},
    {Code(CRYPT_E_SIGNER_NOT_FOUND), "Cannot find the original signer."},
    {Code(CRYPT_E_ATTRIBUTES_MISSING),
     "The cryptographic message does not contain all of the requested attributes."},
    {Code(CRYPT_E_STREAM_MSG_NOT_READY),
     "The streamed cryptographic message is not ready to return data."},
    {Code(CRYPT_E_STREAM_INSUFFICIENT_DATA),
     "The streamed cryptographic message requires more data to complete the decode operation."},
    {Code(CRYPT_E_FILE_ERROR), "An error occurred while reading or writing to a file."},
    {Code(CRYPT_E_NOT_FOUND), "Cannot find object or property."},
    {Code(CRYPT_E_EXISTS), "The object or property already exists."},
    {Code(CRYPT_E_NO_PROVIDER), "No provider was specified for the store or object."},
    {Code(CRYPT_E_SELF_SIGNED), "The specified certificate is self signed."},
    {Code(CRYPT_E_DELETED_PREV), "The previous certificate or CRL context was deleted."},
    {Code(CRYPT_E_NO_MATCH), "Cannot find the requested object."},
    // Windows' table really gives this text to CRYPT_E_UNEXPECTED_MSG_TYPE.
    {Code(CRYPT_E_UNEXPECTED_MSG_TYPE),
     "The certificate does not have a property that references a private key."},
    {Code(CRYPT_E_NO_KEY_PROPERTY), "Cannot find the certificate and private key for decryption."},
    {Code(CRYPT_E_NO_DECRYPT_CERT),
     "Cannot find the certificate and private key to use for decryption."},
    {Code(CRYPT_E_BAD_MSG),
     "Not a cryptographic message or the cryptographic message is not formatted correctly."},
    {Code(CRYPT_E_NO_SIGNER),
     "The signed cryptographic message does not have a signer for the specified signer index."},
    {Code(CRYPT_E_NOT_IN_REVOCATION_DATABASE),
     "The certificate is not in the revocation server's database."},
    {Code(CRYPT_E_ASN1_ERROR),
     "ASN1 Certificate encode/decode error code base. The ASN1 error values are offset by "
     "CRYPT_E_ASN1_ERROR."},
    {Code(CRYPT_E_ASN1_EOD), "ASN1 unexpected end of data."},
    {Code(CRYPT_E_ASN1_CORRUPT), "ASN1 corrupted data."},
    {Code(CRYPT_E_ASN1_CONSTRAINT), "ASN1 constraint violated."},
    {Code(CRYPT_E_ASN1_BADTAG), "ASN1 bad tag value met."},

    {Code(SCARD_W_CANCELLED_BY_USER), "The action was cancelled by the user."},
};

// Scans the table from the top, so the earlier row wins should two constants have the same value.
// Null means that the code is not listed, which lets the caller try another reading of it before
// giving up.
const char* FindMessage(uint32_t code) {
    for (const Message& m : kMessages) {
        if (m.code == code) return m.text;
    }
    return nullptr;
}

// Ties the table to boost::system, so that an error_code can hold a Win32 code or an HRESULT and
// print its text. The constexpr constructor allows an instance that needs no initialisation at run
// time.
class Win32CategoryImpl final : public boost::system::error_category {
public:
    // A fixed id keeps categories equal across copies of this library in several modules.
    constexpr Win32CategoryImpl() noexcept : error_category(0x7E5A2B1C4D3F0961ULL) {}

    // Boost's own system category has this name too, so tell the two apart by comparing
    // categories, not names.
    const char* name() const noexcept override { return "system"; }

    // Tries the whole code, then the Win32 code inside an HRESULT, and last prints the number, so
    // the result is never empty.
    std::string message(int ev) const override {
        // An error_code stores an int, so HRESULTs arrive negative: -2147024891 turns back into
        // 0x80070005.
        const uint32_t code = static_cast<uint32_t>(ev);
        // The full code goes first, so a row for a whole HRESULT would win over the text of its
        // low half.
        if (const char* text = FindMessage(code)) return text;
        // The upper half 0x8007 marks a wrapped Win32 code, which sits in the low 16 bits:
        // 0x80070005 is looked up as 5 and gives "Access is denied."
        if ((code & 0xFFFF0000u) == 0x80070000u) {
            if (const char* text = FindMessage(code & 0xFFFFu)) return text;
        }
        // The longest text is 16 characters, 8 hex digits and the null, 25 bytes in all.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%08X", code);
        return buffer;
    }
};

}  // namespace

// Reading does not reset the code. It is meaningful only right after a call that reports failure,
// since a successful call may leave an older code in place, as GetProcAddress does.
DWORD GetLastError() { return t_lastError; }

// Writes the calling thread's slot only; a code set on one thread is not seen on another.
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// Hands out the same object on each call. An error_code keeps a pointer to its category, so the
// object has to outlive every code made with it.
const boost::system::error_category& Win32Category() noexcept {
    // Trivially destructible, so it stays usable during static destruction.
    static constexpr Win32CategoryImpl instance;
    return instance;
}

// Takes the errno value as an argument, so the caller must save it before another call changes
// errno. Call it only after a failure: 0 is not treated as success but falls to the default.
// Several errno values share one result, so the mapping cannot be reversed.
DWORD Win32ErrorOfErrno(int error) noexcept {
    switch (error) {
        // The system gives ENOENT for a missing file and for a missing directory on the way to it,
        // so both end up as file not found; path not found is left for a component that is not a
        // directory.
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        // Missing permission, a forbidden operation and a read-only file system look the same to
        // the caller.
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        // The table also knows ERROR_FILE_EXISTS, but this function does not return it; callers
        // have to test for ERROR_ALREADY_EXISTS.
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        // Both codes cover a single name that is too long as well as a whole path.
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        // Raised when a path runs through too many symbolic links, as in a loop of links.
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EIO:
            return ERROR_IO_DEVICE;
        // Any value not listed, such as ENOSPC or EBUSY, lands here. Its text speaks of a device
        // that is not functioning, so that message in a log may stand for an unrelated errno.
        default:
            return ERROR_GEN_FAILURE;
    }
}
