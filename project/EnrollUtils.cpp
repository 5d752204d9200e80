// Members that forward to the enrolment library: each reads its parameters, loads the
// library, calls one export, checks its HRESULT and hands the answer to the page.
#include "TesmarBrowserPluginAPI.h"

#include <Ordal.EnrollUtils.h>
#include <atlbase.h>
#include <oleauto.h>
#include <windows.h>

#include <string>

#include "JSExceptions.h"
#include "MemberFrame.h"
#include "common/Common.FireBreath.h"
#include "common/Convert.h"
#include "common/Dll.h"
#include "common/pkcs11/Common.Pkcs11.h"
#include "common/pkcs11/Exception.h"

using ATL::CComBSTR;
using ATL::CComVariant;
using qz::Pkcs11::SecretWString;

namespace {

[[noreturn]] void ThrowEnrollUtilsNotFound() {
    throw FB::script_error(qz::ToUtf8(L"Ordal.EnrollUtils.dll not found."));
}

// Loaded anew on every call: each call takes one more reference.
HMODULE LoadEnrollUtils() {
    const std::wstring path = qz::Dll::GetPath() + L"Ordal.EnrollUtils.dll";
    HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr) ThrowEnrollUtilsNotFound();
    return library;
}

// The BSTR copy of a PIN: wiped before it is freed.
class SecretBSTR : public CComBSTR {
public:
    using CComBSTR::CComBSTR;
    ~SecretBSTR() { qz::Pkcs11::Wipe(m_str, SysStringByteLen(m_str)); }
};

// The text up to its first zero character; a null text is empty.
std::string TextOf(BSTR text) { return qz::ToUtf8(text ? std::wstring(text) : std::wstring()); }

std::wstring WideTextOf(const VARIANT& variant) {
    return variant.vt == VT_BSTR && variant.bstrVal ? std::wstring(variant.bstrVal)
                                                    : std::wstring();
}

// The token exports give a module's failure as 0x8004xxxx, the CK_RV in the low 16 bits.
// The page reads such a failure as the module's own, with its text from the PKCS #11 table;
// any other HRESULT is checked as HR_CHECK_THROW checks it.
HRESULT TokenHrCheckThrow(const qz::CheckSite& site, HRESULT hr) {
    const auto value = static_cast<uint32_t>(hr);
    const CK_RV rv = value & 0xFFFF;
    if ((value & 0xFFFF0000u) != 0x80040000u || rv == CKR_OK) return qz::HrCheckThrow(site, hr);
    // The table's texts are Windows-1251 bytes; the record carries them unchanged.
    QZ_LOG(qz::LogLevel::error) << qz::CheckHead{site, "HR_CHECK_THROW"} << " ) = ["
                                << qz::ToHexCode(value) << "] \""
                                << qz::Pkcs11::GetCategory().message(static_cast<int>(rv))
                                << "\"\n";
    throw qz::Pkcs11::Exception(rv);
}

}  // namespace

// HR_CHECK_THROW for the token exports.
#define TOKEN_HR_CHECK_THROW(...) TokenHrCheckThrow(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))

// The export of that name, looked up on each call, with the type the library declares
// (through void (*)(), the generic function pointer type).
#define ENROLL_EXPORT(library, name)     \
    reinterpret_cast<decltype(&::name)>( \
        reinterpret_cast<void (*)()>(LE_CHECK_THROW(GetProcAddress(library, #name))))

// ---- Requests, installation, containers and providers --------------------------------

void TesmarBrowserPluginAPI::Enroll_GetCSPName(const FB::VariantMap& params,
                                               const FB::JSObjectPtr& callback) const {
    try {
        LONG csp = qz::GetParameter<LONG>(params, "csp");
        HMODULE library = LoadEnrollUtils();
        auto GetCSPName = ENROLL_EXPORT(library, GetCSPName);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetCSPName(0, csp, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_ProbeCSPByRegistry(const FB::JSObjectPtr& callback) const {
    try {
        HMODULE library = LoadEnrollUtils();
        auto ProbeCSPByRegistry = ENROLL_EXPORT(library, ProbeCSPByRegistry);
        LONG result = 0;
        // clang-format off
        HR_CHECK_THROW(ProbeCSPByRegistry(0, &result));
        // clang-format on
        CHECK(FreeLibrary(library));
        static const LONG kFlags[] = {0x1,     0x2,     0x4,     0x8,     0x10,
                                      0x10000, 0x20000, 0x40000, 0x80000, 0x100000};
        FB::VariantList flags;
        for (const LONG flag : kFlags)
            if (result & flag) flags.push_back(qz::ToDecimalString(static_cast<int>(flag)));
        MEMBER_SUCCESS(callback, flags);
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GetUniqueContainerName(const FB::VariantMap& params,
                                                           const FB::JSObjectPtr& callback) const {
    try {
        std::wstring containerName = qz::GetParameter<std::wstring>(params, "containerName");
        LONG csp = qz::GetParameter<LONG>(params, "csp");
        HMODULE library = LoadEnrollUtils();
        auto GetUniqueContainerName = ENROLL_EXPORT(library, GetUniqueContainerName);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetUniqueContainerName(0, (WCHAR*)containerName.data(), csp, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_CreateCertificateRequestEx(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        std::wstring subject = qz::GetParameter<std::wstring>(params, "subject");
        std::wstring attributesJson = qz::GetParameter<std::wstring>(params, "attributesJson");
        int useExistingKeySet = qz::GetParameter<int>(params, "useExistingKeySet");
        SecretWString userPin(qz::GetParameter<std::wstring>(params, "userPin"));
        std::wstring containerName = qz::GetParameter<std::wstring>(params, "containerName");
        LONG providerFlags = qz::GetParameter<LONG>(params, "providerFlags");
        LONG keySpec = qz::GetParameter<LONG>(params, "keySpec");
        LONG genKeyFlags = qz::GetParameter<LONG>(params, "genKeyFlags");
        LONG algorithm = qz::GetParameter<LONG>(params, "algorithm");
        LONG csp = qz::GetParameter<LONG>(params, "csp");
        HMODULE library = LoadEnrollUtils();
        auto CreateCertificateRequestEx = ENROLL_EXPORT(library, CreateCertificateRequestEx);
        CComVariant container(containerName.c_str());
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(CreateCertificateRequestEx(0, (WCHAR*)subject.data(), (WCHAR*)attributesJson.data(), useExistingKeySet, (WCHAR*)userPin.data(), &container, providerFlags, keySpec, genKeyFlags, algorithm, csp, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_CreateCertificateRequest(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        std::wstring subject = qz::GetParameter<std::wstring>(params, "subject");
        std::wstring attributesJson = qz::GetParameter<std::wstring>(params, "attributesJson");
        int useExistingKeySet = qz::GetParameter<int>(params, "useExistingKeySet");
        SecretWString userPin(qz::GetParameter<std::wstring>(params, "userPin"));
        std::wstring containerName = qz::GetParameter<std::wstring>(params, "containerName");
        LONG providerFlags = qz::GetParameter<LONG>(params, "providerFlags");
        LONG keySpec = qz::GetParameter<LONG>(params, "keySpec");
        LONG genKeyFlags = qz::GetParameter<LONG>(params, "genKeyFlags");
        LONG algorithm = qz::GetParameter<LONG>(params, "algorithm");
        HMODULE library = LoadEnrollUtils();
        auto CreateCertificateRequestEx = ENROLL_EXPORT(library, CreateCertificateRequestEx);
        CComVariant container(containerName.c_str());
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(CreateCertificateRequestEx(0, (WCHAR*)subject.data(), (WCHAR*)attributesJson.data(), useExistingKeySet, (WCHAR*)userPin.data(), &container, providerFlags, keySpec, genKeyFlags, algorithm, 0, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_InstallCertificateInContainer(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        std::wstring certificate64 = qz::GetParameter<std::wstring>(params, "certificate64");
        SecretWString pin(qz::GetParameter<std::wstring>(params, "pin"));
        std::wstring containerName = qz::GetParameter<std::wstring>(params, "containerName");
        HMODULE library = LoadEnrollUtils();
        auto InstallCertificateInContainer = ENROLL_EXPORT(library, InstallCertificateInContainer);
        CComVariant container(containerName.c_str());
        // clang-format off
        HR_CHECK_THROW(InstallCertificateInContainer(0, (WCHAR*)certificate64.data(), (WCHAR*)pin.data(), &container));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_InstallCertificateInStore(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        std::wstring certificate64 = qz::GetParameter<std::wstring>(params, "certificate64");
        std::wstring containerName = qz::GetParameter<std::wstring>(params, "containerName");
        std::wstring storeName = qz::GetParameter<std::wstring>(params, "storeName");
        int useLocalMachine = qz::GetParameter<int>(params, "useLocalMachine");
        HMODULE library = LoadEnrollUtils();
        auto InstallCertificateInStore = ENROLL_EXPORT(library, InstallCertificateInStore);
        // clang-format off
        HR_CHECK_THROW(InstallCertificateInStore(0, (BSTR)certificate64.data(), (BSTR)containerName.data(), (BSTR)storeName.data(), useLocalMachine));
        // clang-format on
        CHECK(FreeLibrary(library));
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_ProbeCSP(const FB::JSObjectPtr& callback) const {
    try {
        HMODULE library = LoadEnrollUtils();
        auto ProbeCSP = ENROLL_EXPORT(library, ProbeCSP);
        LONG result = 0;
        // clang-format off
        HR_CHECK_THROW(ProbeCSP(0, &result));
        // clang-format on
        CHECK(FreeLibrary(library));
        MEMBER_SUCCESS(callback, FB::VariantList{qz::ToDecimalString(static_cast<int>(result))});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GenerateGuid(const FB::JSObjectPtr& callback) const {
    try {
        HMODULE library = LoadEnrollUtils();
        auto GenerateGuid = ENROLL_EXPORT(library, GenerateGuid);
        CComBSTR oid;
        // clang-format off
        HR_CHECK_THROW(GenerateGuid(0, &oid));
        // clang-format on
        // The text comes from the process-wide allocator and outlives the library.
        CHECK(FreeLibrary(library));
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(oid)});
    }
    MEMBER_CATCH(callback)
}

// ---- Certificate-template values ----------------------------------------------------

void TesmarBrowserPluginAPI::Enroll_GetKeyUsage(const FB::JSObjectPtr& callback) const {
    try {
        HMODULE library = LoadEnrollUtils();
        auto GetKeyUsage = ENROLL_EXPORT(library, GetKeyUsage);
        CComBSTR bstr;
        // clang-format off
        HR_CHECK_THROW(GetKeyUsage(0, &bstr));
        // clang-format on
        CHECK(FreeLibrary(library));
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(bstr)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GetCertificatePolicies(const FB::VariantMap& params,
                                                           const FB::JSObjectPtr& callback) const {
    try {
        LONG policy = qz::GetParameter<LONG>(params, "policy");
        HMODULE library = LoadEnrollUtils();
        auto GetCertificatePolicies = ENROLL_EXPORT(library, GetCertificatePolicies);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetCertificatePolicies(0, policy, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GetSubjectSignTool(const FB::VariantMap& params,
                                                       const FB::JSObjectPtr& callback) const {
    try {
        LONG csp = qz::GetParameter<LONG>(params, "csp");
        HMODULE library = LoadEnrollUtils();
        auto GetSubjectSignTool = ENROLL_EXPORT(library, GetSubjectSignTool);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetSubjectSignTool(0, csp, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GetEKU(const FB::VariantMap& params,
                                           const FB::JSObjectPtr& callback) const {
    try {
        std::wstring oids = qz::GetParameter<std::wstring>(params, "oids");
        HMODULE library = LoadEnrollUtils();
        auto GetEKU = ENROLL_EXPORT(library, GetEKU);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetEKU(0, (WCHAR*)oids.data(), &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GetPrivateKeyUsagePeriod(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        double begin = qz::GetParameter<double>(params, "begin");
        double end = qz::GetParameter<double>(params, "end");
        HMODULE library = LoadEnrollUtils();
        auto GetPrivateKeyUsagePeriod = ENROLL_EXPORT(library, GetPrivateKeyUsagePeriod);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetPrivateKeyUsagePeriod(0, begin, end, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GetPrivateKeyValidityPeriod(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        DWORD count = qz::GetParameter<DWORD>(params, "count");
        HMODULE library = LoadEnrollUtils();
        auto GetPrivateKeyValidityPeriod = ENROLL_EXPORT(library, GetPrivateKeyValidityPeriod);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetPrivateKeyValidityPeriod(0, count, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Enroll_GetPrivateKeyValidityPeriodUnits(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        std::wstring units = qz::GetParameter<std::wstring>(params, "units");
        HMODULE library = LoadEnrollUtils();
        auto GetPrivateKeyValidityPeriodUnits =
            ENROLL_EXPORT(library, GetPrivateKeyValidityPeriodUnits);
        CComBSTR result;
        // clang-format off
        HR_CHECK_THROW(GetPrivateKeyValidityPeriodUnits(0, (WCHAR*)units.data(), &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

// ---- Tokens -------------------------------------------------------------------------

void TesmarBrowserPluginAPI::qzPKCS11_Sign(const FB::VariantMap& params,
                                           const FB::JSObjectPtr& callback) const {
    try {
        LONG Slot = qz::GetParameter<LONG>(params, "Slot");
        SecretWString UserPin(qz::GetParameter<std::wstring>(params, "UserPin"));
        std::wstring Certificate64 = qz::GetParameter<std::wstring>(params, "Certificate64");
        std::wstring Data64 = qz::GetParameter<std::wstring>(params, "Data64");
        int DetachedSignature = qz::GetParameter<int>(params, "DetachedSignature");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_Sign = ENROLL_EXPORT(library, qzPKCS11_Sign);
        SecretBSTR var_UserPin(UserPin.c_str());
        CComBSTR var_Certificate64(Certificate64.c_str());
        CComBSTR var_Data64(Data64.c_str());
        CComBSTR result;
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_Sign(0, Slot, var_UserPin, var_Certificate64, var_Data64, DetachedSignature, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_InitializeUserPin(const FB::VariantMap& params,
                                                        const FB::JSObjectPtr& callback) const {
    try {
        LONG Slot = qz::GetParameter<LONG>(params, "Slot");
        SecretWString AdminPin(qz::GetParameter<std::wstring>(params, "AdminPin"));
        SecretWString UserPin(qz::GetParameter<std::wstring>(params, "UserPin"));
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_InitializeUserPin = ENROLL_EXPORT(library, qzPKCS11_InitializeUserPin);
        SecretBSTR var_AdminPin(AdminPin.c_str());
        SecretBSTR var_UserPin(UserPin.c_str());
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_InitializeUserPin(0, Slot, var_AdminPin, var_UserPin));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_InstallCertificate(const FB::VariantMap& params,
                                                         const FB::JSObjectPtr& callback) const {
    try {
        LONG Slot = qz::GetParameter<LONG>(params, "Slot");
        SecretWString UserPin(qz::GetParameter<std::wstring>(params, "UserPin"));
        std::wstring Certificate64 = qz::GetParameter<std::wstring>(params, "Certificate64");
        std::wstring Id = qz::GetParameter<std::wstring>(params, "Id");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_InstallCertificate = ENROLL_EXPORT(library, qzPKCS11_InstallCertificate);
        SecretBSTR var_UserPin(UserPin.c_str());
        CComBSTR var_Certificate64(Certificate64.c_str());
        CComVariant var_Id(Id.c_str());
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_InstallCertificate(0, Slot, var_UserPin, var_Certificate64, &var_Id));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_CreateCertificateRequest(
    const FB::VariantMap& params, const FB::JSObjectPtr& callback) const {
    try {
        LONG Slot = qz::GetParameter<LONG>(params, "Slot");
        std::wstring Subject = qz::GetParameter<std::wstring>(params, "Subject");
        std::wstring AttributesJson = qz::GetParameter<std::wstring>(params, "AttributesJson");
        SecretWString UserPin(qz::GetParameter<std::wstring>(params, "UserPin"));
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_CreateCertificateRequest =
            ENROLL_EXPORT(library, qzPKCS11_CreateCertificateRequest);
        CComBSTR var_Subject(Subject.c_str());
        CComBSTR var_AttributesJson(AttributesJson.c_str());
        SecretBSTR var_UserPin(UserPin.c_str());
        CComBSTR result;
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_CreateCertificateRequest(0, Slot, var_Subject, var_AttributesJson, var_UserPin, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_GetInfo(const FB::VariantMap& params,
                                              const FB::JSObjectPtr& callback) const {
    try {
        LONG Slot = qz::GetParameter<LONG>(params, "Slot");
        std::wstring Parameter = qz::GetParameter<std::wstring>(params, "Parameter");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_GetInfo = ENROLL_EXPORT(library, qzPKCS11_GetInfo);
        CComBSTR var_Parameter(Parameter.c_str());
        CComVariant result;
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_GetInfo(0, Slot, var_Parameter, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{WideTextOf(result)});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_Format(const FB::VariantMap& params,
                                             const FB::JSObjectPtr& callback) const {
    try {
        LONG Slot = qz::GetParameter<LONG>(params, "Slot");
        SecretWString AdminPin(qz::GetParameter<std::wstring>(params, "AdminPin"));
        SecretWString UserPin(qz::GetParameter<std::wstring>(params, "UserPin"));
        std::wstring Label = qz::GetParameter<std::wstring>(params, "Label");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_Format = ENROLL_EXPORT(library, qzPKCS11_Format);
        SecretBSTR var_AdminPin(AdminPin.c_str());
        SecretBSTR var_UserPin(UserPin.c_str());
        CComVariant var_Label(Label.c_str());
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_Format(0, Slot, var_AdminPin, var_UserPin, &var_Label));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_FindTokenBySerial(const FB::VariantMap& params,
                                                        const FB::JSObjectPtr& callback) const {
    try {
        std::wstring SerialNumber = qz::GetParameter<std::wstring>(params, "SerialNumber");
        std::wstring Model = qz::GetParameter<std::wstring>(params, "Model");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_FindTokenBySerial = ENROLL_EXPORT(library, qzPKCS11_FindTokenBySerial);
        CComBSTR var_SerialNumber(SerialNumber.c_str());
        CComVariant var_Model(Model.c_str());
        LONG result = 0;
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_FindTokenBySerial(0, var_SerialNumber, &var_Model, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{qz::ToDecimalString(static_cast<int>(result))});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_FindEmptyToken(const FB::VariantMap& params,
                                                     const FB::JSObjectPtr& callback) const {
    try {
        std::wstring Model = qz::GetParameter<std::wstring>(params, "Model");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_FindEmptyToken = ENROLL_EXPORT(library, qzPKCS11_FindEmptyToken);
        CComVariant var_Model(Model.c_str());
        LONG result = 0;
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_FindEmptyToken(0, &var_Model, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{qz::ToDecimalString(static_cast<int>(result))});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_FindSoleToken(const FB::VariantMap& params,
                                                    const FB::JSObjectPtr& callback) const {
    try {
        std::wstring Model = qz::GetParameter<std::wstring>(params, "Model");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_FindSoleToken = ENROLL_EXPORT(library, qzPKCS11_FindSoleToken);
        CComVariant var_Model(Model.c_str());
        LONG result = 0;
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_FindSoleToken(0, &var_Model, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{qz::ToDecimalString(static_cast<int>(result))});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::qzPKCS11_GetSlotList(const FB::VariantMap& params,
                                                  const FB::JSObjectPtr& callback) const {
    try {
        int TokenPresent = qz::GetParameter<int>(params, "TokenPresent");
        std::wstring Model = qz::GetParameter<std::wstring>(params, "Model");
        HMODULE library = LoadEnrollUtils();
        auto qzPKCS11_GetSlotList = ENROLL_EXPORT(library, qzPKCS11_GetSlotList);
        CComVariant var_model(Model.c_str());
        CComBSTR result;
        // clang-format off
        TOKEN_HR_CHECK_THROW(qzPKCS11_GetSlotList(0, TokenPresent, &var_model, &result));
        // clang-format on
        MEMBER_SUCCESS(callback, FB::VariantList{TextOf(result)});
    }
    MEMBER_CATCH(callback)
}
