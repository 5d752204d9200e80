/*
 * Implements the object that a page scripts: it publishes the names a page may use and does the
 * file, certificate, hashing, signing, encryption and terminal work behind them. Most members go
 * through an Async launcher, read their parameters, work inside one try block and answer through
 * the page's callback object with "success" or "error". On failure the exception in flight is
 * turned into text, sent to the page and logged. SignData and EncryptData finish in continuations,
 * because their thumbprint list arrives as a promise. The terminal members share one mutex, so
 * that one dialogue runs at a time.
 */
#include "TesmarBrowserPluginAPI.h"

#include <cryptuiapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/system/system_error.hpp>

#include "MemberFrame.h"
#include "TesmarBrowserPlugin.h"
#include "common/Common.FireBreath.h"
#include "common/Convert.h"
#include "common/IO.h"
#include "common/crypt/Crypt.h"
#include "common/crypt/Csp.h"
#include "common/crypt/CryptAlgorithmIdentifier.h"
#include "common/crypt/Encrypt.h"
#include "common/crypt/Hash.h"
#include "common/crypt/Sign.h"
#include "common/Dll.h"
#include "common/Log.h"
#include "common/pkcs11/Check.h"
#include "common/pkcs11/jacarta/JaCartaAntifraud.h"

namespace {
const char kVersion[] = "1.0.42.0";
}

// Binds the page's names to members. The strings are what pages call, so changing one breaks the
// pages that use it. For a launched member the page's name has no suffix: "ReadFile" is bound to
// ReadFileAsync, which in turn starts ReadFile.
TesmarBrowserPluginAPI::TesmarBrowserPluginAPI(const std::shared_ptr<TesmarBrowserPlugin>& plugin,
                                               const FB::BrowserHostPtr& host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"), m_plugin(plugin), m_host(host) {
    using API = TesmarBrowserPluginAPI;
    registerMethod("Test", FB::make_method(this, &API::Test));
    // The getter runs when the page reads the property, not here, so constructing the object does
    // not probe the system or its providers.
    registerReadOnly("Version", &API::Version);
    registerReadOnly("OSVersion", &API::OSVersion);
    registerReadOnly("CSP", &API::CSP);
    registerReadOnly("IsLowPermisions", &API::IsLowPermisions);
    registerMethod("TestResult", FB::make_method(this, &API::TestResult));
    registerMethod("OpenFileDialog", FB::make_method(this, &API::OpenFileDialogAsync));
    registerMethod("ReadFile", FB::make_method(this, &API::ReadFileAsync));
    registerMethod("WriteFile", FB::make_method(this, &API::WriteFileAsync));
    registerMethod("GetFileSize", FB::make_method(this, &API::GetFileSizeAsync));
    registerMethod("GetCertificate", FB::make_method(this, &API::GetCertificateAsync));
    registerMethod("SelectCertificate", FB::make_method(this, &API::SelectCertificateAsync));
    registerMethod("GetCertificateProperties",
                   FB::make_method(this, &API::GetCertificatePropertiesAsync));
    registerMethod("HashData", FB::make_method(this, &API::HashDataAsync));
    registerMethod("SignHash", FB::make_method(this, &API::SignHashAsync));
    registerMethod("SignData", FB::make_method(this, &API::SignDataAsync));
    registerMethod("EncryptData", FB::make_method(this, &API::EncryptDataAsync));
    registerMethod("DecryptMessage", FB::make_method(this, &API::DecryptMessageAsync));
    registerMethod("GetContainerName", FB::make_method(this, &API::GetContainerNameAsync));
    registerMethod("Swix_GetProperties", FB::make_method(this, &API::Swix_GetPropertiesAsync));
    registerMethod("Swix_Personalization", FB::make_method(this, &API::Swix_PersonalizationAsync));
    registerMethod("Swix_PinVerify", FB::make_method(this, &API::Swix_PinVerifyAsync));
    registerMethod("Swix_Message", FB::make_method(this, &API::Swix_MessageAsync));
    // From here on the names are bound to the members themselves, as Test and TestResult are, and
    // not to an Async launcher.
    registerMethod("Enroll_GenerateGuid", FB::make_method(this, &API::Enroll_GenerateGuid));
    registerMethod("Enroll_GetKeyUsage", FB::make_method(this, &API::Enroll_GetKeyUsage));
    registerMethod("Enroll_ProbeCSP", FB::make_method(this, &API::Enroll_ProbeCSP));
    registerMethod("Enroll_InstallCertificateInStore",
                   FB::make_method(this, &API::Enroll_InstallCertificateInStore));
    registerMethod("Enroll_GetCertificatePolicies",
                   FB::make_method(this, &API::Enroll_GetCertificatePolicies));
    registerMethod("Enroll_GetSubjectSignTool",
                   FB::make_method(this, &API::Enroll_GetSubjectSignTool));
    registerMethod("Enroll_GetEKU", FB::make_method(this, &API::Enroll_GetEKU));
    registerMethod("Enroll_GetPrivateKeyUsagePeriod",
                   FB::make_method(this, &API::Enroll_GetPrivateKeyUsagePeriod));
    registerMethod("Enroll_GetPrivateKeyValidityPeriod",
                   FB::make_method(this, &API::Enroll_GetPrivateKeyValidityPeriod));
    registerMethod("Enroll_GetPrivateKeyValidityPeriodUnits",
                   FB::make_method(this, &API::Enroll_GetPrivateKeyValidityPeriodUnits));
    registerMethod("Enroll_InstallCertificateInContainer",
                   FB::make_method(this, &API::Enroll_InstallCertificateInContainer));
    registerMethod("Enroll_CreateCertificateRequest",
                   FB::make_method(this, &API::Enroll_CreateCertificateRequest));
    registerMethod("Enroll_GetUniqueContainerName",
                   FB::make_method(this, &API::Enroll_GetUniqueContainerName));
    registerMethod("Enroll_ProbeCSPByRegistry",
                   FB::make_method(this, &API::Enroll_ProbeCSPByRegistry));
    registerMethod("Enroll_GetCSPName", FB::make_method(this, &API::Enroll_GetCSPName));
    registerMethod("Enroll_CreateCertificateRequestEx",
                   FB::make_method(this, &API::Enroll_CreateCertificateRequestEx));
    registerMethod("qzPKCS11_GetSlotList", FB::make_method(this, &API::qzPKCS11_GetSlotList));
    registerMethod("qzPKCS11_FindSoleToken", FB::make_method(this, &API::qzPKCS11_FindSoleToken));
    registerMethod("qzPKCS11_FindEmptyToken", FB::make_method(this, &API::qzPKCS11_FindEmptyToken));
    registerMethod("qzPKCS11_FindTokenBySerial",
                   FB::make_method(this, &API::qzPKCS11_FindTokenBySerial));
    registerMethod("qzPKCS11_Format", FB::make_method(this, &API::qzPKCS11_Format));
    registerMethod("qzPKCS11_GetInfo", FB::make_method(this, &API::qzPKCS11_GetInfo));
    registerMethod("qzPKCS11_CreateCertificateRequest",
                   FB::make_method(this, &API::qzPKCS11_CreateCertificateRequest));
    registerMethod("qzPKCS11_InstallCertificate",
                   FB::make_method(this, &API::qzPKCS11_InstallCertificate));
    registerMethod("qzPKCS11_InitializeUserPin",
                   FB::make_method(this, &API::qzPKCS11_InitializeUserPin));
    registerMethod("qzPKCS11_Sign", FB::make_method(this, &API::qzPKCS11_Sign));

    // Runs for each object constructed, not once per process, so it has to bear repeated calls.
    qz::InitLogging();
}

TesmarBrowserPluginAPI::~TesmarBrowserPluginAPI() = default;

// An assignment from the page is accepted and ignored, so the value never changes.
template <class Getter>
void TesmarBrowserPluginAPI::registerReadOnly(const std::string& name, Getter getter) {
    // The lambda holds a bare this and the member pointer. The property must therefore not be read
    // after the object is gone.
    registerProperty(name, {[this, getter]() { return FB::variant((this->*getter)()); },
                            [](const FB::variant&) {}});
}

std::string TesmarBrowserPluginAPI::Version() const { return kVersion; }

// Ends in an FB::script_error: the try block throws one, and its handler converts the text to the
// locale's encoding, logs it and throws a new one.
std::string TesmarBrowserPluginAPI::Test() {
    try {
        throw FB::script_error(qz::ToUtf8(L"\u042F 32"));
    } catch (const std::wstring& e) {
        std::string text = qz::ToUtf8(e);
        QZ_LOG(qz::LogLevel::error) << "TesmarBrowserPluginAPI::Test: ACTION" << text << "\n";
        throw FB::script_error(text);
    } catch (const FB::script_error& e) {
        // An exception thrown inside a handler is not seen by the handlers beside it, so the new
        // script_error leaves the function and does not fall into the catch-all below.
        std::string text = qz::ToLocaleEncoding(e.what());
        QZ_LOG(qz::LogLevel::error) << "TesmarBrowserPluginAPI::Test: ACTION" << text << "\n";
        throw FB::script_error(text);
    } catch (...) {
        QZ_LOG(qz::LogLevel::error) << "TesmarBrowserPluginAPI::Test: ACTION"
                                    << "ERROR_UNIDENTIFIED_ERROR\n";
        throw FB::script_error(qz::ToLocaleEncoding("ERROR_UNIDENTIFIED_ERROR"));
    }
}

// Describes the exception being handled. It must be called from within a catch block: the bare
// throw raises the current exception again, and with none in flight the program would terminate.
// The handlers run from derived to base, because one for std::exception placed first would swallow
// the system errors and lose their codes.
std::string member::LadderText(const std::string& member, bool withPosition) {
    std::ostringstream out;
    // Starts the text as "[file:line] member: ", or "member: " without the position. The line is
    // that of the handler chosen here, so it shows the kind of exception and not the place of the
    // throw.
    auto head = [&](int line) {
        if (withPosition) out << "[" << __FILE__ << ":" << line << "] ";
        out << member << ": ";
    };
    try {
        throw;
    } catch (const boost::system::system_error& e) {
        head(__LINE__);
        out << "boost::system::system_error = [" << qz::ToHexCode(e.code().value()) << "] \""
            << qz::Utf8OfNarrow(e.what()) << "\"";
    } catch (const std::system_error& e) {
        head(__LINE__);
        out << "std::system_error = [" << qz::ToHexCode(e.code().value()) << "] \""
            << qz::Utf8OfNarrow(e.what()) << "\"";
    } catch (const FB::script_error& e) {
        head(__LINE__);
        out << "std::script_error = \"" << qz::Utf8OfNarrow(e.what()) << "\"";
    } catch (const std::exception& e) {
        // Takes the standard exceptions that have no handler of their own above, such as the bad
        // cast that numeric_cast throws in GetLanguage when a number does not fit.
        head(__LINE__);
        out << "std::exception = \"" << qz::Utf8OfNarrow(e.what()) << "\"";
    } catch (const std::wstring& e) {
        head(__LINE__);
        out << "std::wstring = \"" << qz::ToUtf8(e) << "\"";
    } catch (const wchar_t* e) {
        head(__LINE__);
        // A thrown null pointer becomes an empty text, as it cannot be read as a string.
        out << "wchar_t* = \"" << qz::ToUtf8(e ? e : L"") << "\"";
    } catch (const char* e) {
        head(__LINE__);
        out << "char* = \"" << qz::Utf8OfNarrow(e) << "\"";
    } catch (...) {
        // Without the position even the member's name is left out, so the text is the same
        // "Unknown error." line that Fail falls back to.
        if (withPosition) head(__LINE__);
        out << "Unknown error.";
    }
    // The newline is part of the returned text, so it reaches the page as well as the log.
    out << "\n";
    return out.str();
}

// Sends first and logs second, with the sending in its own try block, so a callback that cannot be
// reached does not keep the failure out of the log.
void member::ReportError(const FB::JSObjectPtr& callback, const std::string& text) {
    try {
        Deliver(callback, "error", FB::VariantList{text}, Delivery::Queued);
    } catch (...) {
        // The page is gone; the record below is all that is left of the failure.
    }
    QZ_LOG(qz::LogLevel::error) << text;
}

void member::Deliver(const FB::JSObjectPtr& callback, const char* name, const FB::VariantList& args,
                     Delivery delivery) {
    // A page that passed no callback gets no answer and causes no failure; the work has been done
    // by then.
    if (!callback) return;
    // The name is that of a method on the page's object, "success" or "error", and the list
    // becomes its arguments.
    if (delivery == Delivery::Queued)
        callback->InvokeAsync(name, args);
    else
        callback->Invoke(name, args);
}

// Delivers before it logs. If the delivery throws, no success is recorded and the exception goes
// on to the caller; in the continuations below it lands in their catch block and is reported as a
// failure. A direct delivery leaves no record.
void member::Succeed(const qz::CheckSite& site, const FB::JSObjectPtr& callback,
                     const FB::VariantList& result, Delivery delivery) {
    Deliver(callback, "success", result, delivery);
    if (delivery == Delivery::Queued)
        QZ_LOG(qz::LogLevel::debug)
            << qz::PositionPrefix(site.file, site.line, site.function) << "success";
}

// Must be called from a catch block, since LadderText raises the current exception again. That
// still works inside the try block here, because no other handler has been entered yet.
void member::Fail(const qz::CheckSite& site, const FB::JSObjectPtr& callback, bool withPosition) {
    std::string text;
    try {
        text = LadderText(qz::QualifiedFunctionName(site.function), withPosition);
    } catch (...) {
        // Building the text can itself fail, for instance for want of memory; the page is then
        // told in general terms.
        text = "Unknown error.\n";
    }
    ReportError(callback, text);
}

namespace {

// The system is at least major.minor, service pack 0.
bool VersionAtLeast(DWORD major, DWORD minor) {
    // Windows compares major, minor and service pack in that order of weight, so 10.0 passes as
    // "at least 6.3" although its minor number is smaller. From Windows 8.1 on the result also
    // depends on the manifest of the host process: without an entry for the newer system, it is
    // seen as 6.2.
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

// Any product type but workstation is a server, domain controllers included.
bool IsServer() {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.wProductType = VER_NT_WORKSTATION;
    ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    // A zero result means "not a workstation", and a call that fails outright is counted the same
    // way.
    return !VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, mask);
}

}  // namespace

// Maps the system to the number the page knows it by, with separate numbers for workstation and
// server. An unlisted version takes the nearest listed one below it: 5.2 passes the test of the
// 5.1 row and gives 7 or 8. Anything older than 5.1 gives 0.
int GetOSVersionCode() {
    struct Row {
        DWORD major, minor;
        int workstation, server;
    };
    static const Row kRows[] = {
        {10, 0, 18, 19}, {6, 3, 17, 16}, {6, 2, 15, 14},
        {6, 1, 13, 12},  {6, 0, 10, 11}, {5, 1, 7, 8},
    };
    // The first match wins and the test is "at least", so the rows must stay ordered from newest
    // to oldest. On 6.1 the rows for 10.0, 6.3 and 6.2 fail and {6, 1, 13, 12} gives 13 for a
    // workstation. With the 5.1 row first, the newer systems would all be reported as 7 or 8.
    for (const Row& row : kRows)
        if (VersionAtLeast(row.major, row.minor)) return IsServer() ? row.server : row.workstation;
    return 0;
}

int TesmarBrowserPluginAPI::OSVersion() const { return GetOSVersionCode(); }
namespace {

struct ProbedCsp {
    int code;
    DWORD type;
    std::wstring name;
};

ProbedCsp ProbeCsp() {
    ProbedCsp probed{0, 0, {}};
    probed.code = qz::Crypt::Csp::ProbeCSPInt(&probed.type, &probed.name);
    return probed;
}

}  // namespace

// Probed once per process; a probe that throws is tried again on the next read. Never
// destroyed: a thread may still read it while the process exits.
int GetCspCode() {
    // The language runs this initialisation once even when several threads arrive together: the
    // others wait until the first probe is finished, then read the same result.
    static const ProbedCsp& probed = *new ProbedCsp(ProbeCsp());
    return probed.code;
}

int TesmarBrowserPluginAPI::CSP() const { return GetCspCode(); }

// Finds out by trying: it opens the user's Software key for writing and closes it again without
// changing anything. Whatever the reason, a failed open is reported as low permissions.
bool TesmarBrowserPluginAPI::IsLowPermisions() const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return true;
    RegCloseKey(key);
    return false;
}

// Answers with two arguments, one text in Latin letters and one in Cyrillic, both through the same
// conversion to UTF-8. The Cyrillic is written as escapes, so it does not depend on the encoding
// of the source.
void TesmarBrowserPluginAPI::TestResult(const FB::VariantMap&, const FB::JSObjectPtr& callback) {
    try {
        FB::VariantList texts{qz::ToUtf8(L"TestString"),
                              qz::ToUtf8(L"\u0422\u0435\u0441\u0442\u043E\u0432\u0430\u044F "
                                         L"\u0421\u0442\u0440\u043E\u043A\u0430")};
        MEMBER_SUCCESS(callback, texts, member::Delivery::Direct);
    }
    MEMBER_CATCH(callback)
}

// The window handle the dialogs are owned by, stored in the copied parameters as "hwnd".
FB::VariantMap TesmarBrowserPluginAPI::WithWindowHandle(const FB::VariantMap& params) const {
    // Works on a copy, because the page's map is const and the handle must not come from the page.
    FB::VariantMap copy = params;
    HWND hwnd = nullptr;
    // The plug-in may be gone by now, as this object holds only a weak reference. The handle then
    // stays null and the dialog has no owner.
    if (auto plugin = m_plugin.lock()) {
        FB::PluginWindow* window = plugin->GetWindow();
        if (auto* win = dynamic_cast<FB::PluginWindowWin*>(window))
            hwnd = win->getHWND();
        else if (auto* windowless = dynamic_cast<FB::PluginWindowlessWin*>(window))
            hwnd = windowless->getHWND();
    }
    // The lookup finds "hwnd" in any letter case: the page's keys of that name all go.
    for (auto it = copy.begin(); it != copy.end();)
        it = qz::IsParameterName(it->first, "hwnd") ? copy.erase(it) : std::next(it);
    // A window handle has 32 significant bits even in a 64-bit process, so it survives the trip
    // through LONG. The members widen it back through intptr_t, which extends the sign as Windows
    // expects.
    copy["hwnd"] = static_cast<LONG>(reinterpret_cast<intptr_t>(hwnd));
    return copy;
}

// Defines the Async member that the constructor registers; it passes the real member, the
// parameters and the callback to member::Launch. A new launched member needs a line in the list
// below and a registration as well as its own definition.
#define LAUNCHER(name)                                                                \
    void TesmarBrowserPluginAPI::name##Async(const FB::VariantMap& params,            \
                                             const FB::JSObjectPtr& callback) const { \
        member::Launch(&TesmarBrowserPluginAPI::name, params, callback);              \
    }
// As LAUNCHER, but the window is looked up while the arguments are built, which is before Launch
// is entered. The member finds the handle among its parameters and need not touch the plug-in.
#define WINDOW_LAUNCHER(name)                                                              \
    void TesmarBrowserPluginAPI::name##Async(const FB::VariantMap& params,                 \
                                             const FB::JSObjectPtr& callback) const {      \
        member::Launch(&TesmarBrowserPluginAPI::name, WithWindowHandle(params), callback); \
    }

// The members that can show a dialog use the window variant: they read "hwnd", which
// WithWindowHandle puts into the map. Moving one of them to the plain launcher would leave it with
// whatever the page sent under that name.
WINDOW_LAUNCHER(OpenFileDialog)
LAUNCHER(ReadFile)
LAUNCHER(WriteFile)
LAUNCHER(GetFileSize)
WINDOW_LAUNCHER(GetCertificate)
WINDOW_LAUNCHER(SelectCertificate)
LAUNCHER(GetCertificateProperties)
LAUNCHER(HashData)
LAUNCHER(SignHash)
LAUNCHER(SignData)
LAUNCHER(EncryptData)
LAUNCHER(DecryptMessage)
LAUNCHER(GetContainerName)
LAUNCHER(Swix_GetProperties)
LAUNCHER(Swix_Personalization)
LAUNCHER(Swix_PinVerify)
LAUNCHER(Swix_Message)

void TesmarBrowserPluginAPI::OpenFileDialog(const FB::VariantMap& params,
                                            const FB::JSObjectPtr& callback) {
    try {
        std::wstring title = qz::GetParameter<std::wstring>(params, "title", true, L"");
        std::wstring filter = qz::GetParameter<std::wstring>(params, "filter", true, L"");
        std::wstring initFileName =
            qz::GetParameter<std::wstring>(params, "initFileName", true, L"");
        int flags = qz::GetParameter<int>(params, "flags", true, 0);
        int hwnd = qz::GetParameter<int>(params, "hwnd", false, 0);
        FB::VariantList files;
        // Each chosen path is converted to UTF-8, the form in which texts go to the page.
        for (const std::wstring& path :
             qz::IO::OpenFileDialog(reinterpret_cast<HWND>(static_cast<intptr_t>(hwnd)), title,
                                    filter, initFileName, static_cast<DWORD>(flags)))
            files.push_back(qz::ToUtf8(path));
        // The list is itself the argument list, not one argument that holds a list: two chosen
        // files call "success" with two arguments, and an empty list calls it with none.
        MEMBER_SUCCESS(callback, files);
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::ReadFile(const FB::VariantMap& params,
                                      const FB::JSObjectPtr& callback) {
    try {
        std::wstring fileName = qz::GetParameter<std::wstring>(params, "fileName", false, L"");
        // The bytes are gone once their text is made: the call holds the file once.
        std::string content64 =
            qz::ToBase64(qz::IO::ReadWholeFile(fileName, qz::IO::kMaxFileForPage));
        // The text is moved into the argument list, as a second copy of a large file's base64
        // would be costly.
        MEMBER_SUCCESS(callback, FB::VariantList{std::move(content64)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::WriteFile(const FB::VariantMap& params,
                                       const FB::JSObjectPtr& callback) {
    try {
        std::wstring fileName = qz::GetParameter<std::wstring>(params, "fileName", false, L"");
        std::wstring data64 = qz::GetParameter<std::wstring>(params, "data64", false, L"");
        // Decoded first: text that is not base64 leaves the file untouched.
        std::vector<BYTE> data = qz::Crypt::FromBase64(data64);
        qz::IO::WriteWholeFile(fileName, data);
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::GetFileSize(const FB::VariantMap& params,
                                         const FB::JSObjectPtr& callback) {
    try {
        std::wstring fileName = qz::GetParameter<std::wstring>(params, "fileName", false, L"");
        boost::filesystem::path p(qz::ToUtf8(fileName));
        uint64_t size = 0;
        // Boost's file errors are caught here and thrown again as Win32 ones, so the page gets a
        // Win32 error for a file that cannot be examined. The new exception leaves this inner
        // block and ends in the member's own handler.
        try {
            // clang-format off
            CHECK_THROW( boost::filesystem::exists( p ), ERROR_FILE_NOT_FOUND );
            // A folder or a device is reported just like a missing file.
            CHECK_THROW( boost::filesystem::is_regular_file( p ), ERROR_FILE_NOT_FOUND );
            // clang-format on
            size = boost::filesystem::file_size(p);
        } catch (const boost::filesystem::filesystem_error& e) {
            throw qz::IO::Win32FileError(e);
        }
        // Sent as decimal text, since a JavaScript number holds whole numbers exactly only up to
        // 2^53 and the size has 64 bits.
        MEMBER_SUCCESS(callback, FB::VariantList{qz::ToDecimalString(size)});
    }
    MEMBER_CATCH(callback)
}

// Strips the spaces that certificate viewers put between the bytes, then checks the length: 40
// characters are the 20 bytes of a SHA-1 hash in hex. "AB CD" followed by 18 more pairs passes and
// comes back without its spaces. The characters are not checked to be hex digits. With optional
// set, an empty text, or one made of spaces, passes and comes back empty.
std::wstring TesmarBrowserPluginAPI::CheckThumbprint(const std::wstring& thumbprint,
                                                     bool optional) {
    std::wstring result = thumbprint;
    result.erase(std::remove(result.begin(), result.end(), L' '), result.end());
    // clang-format off
    CHECK_THROW( result.size() == 40 || (optional && result.empty()), "Wrong thumbprint" );
    // clang-format on
    return result;
}

namespace {

// Owns a certificate context the platform handed out.
using CertificateContext =
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)>;

// Takes over the caller's reference and does not add one, so the caller must not free the context
// too. Null is allowed, as unique_ptr skips the deleter for it.
CertificateContext Own(PCCERT_CONTEXT context) {
    return CertificateContext(context, &CertFreeCertificateContext);
}

// A null identifier matches nothing, so callers may pass what a certificate holds without testing
// it first.
bool OidIs(const char* oid, const char* wanted) {
    return oid && boost::algorithm::iequals(oid, wanted, std::locale());
}

// Identifiers of public key algorithms. They are compared with the certificate's own key, not with
// the algorithm its issuer signed it with.
const char kGost2001[] = "1.2.643.2.2.19";
const char kGost2012_256[] = "1.2.643.7.1.1.1.1";
const char kGost2012_512[] = "1.2.643.7.1.1.1.2";
// Identifier of an extension, not of an algorithm. SelectCertificate takes its presence as the
// mark of a qualified certificate.
const char kSignTool[] = "1.2.643.100.111";

// What the page receives of a certificate: base64 of its whole encoding.
std::string EncodedBase64(PCCERT_CONTEXT certificate) {
    return qz::ToBase64(std::vector<BYTE>(certificate->pbCertEncoded,
                                          certificate->pbCertEncoded + certificate->cbCertEncoded));
}

// The dialog's answer: base64 of the chosen certificate, or "" when the user chose none. A
// dialog that failed (one that could not be shown, say) is the member's failure.
std::string ChooseCertificate(HCERTSTORE store, int hwnd) {
    // The dialog returns a context that the caller must free, so it goes into an owner at once.
    CertificateContext chosen = Own(CryptUIDlgSelectCertificateFromStore(
        store, reinterpret_cast<HWND>(static_cast<intptr_t>(hwnd)), nullptr, nullptr, 0, 0,
        nullptr));
    if (!chosen) {
        // Read before another platform call can replace the thread's last error. Closing the
        // dialog sets ERROR_CANCELLED, which is an answer and not a failure.
        DWORD error = GetLastError();
        if (error != ERROR_CANCELLED) {
            // clang-format off
            LE_SET_CHECK_THROW( error );
            // clang-format on
        }
        return std::string();
    }
    return EncodedBase64(chosen.get());
}

// The page's number goes in unchanged as the flags of the store, so it has to be one of the
// platform's CERT_SYSTEM_STORE values, such as 65536 for the current user.
qz::Crypt::CertificateStore OpenSystemStore(int storeLocation, const std::wstring& storeName) {
    qz::Crypt::CertificateStore store;
    store.Open(CERT_STORE_PROV_SYSTEM_W, 0, 0, static_cast<DWORD>(storeLocation),
               storeName.c_str());
    return store;
}

}  // namespace

// Lets the user pick from a filtered list. The certificates that pass the page's filters are
// linked into a temporary store in memory, and the dialog is shown over that store. The filters
// add up: a certificate must pass each one that is switched on.
void TesmarBrowserPluginAPI::SelectCertificate(const FB::VariantMap& params,
                                               const FB::JSObjectPtr& callback) {
    try {
        int storeLocation = qz::GetParameter<int>(params, "storeLocation", false, 0);
        std::wstring storeName = qz::GetParameter<std::wstring>(params, "storeName", false, L"");
        int hwnd = qz::GetParameter<int>(params, "hwnd", false, 0);
        bool hideExpired = qz::GetParameter<bool>(params, "hideExpired", false, false);
        bool hideNonGost = qz::GetParameter<bool>(params, "hideNonGost", false, false);
        bool hideGost2001 = qz::GetParameter<bool>(params, "hideGost2001", false, false);
        bool hideNonQualified = qz::GetParameter<bool>(params, "hideNonQualified", false, false);

        qz::Crypt::CertificateStore store = OpenSystemStore(storeLocation, storeName);
        // It will hold links to certificates of the system store and not copies of them, so it is
        // let go before the store they belong to.
        qz::Crypt::CertificateStore offered;  // closed first: declared last
        offered.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);

        // Taken once, in UTC, like the validity dates in a certificate, so no time zone enters the
        // comparison and the whole list is judged by the same moment.
        SYSTEMTIME systemTime;
        GetSystemTime(&systemTime);
        FILETIME now;
        LE_CHECK_THROW(SystemTimeToFileTime(&systemTime, &now));

        // Null makes the search start at the first certificate. When a filter below skips one,
        // current still owns it, and the next round hands it back to the search as the place to go
        // on from.
        CertificateContext current = Own(nullptr);
        for (;;) {
            // The platform releases the previous context it is given.
            current = Own(CertFindCertificateInStore(store.Get(), qz::Crypt::Encoding, 0,
                                                     CERT_FIND_ANY, nullptr, current.release()));
            // Null is the end of the list. The previous context is already released by then, so
            // nothing is left to free.
            if (!current) break;
            const CERT_INFO* info = current->pCertInfo;
            const char* keyOid = info->SubjectPublicKeyInfo.Algorithm.pszObjId;
            // A certificate that is not valid yet is hidden too, not just an expired one. The
            // comparison gives 0 when the times are equal, so a certificate is still offered at
            // the exact moment of NotBefore or NotAfter.
            if (hideExpired && (CompareFileTime(&now, &info->NotBefore) == -1 ||
                                CompareFileTime(&now, &info->NotAfter) == 1))
                continue;
            if (hideNonGost && !OidIs(keyOid, kGost2001) && !OidIs(keyOid, kGost2012_256) &&
                !OidIs(keyOid, kGost2012_512))
                continue;
            // Together with hideNonGost this leaves the two 2012 algorithms; alone, it removes the
            // 2001 keys and keeps other kinds such as RSA.
            if (hideGost2001 && OidIs(keyOid, kGost2001)) continue;
            if (hideNonQualified) {
                bool qualified = false;
                // The search stops at the first match. The extension's presence is enough; its
                // content is not read.
                for (DWORD i = 0; i < info->cExtension && !qualified; ++i)
                    qualified = OidIs(info->rgExtension[i].pszObjId, kSignTool);
                if (!qualified) continue;
            }
            // Adds without looking for an equal certificate first, so the offered list mirrors
            // what passed the filters.
            offered.AddCertificateLinkToStore(current.get(), CERT_STORE_ADD_ALWAYS, nullptr);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{ChooseCertificate(offered.Get(), hwnd)});
    }
    MEMBER_CATCH(callback)
}

// Works in two ways: with a thumbprint it looks the certificate up and shows no dialog; without
// one it lets the user choose from the whole store. Unlike SelectCertificate it applies no
// filters. Both ways give the same kind of result, but only the dialog can give an empty one for a
// user who chose nothing.
void TesmarBrowserPluginAPI::GetCertificate(const FB::VariantMap& params,
                                            const FB::JSObjectPtr& callback) {
    try {
        int storeLocation = qz::GetParameter<int>(params, "storeLocation", false, 0);
        std::wstring storeName = qz::GetParameter<std::wstring>(params, "storeName", false, L"");
        std::wstring thumbprint =
            CheckThumbprint(qz::GetParameter<std::wstring>(params, "thumbprint", true, L""), true);
        int hwnd = qz::GetParameter<int>(params, "hwnd", false, 0);

        std::string result;
        if (!thumbprint.empty()) {
            qz::Crypt::X509Certificate certificate = qz::Crypt::FindCertificateByThumbprint(
                static_cast<DWORD>(storeLocation), storeName, thumbprint);
            result = EncodedBase64(certificate.Get());
        } else {
            qz::Crypt::CertificateStore store = OpenSystemStore(storeLocation, storeName);
            result = ChooseCertificate(store.Get(), hwnd);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{result});
    }
    MEMBER_CATCH(callback)
}

namespace {

qz::Crypt::X509Certificate CertificateFromBase64(const std::wstring& certificate64) {
    std::vector<BYTE> bytes = qz::Crypt::FromBase64(certificate64);
    return qz::Crypt::X509Certificate(bytes.data(), static_cast<DWORD>(bytes.size()));
}

// Converts the UTC time by the rules of the given zone for that date, so a summer date gets summer
// time even when it is read in winter. The form is day-month-year with leading zeros: 5 March
// 2020, 9:07:03 gives "05-03-2020 09:07:03".
std::wstring DateText(const FILETIME& time, const TIME_ZONE_INFORMATION& zone) {
    SYSTEMTIME utc, local;
    LE_CHECK_THROW(FileTimeToSystemTime(&time, &utc));
    LE_CHECK_THROW(SystemTimeToTzSpecificLocalTime(&zone, &utc, &local));
    return (boost::wformat(L"%02d-%02d-%04d %02d:%02d:%02d") % local.wDay % local.wMonth %
            local.wYear % local.wHour % local.wMinute % local.wSecond)
        .str();
}

std::wstring NameText(const CERT_NAME_BLOB& name, DWORD type) {
    CERT_NAME_BLOB blob = name;
    DWORD size = LE_CHECK_THROW(CertNameToStrW(qz::Crypt::Encoding, &blob, type, nullptr, 0));
    std::vector<WCHAR> text(size);
    size = LE_CHECK_THROW(CertNameToStrW(qz::Crypt::Encoding, &blob, type, text.data(), size));
    // The count includes the closing zero, which must not end up inside the string: a count of 5
    // is four characters of text.
    return std::wstring(text.data(), size > 0 ? size - 1 : 0);
}

std::wstring CommonName(PCCERT_CONTEXT certificate) {
    char oid[] = "2.5.4.3";
    DWORD size =
        LE_CHECK_THROW(CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0));
    std::vector<WCHAR> text(size);
    size = LE_CHECK_THROW(
        CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, text.data(), size));
    return std::wstring(text.data(), size > 0 ? size - 1 : 0);
}

// SHA-1 over the whole encoded certificate, the same value by which certificates are looked up
// here. The first call yields the hash length, the second the bytes.
std::wstring Thumbprint(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    LE_CHECK_THROW(CryptHashCertificate(0, CALG_SHA1, 0, certificate->pbCertEncoded,
                                        certificate->cbCertEncoded, nullptr, &size));
    std::vector<BYTE> hash(size);
    LE_CHECK_THROW(CryptHashCertificate(0, CALG_SHA1, 0, certificate->pbCertEncoded,
                                        certificate->cbCertEncoded, hash.data(), &size));
    return qz::ToHex(hash.data(), hash.data() + size);
}

std::wstring SerialNumberText(PCCERT_CONTEXT certificate) {
    const CRYPT_INTEGER_BLOB& serial = certificate->pCertInfo->SerialNumber;
    std::vector<BYTE> bytes(serial.pbData, serial.pbData + serial.cbData);
    // The platform stores the number with its lowest byte first, while people read it highest byte
    // first: stored bytes 03 02 01 must be shown as 01 02 03.
    std::reverse(bytes.begin(), bytes.end());
    const DWORD flags = CRYPT_STRING_HEX | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    LE_CHECK_THROW(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags,
                                        nullptr, &size));
    std::vector<WCHAR> text(size);
    LE_CHECK_THROW(CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags,
                                        text.data(), &size));
    // Unlike the name functions above, this one leaves the closing zero out of the size after the
    // second call, so nothing is subtracted. The first call did count it, which is why the buffer
    // is large enough.
    return std::wstring(text.data(), size);
}

// Matches the name without regard to letter case and computes just the value asked for. A name it
// does not know gives an empty text and not a failure, so one misspelt name does not cost the page
// its other properties.
std::wstring PropertyText(const std::wstring& name, PCCERT_CONTEXT certificate,
                          const TIME_ZONE_INFORMATION& zone) {
    auto is = [&](const wchar_t* wanted) {
        return boost::algorithm::iequals(name, wanted, std::locale());
    };
    const CERT_INFO* info = certificate->pCertInfo;
    if (is(L"NotBefore")) return DateText(info->NotBefore, zone);
    if (is(L"NotAfter")) return DateText(info->NotAfter, zone);
    if (is(L"Subject")) return NameText(info->Subject, CERT_X500_NAME_STR);
    if (is(L"SubjectAsOid")) return NameText(info->Subject, CERT_OID_NAME_STR);
    if (is(L"2.5.4.3")) return CommonName(certificate);
    if (is(L"Thumbprint")) return Thumbprint(certificate);
    if (is(L"Issuer")) return NameText(info->Issuer, CERT_X500_NAME_STR);
    if (is(L"IssuerAsOid")) return NameText(info->Issuer, CERT_OID_NAME_STR);
    if (is(L"SerialNumber")) return SerialNumberText(certificate);
    return std::wstring();
}

}  // namespace

void TesmarBrowserPluginAPI::GetCertificateProperties(const FB::VariantMap& params,
                                                      const FB::JSObjectPtr& callback) {
    try {
        std::wstring certificate64 =
            qz::GetParameter<std::wstring>(params, "certificate64", false, L"");
        std::wstring propertyList =
            qz::GetParameter<std::wstring>(params, "propertyList", false, L"");
        qz::Crypt::X509Certificate certificate = CertificateFromBase64(certificate64);

        std::vector<std::wstring> names;
        // Adjacent commas are not merged: "Subject,,NotAfter" gives three names, and the empty one
        // ends up as an empty key with an empty value. An empty list likewise gives one empty
        // name.
        boost::algorithm::split(names, propertyList, boost::algorithm::is_any_of(L","),
                                boost::algorithm::token_compress_off);
        // Read once for the whole list, so that both dates are shown by the same zone rules.
        TIME_ZONE_INFORMATION time_zone_information;
        // clang-format off
        LE_CHECK_THROW( GetTimeZoneInformation( &time_zone_information ) != TIME_ZONE_ID_INVALID );
        // clang-format on

        FB::VariantMap properties;
        for (std::wstring& name : names) {
            boost::algorithm::trim(name, std::locale());
            // The key is the trimmed name in the page's own letter case, so asking for "subject"
            // answers under "subject". The same name given twice leaves one entry.
            properties[qz::ToUtf8(name)] =
                qz::ToUtf8(PropertyText(name, certificate.Get(), time_zone_information));
        }
        MEMBER_SUCCESS(callback, FB::VariantList{properties});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::GetContainerName(const FB::VariantMap& params,
                                              const FB::JSObjectPtr& callback) {
    try {
        std::wstring certificate64 =
            qz::GetParameter<std::wstring>(params, "certificate64", false, L"");
        qz::Crypt::X509Certificate certificate = CertificateFromBase64(certificate64);

        // The platform fills in these three together: the handle, which of the container's keys it
        // is, and whether the handle must be released here.
        HCRYPTPROV provider = 0;
        DWORD keySpec = 0;
        BOOL callerFree = FALSE;
        LE_CHECK_THROW(CryptAcquireCertificatePrivateKey(certificate.Get(), 0, nullptr, &provider,
                                                         &keySpec, &callerFree));
        // The handle is the caller's only when the platform says so.
        struct Release {
            // Guards the calls below: if one of them throws, the destructor still releases the
            // handle. A failure of that release goes unnoticed, since a destructor is no place to
            // throw.
            HCRYPTPROV provider;
            BOOL callerFree;
            ~Release() {
                if (callerFree) CryptReleaseContext(provider, 0);
            }
        } release{provider, callerFree};
        // The first call gives the length of the name, the second the name itself.
        DWORD size = 0;
        LE_CHECK_THROW(CryptGetProvParam(provider, PP_CONTAINER, nullptr, &size, 0));
        std::vector<BYTE> name(size);
        LE_CHECK_THROW(CryptGetProvParam(provider, PP_CONTAINER, name.data(), &size, 0));
        // The name ends at its zero byte, and strnlen keeps the search within the bytes received
        // even if there is none.
        std::string container(reinterpret_cast<const char*>(name.data()),
                              strnlen(reinterpret_cast<const char*>(name.data()), size));
        // On the normal path the handle is released openly, so that a failure reaches the page.
        // The guard is switched off first; otherwise the destructor would release the same handle
        // a second time.
        if (callerFree) {
            release.callerFree = FALSE;
            LE_CHECK_THROW(CryptReleaseContext(provider, 0));
        }
        MEMBER_SUCCESS(callback, FB::VariantList{container});
    }
    MEMBER_CATCH(callback)
}

namespace {

// The certificates of the thumbprint list, in its order: each thumbprint checked and looked
// up in the named store. The first failure ends the search.
std::vector<qz::Crypt::X509Certificate> CertificatesOf(const FB::VariantList& thumbprintList,
                                                       int storeLocation,
                                                       const std::wstring& storeName) {
    // The whole list is converted before the first lookup, so an item that is not text fails the
    // call before a store is searched.
    std::vector<std::wstring> thumbprints;
    for (const FB::variant& item : thumbprintList)
        thumbprints.push_back(item.convert_cast<std::wstring>());
    std::vector<qz::Crypt::X509Certificate> certificates;
    for (const std::wstring& thumbprint : thumbprints)
        certificates.push_back(qz::Crypt::FindCertificateByThumbprint(
            static_cast<DWORD>(storeLocation), storeName,
            TesmarBrowserPluginAPI::CheckThumbprint(thumbprint, false)));
    return certificates;
}

// The data of "data64" through the operation, as base64 text. Each input is let go once it
// is used: the wide text alone is five times the data.
template <class Operation>
std::string Base64Message(std::wstring& data64, Operation operation) {
    std::vector<BYTE> data = qz::Crypt::FromBase64(data64);
    // Swapping with an empty string gives the memory back at once, which clear() need not do. The
    // caller's variable is empty afterwards, so it must not be used again. The data itself must
    // stay until the operation has returned, and is freed before the result is encoded.
    std::wstring().swap(data64);
    std::vector<BYTE> message = operation(data);
    std::vector<BYTE>().swap(data);
    return qz::ToBase64(message);
}

// What a continuation of SignData or EncryptData holds once the thumbprint list is there.
struct Continuation {
    // Its own copy, shared by the copies the promise machinery makes of the continuation.
    std::shared_ptr<const FB::VariantMap> ownParams;
    FB::JSObjectPtr callback;
    qz::CheckSite memberSite;  // the worker's: records and texts name the member
};

// Finishes SignData once the list is there, possibly after SignData has returned. It therefore
// touches nothing but what it holds itself: the copied parameters, the callback and the member's
// site. The remaining parameters are read here, so a mistake in them shows up after the list has
// arrived.
struct SignDataContinuation : Continuation {
    void operator()(const FB::VariantList& thumbprintList) const {
        const FB::VariantMap& params = *ownParams;
        try {
            std::wstring data64 = qz::GetParameter<std::wstring>(params, "data64", false, L"");
            bool detached = qz::GetParameter<bool>(params, "detached", false, false);
            int storeLocation = qz::GetParameter<int>(params, "storeLocation", false, 0);
            std::wstring storeName =
                qz::GetParameter<std::wstring>(params, "storeName", false, L"");
            // The certificates are found before the data is decoded, so a wrong thumbprint fails
            // without the cost of a large decode.
            std::vector<qz::Crypt::X509Certificate> certificates =
                CertificatesOf(thumbprintList, storeLocation, storeName);
            // The lambda refers to local variables, which is sound because Base64Message calls it
            // before returning.
            std::string message64 = Base64Message(data64, [&](const std::vector<BYTE>& data) {
                return qz::Crypt::Sign(data.data(), static_cast<DWORD>(data.size()), certificates,
                                       detached, qz::MakeProgressCallback(callback));
            });
            // The site is put together by hand: the function's name here would be that of the call
            // operator, while logs and pages need the member's name. The file and line are those
            // of this place.
            member::Succeed({__FILE__, __LINE__, memberSite.function, ""}, callback,
                            FB::VariantList{std::move(message64)});
        } catch (...) {
            member::Fail(memberSite, callback, true);
        }
    }
};

// The counterpart for EncryptData, with the same order of steps and the same ownership. It reads
// no "detached" flag, and the certificates go to Encrypt.
struct EncryptDataContinuation : Continuation {
    void operator()(const FB::VariantList& thumbprintList) const {
        const FB::VariantMap& params = *ownParams;
        try {
            std::wstring data64 = qz::GetParameter<std::wstring>(params, "data64", false, L"");
            int storeLocation = qz::GetParameter<int>(params, "storeLocation", false, 0);
            std::wstring storeName =
                qz::GetParameter<std::wstring>(params, "storeName", false, L"");
            std::vector<qz::Crypt::X509Certificate> certificates =
                CertificatesOf(thumbprintList, storeLocation, storeName);
            std::string message64 = Base64Message(data64, [&](const std::vector<BYTE>& data) {
                return qz::Crypt::Encrypt(data.data(), static_cast<DWORD>(data.size()),
                                          certificates, qz::MakeProgressCallback(callback));
            });
            member::Succeed({__FILE__, __LINE__, memberSite.function, ""}, callback,
                            FB::VariantList{std::move(message64)});
        } catch (...) {
            member::Fail(memberSite, callback, true);
        }
    }
};

// Asks for the thumbprint list and hands it to the member's continuation, at once or when
// the browser has delivered it.
template <class MemberContinuation>
FB::Promise<void> WithThumbprints(const qz::CheckSite& site, const FB::VariantMap& params,
                                  const FB::JSObjectPtr& callback) {
    // Everything from copying the parameters to attaching the handlers is inside the try block, so
    // a failure before the list arrives also reaches the page's "error".
    try {
        // The copy of the parameters is made once and shared. The references given here may be
        // gone by the time the promise is settled, so the continuation must not keep them.
        MemberContinuation continuation{
            {std::make_shared<const FB::VariantMap>(params), callback, site}};
        FB::variant thumbprints =
            qz::GetParameter<FB::variant>(params, "thumbprints", false, FB::variant());
        // Turns what the page sent into a promise of a list, so the code below has one path
        // whether the list is at hand or still has to come.
        auto list = thumbprints.convert_cast<FB::Promise<FB::VariantList>>();
        // The second handler runs when the list could not be had. It captures the site and
        // callback by value for the same reason as the continuation.
        return list.then(continuation, [site, callback](std::exception_ptr error) {
            try {
                // The error arrives as a stored pointer. It has to be thrown and caught again so
                // that Fail finds an exception in flight to describe.
                std::rethrow_exception(error);
            } catch (...) {
                member::Fail(site, callback, true);
            }
        });
    } catch (...) {
        member::Fail(site, callback, true);
    }
    // The failure has already gone to the callback, so the caller is given a promise that is
    // settled without an error.
    FB::Deferred<void> done;
    done.resolve();
    return done.promise();
}

}  // namespace

FB::Promise<void> TesmarBrowserPluginAPI::SignData(const FB::VariantMap& params,
                                                   const FB::JSObjectPtr& callback) {
    // The site is taken here and not in the template, so that reports name this member and not the
    // shared helper.
    return WithThumbprints<SignDataContinuation>(MEMBER_SITE, params, callback);
}

FB::Promise<void> TesmarBrowserPluginAPI::EncryptData(const FB::VariantMap& params,
                                                      const FB::JSObjectPtr& callback) {
    return WithThumbprints<EncryptDataContinuation>(MEMBER_SITE, params, callback);
}

// Hashes with the algorithm the page names by its object identifier, or else with the one that
// belongs to the certificate of the given thumbprint. If both are given, the named algorithm
// decides and the certificate is not looked up.
void TesmarBrowserPluginAPI::HashData(const FB::VariantMap& params,
                                      const FB::JSObjectPtr& callback) {
    try {
        std::wstring data64 = qz::GetParameter<std::wstring>(params, "data64", false, L"");
        std::wstring algorithm = qz::GetParameter<std::wstring>(params, "algorithm", false, L"");
        int storeLocation = qz::GetParameter<int>(params, "storeLocation", false, 0);
        std::wstring storeName = qz::GetParameter<std::wstring>(params, "storeName", false, L"");
        // Checked before the choice below, so a thumbprint of the wrong length fails the call even
        // when the algorithm is named.
        std::wstring thumbprint =
            CheckThumbprint(qz::GetParameter<std::wstring>(params, "thumbprint", true, L""), true);
        std::string oid;
        if (!algorithm.empty()) {
            oid = qz::ToUtf8(algorithm);
        } else {
            qz::Crypt::X509Certificate certificate = qz::Crypt::FindCertificateByThumbprint(
                static_cast<DWORD>(storeLocation), storeName, thumbprint);
            // The group restricts the identifier taken from the certificate to hash algorithms.
            oid =
                qz::Crypt::CryptAlgorithmIdentifier(certificate.Get(), CRYPT_HASH_ALG_OID_GROUP_ID)
                    .Oid();
        }
        std::vector<BYTE> data = qz::Crypt::FromBase64(data64);
        // Progress is reported through the same page object that receives the outcome.
        qz::ProgressCallback progress = qz::MakeProgressCallback(callback);
        std::vector<BYTE> hash =
            qz::Crypt::Hash(data.data(), static_cast<DWORD>(data.size()), oid, progress);
        MEMBER_SUCCESS(callback, FB::VariantList{qz::ToBase64(hash)});
    }
    MEMBER_CATCH(callback)
}

// Signs a hash the page already has, such as the base64 that HashData returns; nothing is hashed
// here again. It takes one thumbprint as plain text and not a promised list, so it can answer
// without a continuation.
void TesmarBrowserPluginAPI::SignHash(const FB::VariantMap& params,
                                      const FB::JSObjectPtr& callback) {
    try {
        std::wstring hash64 = qz::GetParameter<std::wstring>(params, "hash64", false, L"");
        int storeLocation = qz::GetParameter<int>(params, "storeLocation", false, 0);
        std::wstring storeName = qz::GetParameter<std::wstring>(params, "storeName", false, L"");
        std::wstring thumbprint = CheckThumbprint(
            qz::GetParameter<std::wstring>(params, "thumbprint", false, L""), false);
        qz::Crypt::X509Certificate certificate = qz::Crypt::FindCertificateByThumbprint(
            static_cast<DWORD>(storeLocation), storeName, thumbprint);
        std::vector<BYTE> hash = qz::Crypt::FromBase64(hash64);
        std::vector<BYTE> message =
            qz::Crypt::SignHash(hash.data(), static_cast<DWORD>(hash.size()), certificate.Get());
        MEMBER_SUCCESS(callback, FB::VariantList{qz::ToBase64(message)});
    }
    MEMBER_CATCH(callback)
}

// The page names a store and not a certificate: Decrypt is handed the open store along with the
// message. The store is opened first, so a wrong store name fails before a large message is
// decoded.
void TesmarBrowserPluginAPI::DecryptMessage(const FB::VariantMap& params,
                                            const FB::JSObjectPtr& callback) {
    try {
        std::wstring message64 = qz::GetParameter<std::wstring>(params, "message64", false, L"");
        int storeLocation = qz::GetParameter<int>(params, "storeLocation", false, 0);
        std::wstring storeName = qz::GetParameter<std::wstring>(params, "storeName", false, L"");
        qz::Crypt::CertificateStore store = OpenSystemStore(storeLocation, storeName);
        std::vector<BYTE> message = qz::Crypt::FromBase64(message64);
        // Each input is let go once it is used: the wide text alone is five times the data.
        std::wstring().swap(message64);
        qz::ProgressCallback progress = qz::MakeProgressCallback(callback);
        std::vector<BYTE> content = qz::Crypt::Decrypt(
            message.data(), static_cast<DWORD>(message.size()), store.Get(), progress);
        // Freed before the content is encoded, so the encrypted message, the content and its
        // base64 text are not all in memory together.
        std::vector<BYTE>().swap(message);
        std::string content64 = qz::ToBase64(content);
        std::vector<BYTE>().swap(content);
        MEMBER_SUCCESS(callback, FB::VariantList{std::move(content64)});
    }
    MEMBER_CATCH(callback)
}

// The members that drive the antifraud terminal. Each call loads the terminal's module,
// finds the one terminal, sends its commands and unloads the module again, before the page
// hears of the outcome. The terminal has one display and one signing session: calls made at
// the same time take turns, each with its whole dialogue from the search for the terminal to
// its last command.

using qz::Pkcs11::AFT_GET_PROPERTIES;
using qz::Pkcs11::AFT_GET_READER_VERSION;
using qz::Pkcs11::AFT_PERFORM_PERSONALIZATION;
using qz::Pkcs11::AFT_PIN_VERIFY;
using qz::Pkcs11::AFT_SWYX_START;
using qz::Pkcs11::AFT_SWYX_STOP;
using qz::Pkcs11::AftPinVerifyArgs;
using qz::Pkcs11::AftPinVerifyResponse;
using qz::Pkcs11::AftProperties;
using qz::Pkcs11::AftSwyxStartArguments;
using qz::Pkcs11::AftVersion;

namespace {

// The name is appended with nothing in between, so the path from GetPath has to end in a
// separator.
std::wstring TerminalModulePath() { return qz::Dll::GetPath() + L"jcPKCS11.dll"; }

// Held by one call's dialogue with the terminal at a time.
std::mutex& TerminalDialogue() {
    // Never destroyed: a detached worker may still hold it at exit.
    static std::mutex* const dialogue = new std::mutex;
    return *dialogue;
}

// Each byte as the character of the same code, so that the page gets the bytes back exactly.
std::string BytesAsText(const uint8_t* data, size_t size) {
    // The length decides and not a zero byte, so zeros are kept. Byte E9 becomes character U+00E9,
    // which travels as two bytes of UTF-8 and is one character of code 233 again in the page.
    return qz::ToUtf8(std::wstring(data, data + size));
}

// The record's field is 32 bits; a wider number fails as it would on a 32-bit unsigned long.
uint32_t GetLanguage(const FB::VariantMap& params) {
    return boost::numeric_cast<uint32_t>(qz::GetParameter<unsigned long>(params, "language"));
}

}  // namespace

// Runs two commands in one dialogue, one for the display's properties and one for the versions,
// and returns both in a single map. If either fails the page gets "error" and no partial map.
void TesmarBrowserPluginAPI::Swix_GetProperties(const FB::VariantMap&,
                                                const FB::JSObjectPtr& callback) {
    try {
        // Declared outside the inner block, because the values must outlive the module and the
        // lock, which both end with that block.
        FB::VariantMap properties;
        {
            // Created before the lock, so it is destroyed after it: at the end of the block the
            // mutex is released first and the module unloaded next. Calls that wait for their turn
            // have loaded the module already.
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();

            // Zeroed first, so a field the terminal does not fill reads as 0 and not as chance
            // memory.
            AftProperties aftProperties = {};
            CK_ULONG size = sizeof(aftProperties);
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_GET_PROPERTIES, 0, 0, (CK_BYTE_PTR)&aftProperties, &size) );
            // clang-format on
            properties["DisplayType"] = qz::ToDecimalString(BYTE(aftProperties.DisplayType));
            properties["LcdMaxCharacters"] = qz::ToDecimalString(aftProperties.LcdMaxCharacters);
            properties["LcdMaxLines"] = qz::ToDecimalString(aftProperties.LcdMaxLines);
            properties["GraphicMaxWidth"] = qz::ToDecimalString(aftProperties.GraphicMaxWidth);
            properties["GraphicMaxHeight"] = qz::ToDecimalString(aftProperties.GraphicMaxHeight);
            // The cast keeps the low eight bits, so the page sees a number from 0 to 255.
            properties["GraphicColorDepth"] =
                qz::ToDecimalString(BYTE(aftProperties.GraphicColorDepth));
            properties["MaxVirtualSize"] = qz::ToDecimalString(aftProperties.MaxVirtualSize);

            AftVersion aftVersion = {};
            // The size goes both ways: in, the room available; out, the length of the answer. The
            // first command has overwritten it, so it must be set again.
            size = sizeof(aftVersion);
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_GET_READER_VERSION, 0, 0, (CK_BYTE_PTR)&aftVersion, &size) );
            // clang-format on
            // Always four characters each, zero bytes included.
            properties["OSVersion"] =
                BytesAsText(aftVersion.OSVersion, sizeof aftVersion.OSVersion);
            properties["ApplicationVersion"] =
                BytesAsText(aftVersion.ApplicationVersion, sizeof aftVersion.ApplicationVersion);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{properties});
    }
    MEMBER_CATCH(callback)
}

// Sends a single command that takes no data and returns none, so "success" has no arguments and
// only the return code tells how it went.
void TesmarBrowserPluginAPI::Swix_Personalization(const FB::VariantMap&,
                                                  const FB::JSObjectPtr& callback) {
    try {
        {
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_PERFORM_PERSONALIZATION, 0, 0, 0, 0) );
            // clang-format on
        }
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Swix_PinVerify(const FB::VariantMap& params,
                                            const FB::JSObjectPtr& callback) {
    try {
        // Parameters are read before the module is loaded and the lock taken, so a wrong one fails
        // at once without waiting behind another call.
        const uint32_t language = GetLanguage(params);
        const auto timeout = qz::GetParameter<unsigned char>(params, "timeout");

        std::string answer;
        {
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            // Held for as long as the PIN command lasts, so other terminal calls wait while the
            // user is typing.
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();

            // The PIN is typed on the terminal's keypad, never given by the page.
            AftPinVerifyArgs pinVerifyArgs = {};
            pinVerifyArgs.language = language;
            pinVerifyArgs.timeout = timeout;
            // Zeroing matters here, because the whole record goes to the page: bytes the terminal
            // left alone arrive as zero characters.
            AftPinVerifyResponse pinVerifyResponse = {};
            CK_ULONG size = sizeof(pinVerifyResponse);
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_PIN_VERIFY, (CK_BYTE_PTR)&pinVerifyArgs, sizeof( pinVerifyArgs ), (CK_BYTE_PTR)&pinVerifyResponse, &size) );
            // clang-format on
            // The whole record, whatever length the terminal reports.
            answer = BytesAsText(pinVerifyResponse.answer, sizeof pinVerifyResponse.answer);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{answer});
    }
    MEMBER_CATCH(callback)
}

// Signs a message on the terminal in three steps that must keep this order: start a session with
// the reference, show the text, then stop, which returns the document and its signature in one
// block. The lock is held across all three, as another call in between would disturb the session.
void TesmarBrowserPluginAPI::Swix_Message(const FB::VariantMap& params,
                                          const FB::JSObjectPtr& callback) {
    try {
        const auto reference = qz::GetParameter<std::wstring>(params, "reference");
        const uint32_t language = GetLanguage(params);
        const auto timeout = qz::GetParameter<unsigned char>(params, "timeout");
        const auto displayIndex = qz::GetParameter<unsigned char>(params, "displayIndex", true, 0);
        const auto text = qz::GetParameter<std::wstring>(params, "text");

        FB::VariantMap result;
        {
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();

            const std::vector<BYTE> referenceBytes = qz::FromHex(reference);
            AftSwyxStartArguments startArguments = {};
            // Fits the reference to the fixed field: a longer one is cut to the field's size, and
            // a shorter one is followed by the zeros already there.
            std::copy_n(referenceBytes.begin(),
                        std::min(referenceBytes.size(), sizeof startArguments.reference),
                        startArguments.reference);

            // Serves both commands. What the start command writes into it is not read; the stop
            // command gets the same buffer with its full size set again.
            std::vector<BYTE> data(qz::Pkcs11::SwyxDataSize, 0);
            CK_ULONG dataLen = data.size();
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_SWYX_START, (CK_BYTE_PTR)&startArguments, sizeof( startArguments ), &data[ 0 ], &dataLen) );
            // clang-format on

            // The display takes the text up to its first zero byte.
            const std::string textUtf8 = qz::WideToUtf8(text);
            // clang-format off
            CK_CHECK_THROW( pkcs11.AftSwyxDisplay( slot, language, timeout, displayIndex, (CK_BYTE_PTR)textUtf8.c_str() ) );
            // clang-format on

            dataLen = data.size();
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_SWYX_STOP, 0, 0, &data[ 0 ], &dataLen) );
            // Both limits must hold before the split below. Too large a length would put the
            // iterators past the end of the buffer, and one smaller than the signature would make
            // the unsigned subtraction wrap to a huge size.
            CHECK_THROW( dataLen <= data.size(), "The terminal's answer overran its buffer." );
            // An answer without a whole signature.
            CHECK_THROW( dataLen >= qz::Pkcs11::SwyxSignatureSize, "string too long" );
            // clang-format on
            const size_t documentSize = dataLen - qz::Pkcs11::SwyxSignatureSize;
            // The signature is the tail of the answer and the document what comes before it. If
            // the signature took 64 bytes and the answer 500, the document would be bytes 0 to 435
            // and the signature bytes 436 to 499.
            const std::vector<BYTE> signature(data.begin() + documentSize, data.begin() + dataLen);

            // The document goes out one character per byte, not decoded as text: a letter that
            // takes two bytes in it arrives as two characters. The page can thus rebuild the
            // terminal's exact bytes.
            result["xml"] = BytesAsText(data.data(), documentSize);
            result["signature"] = qz::ToBase64(signature);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{result});
    }
    MEMBER_CATCH(callback)
}
