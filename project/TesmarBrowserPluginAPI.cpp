#include "TesmarBrowserPluginAPI.h"

#include <boost/system/system_error.hpp>

#include "MemberFrame.h"
#include "TesmarBrowserPlugin.h"
#include "common/Convert.h"
#include "common/Log.h"

namespace {
const char kVersion[] = "1.0.42.0";
}

TesmarBrowserPluginAPI::TesmarBrowserPluginAPI(const std::shared_ptr<TesmarBrowserPlugin>& plugin,
                                               const FB::BrowserHostPtr& host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"), m_plugin(plugin), m_host(host) {
    using API = TesmarBrowserPluginAPI;
    registerMethod("Test", FB::make_method(this, &API::Test));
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

    qz::InitLogging();
}

TesmarBrowserPluginAPI::~TesmarBrowserPluginAPI() = default;

// An assignment from the page is accepted and ignored, so the value never changes.
template <class Getter>
void TesmarBrowserPluginAPI::registerReadOnly(const std::string& name, Getter getter) {
    registerProperty(name, {[this, getter]() { return FB::variant((this->*getter)()); },
                            [](const FB::variant&) {}});
}

std::string TesmarBrowserPluginAPI::Version() const { return kVersion; }

std::string TesmarBrowserPluginAPI::Test() {
    try {
        throw FB::script_error(qz::ToUtf8(L"\u042F 32"));
    } catch (const std::wstring& e) {
        std::string text = qz::ToUtf8(e);
        QZ_LOG(qz::LogLevel::error) << "TesmarBrowserPluginAPI::Test: ACTION" << text << "\n";
        throw FB::script_error(text);
    } catch (const FB::script_error& e) {
        std::string text = qz::ToLocaleEncoding(e.what());
        QZ_LOG(qz::LogLevel::error) << "TesmarBrowserPluginAPI::Test: ACTION" << text << "\n";
        throw FB::script_error(text);
    } catch (...) {
        QZ_LOG(qz::LogLevel::error) << "TesmarBrowserPluginAPI::Test: ACTION"
                                    << "ERROR_UNIDENTIFIED_ERROR\n";
        throw FB::script_error(qz::ToLocaleEncoding("ERROR_UNIDENTIFIED_ERROR"));
    }
}

namespace {

// Narrow text of open encoding (UTF-8 or the ANSI code page) as UTF-8.
std::string PageText(const char* text) { return qz::ToUtf8(qz::ToUtf16(text ? text : "")); }

[[noreturn]] void NotBuilt() { throw std::logic_error("this member is not built yet"); }

[[noreturn]] void PropertyNotBuilt(const char* name) {
    throw FB::script_error(std::string("TesmarBrowserPluginAPI::") + name +
                           ": this property is not built yet.");
}

}  // namespace

std::string member::LadderText(const std::string& member, bool withPosition) {
    std::ostringstream out;
    auto head = [&](int line) {
        if (withPosition) out << "[" << __FILE__ << ":" << line << "] ";
        out << member << ": ";
    };
    try {
        throw;
    } catch (const boost::system::system_error& e) {
        head(__LINE__);
        out << "boost::system::system_error = [" << qz::ToHexCode(e.code().value()) << "] \""
            << PageText(e.what()) << "\"";
    } catch (const std::system_error& e) {
        head(__LINE__);
        out << "std::system_error = [" << qz::ToHexCode(e.code().value()) << "] \""
            << PageText(e.what()) << "\"";
    } catch (const FB::script_error& e) {
        head(__LINE__);
        out << "std::script_error = \"" << PageText(e.what()) << "\"";
    } catch (const std::exception& e) {
        head(__LINE__);
        out << "std::exception = \"" << PageText(e.what()) << "\"";
    } catch (const std::wstring& e) {
        head(__LINE__);
        out << "std::wstring = \"" << qz::ToUtf8(e) << "\"";
    } catch (const wchar_t* e) {
        head(__LINE__);
        out << "wchar_t* = \"" << qz::ToUtf8(e ? e : L"") << "\"";
    } catch (const char* e) {
        head(__LINE__);
        out << "char* = \"" << PageText(e) << "\"";
    } catch (...) {
        if (withPosition) head(__LINE__);
        out << "Unknown error.";
    }
    out << "\n";
    return out.str();
}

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
    if (!callback) return;
    if (delivery == Delivery::Queued)
        callback->InvokeAsync(name, args);
    else
        callback->Invoke(name, args);
}

int TesmarBrowserPluginAPI::OSVersion() const { PropertyNotBuilt("OSVersion"); }
int TesmarBrowserPluginAPI::CSP() const { PropertyNotBuilt("CSP"); }
bool TesmarBrowserPluginAPI::IsLowPermisions() const { PropertyNotBuilt("IsLowPermisions"); }

void TesmarBrowserPluginAPI::TestResult(const FB::VariantMap&, const FB::JSObjectPtr& callback) {
    MEMBER_BODY(
        callback,
        [] {
            return FB::VariantList{qz::ToUtf8(L"TestString"),
                                   qz::ToUtf8(L"\u0422\u0435\u0441\u0442\u043E\u0432\u0430\u044F "
                                              L"\u0421\u0442\u0440\u043E\u043A\u0430")};
        },
        member::Delivery::Direct);
}

// The window handle the dialogs are owned by, stored in the copied parameters as "hwnd".
FB::VariantMap TesmarBrowserPluginAPI::WithWindowHandle(const FB::VariantMap& params) const {
    FB::VariantMap copy = params;
    HWND hwnd = nullptr;
    if (auto plugin = m_plugin.lock()) {
        FB::PluginWindow* window = plugin->GetWindow();
        if (auto* win = dynamic_cast<FB::PluginWindowWin*>(window))
            hwnd = win->getHWND();
        else if (auto* windowless = dynamic_cast<FB::PluginWindowlessWin*>(window))
            hwnd = windowless->getHWND();
    }
    copy["hwnd"] = static_cast<LONG>(reinterpret_cast<intptr_t>(hwnd));
    return copy;
}

#define NOT_BUILT_WORKER(name)                                                                  \
    void TesmarBrowserPluginAPI::name(const FB::VariantMap&, const FB::JSObjectPtr& callback) { \
        MEMBER_BODY(callback, []() -> FB::VariantList { NotBuilt(); });                         \
    }
#define LAUNCHER(name)                                                                \
    void TesmarBrowserPluginAPI::name##Async(const FB::VariantMap& params,            \
                                             const FB::JSObjectPtr& callback) const { \
        member::Launch(&TesmarBrowserPluginAPI::name, params, callback);              \
    }
#define WINDOW_LAUNCHER(name)                                                              \
    void TesmarBrowserPluginAPI::name##Async(const FB::VariantMap& params,                 \
                                             const FB::JSObjectPtr& callback) const {      \
        member::Launch(&TesmarBrowserPluginAPI::name, WithWindowHandle(params), callback); \
    }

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

NOT_BUILT_WORKER(OpenFileDialog)
NOT_BUILT_WORKER(ReadFile)
NOT_BUILT_WORKER(WriteFile)
NOT_BUILT_WORKER(GetFileSize)
NOT_BUILT_WORKER(GetCertificate)
NOT_BUILT_WORKER(SelectCertificate)
NOT_BUILT_WORKER(GetCertificateProperties)
NOT_BUILT_WORKER(HashData)
NOT_BUILT_WORKER(SignHash)
NOT_BUILT_WORKER(DecryptMessage)
NOT_BUILT_WORKER(GetContainerName)
NOT_BUILT_WORKER(Swix_GetProperties)
NOT_BUILT_WORKER(Swix_Personalization)
NOT_BUILT_WORKER(Swix_PinVerify)
NOT_BUILT_WORKER(Swix_Message)

FB::Promise<void> TesmarBrowserPluginAPI::SignData(const FB::VariantMap&,
                                                   const FB::JSObjectPtr& callback) {
    MEMBER_BODY(
        callback, []() -> FB::VariantList { NotBuilt(); }, member::Delivery::Queued, true);
    FB::Deferred<void> done;
    done.resolve();
    return done.promise();
}

FB::Promise<void> TesmarBrowserPluginAPI::EncryptData(const FB::VariantMap&,
                                                      const FB::JSObjectPtr& callback) {
    MEMBER_BODY(
        callback, []() -> FB::VariantList { NotBuilt(); }, member::Delivery::Queued, true);
    FB::Deferred<void> done;
    done.resolve();
    return done.promise();
}

void NotBuiltMember(const FB::JSObjectPtr& callback, const char* prettyFunction) {
    member::RunBody(qz::CheckSite{__FILE__, __LINE__, prettyFunction, ""}, callback,
                    []() -> FB::VariantList { NotBuilt(); });
}
