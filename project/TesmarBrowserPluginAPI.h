// The scriptable object a page sees: every script-visible member of the plug-in.
#pragma once

#include <memory>
#include <string>

#include "BrowserHost.h"
#include "JSAPIAuto.h"
#include "JSObject.h"
#include "Promise.h"

class TesmarBrowserPlugin;

class TesmarBrowserPluginAPI : public FB::JSAPIAuto {
public:
    TesmarBrowserPluginAPI(const std::shared_ptr<TesmarBrowserPlugin>& plugin,
                           const FB::BrowserHostPtr& host);
    ~TesmarBrowserPluginAPI() override;

    // Self test and properties.
    std::string Test();
    std::string Version() const;
    int OSVersion() const;
    int CSP() const;
    bool IsLowPermisions() const;
    void TestResult(const FB::VariantMap& params, const FB::JSObjectPtr& callback);

    // Launchers of the members that run on a worker thread.
    void OpenFileDialogAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void ReadFileAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void WriteFileAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void GetFileSizeAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void GetCertificateAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void SelectCertificateAsync(const FB::VariantMap& params,
                                const FB::JSObjectPtr& callback) const;
    void GetCertificatePropertiesAsync(const FB::VariantMap& params,
                                       const FB::JSObjectPtr& callback) const;
    void HashDataAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void SignHashAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void SignDataAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void EncryptDataAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void DecryptMessageAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void GetContainerNameAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void Swix_GetPropertiesAsync(const FB::VariantMap& params,
                                 const FB::JSObjectPtr& callback) const;
    void Swix_PersonalizationAsync(const FB::VariantMap& params,
                                   const FB::JSObjectPtr& callback) const;
    void Swix_PinVerifyAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void Swix_MessageAsync(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;

    // Workers: each runs on its own thread with its own copies of the arguments.
    static void OpenFileDialog(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void ReadFile(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void WriteFile(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void GetFileSize(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void GetCertificate(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void SelectCertificate(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void GetCertificateProperties(const FB::VariantMap& params,
                                         const FB::JSObjectPtr& callback);
    static void HashData(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void SignHash(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static FB::Promise<void> SignData(const FB::VariantMap& params,
                                      const FB::JSObjectPtr& callback);
    static FB::Promise<void> EncryptData(const FB::VariantMap& params,
                                         const FB::JSObjectPtr& callback);
    static void DecryptMessage(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void GetContainerName(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void Swix_GetProperties(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void Swix_Personalization(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void Swix_PinVerify(const FB::VariantMap& params, const FB::JSObjectPtr& callback);
    static void Swix_Message(const FB::VariantMap& params, const FB::JSObjectPtr& callback);

    // The thumbprint without blanks: 40 characters, or none when optional; otherwise
    // throws "Wrong thumbprint".
    static std::wstring CheckThumbprint(const std::wstring& thumbprint, bool optional);

    // Enrolment library members (main thread).
    void Enroll_GenerateGuid(const FB::JSObjectPtr& callback) const;
    void Enroll_GetKeyUsage(const FB::JSObjectPtr& callback) const;
    void Enroll_ProbeCSP(const FB::JSObjectPtr& callback) const;
    void Enroll_InstallCertificateInStore(const FB::VariantMap& params,
                                          const FB::JSObjectPtr& callback) const;
    void Enroll_GetCertificatePolicies(const FB::VariantMap& params,
                                       const FB::JSObjectPtr& callback) const;
    void Enroll_GetSubjectSignTool(const FB::VariantMap& params,
                                   const FB::JSObjectPtr& callback) const;
    void Enroll_GetEKU(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void Enroll_GetPrivateKeyUsagePeriod(const FB::VariantMap& params,
                                         const FB::JSObjectPtr& callback) const;
    void Enroll_GetPrivateKeyValidityPeriod(const FB::VariantMap& params,
                                            const FB::JSObjectPtr& callback) const;
    void Enroll_GetPrivateKeyValidityPeriodUnits(const FB::VariantMap& params,
                                                 const FB::JSObjectPtr& callback) const;
    void Enroll_InstallCertificateInContainer(const FB::VariantMap& params,
                                              const FB::JSObjectPtr& callback) const;
    void Enroll_CreateCertificateRequest(const FB::VariantMap& params,
                                         const FB::JSObjectPtr& callback) const;
    void Enroll_GetUniqueContainerName(const FB::VariantMap& params,
                                       const FB::JSObjectPtr& callback) const;
    void Enroll_ProbeCSPByRegistry(const FB::JSObjectPtr& callback) const;
    void Enroll_GetCSPName(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void Enroll_CreateCertificateRequestEx(const FB::VariantMap& params,
                                           const FB::JSObjectPtr& callback) const;
    void qzPKCS11_GetSlotList(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void qzPKCS11_FindSoleToken(const FB::VariantMap& params,
                                const FB::JSObjectPtr& callback) const;
    void qzPKCS11_FindEmptyToken(const FB::VariantMap& params,
                                 const FB::JSObjectPtr& callback) const;
    void qzPKCS11_FindTokenBySerial(const FB::VariantMap& params,
                                    const FB::JSObjectPtr& callback) const;
    void qzPKCS11_Format(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void qzPKCS11_GetInfo(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;
    void qzPKCS11_CreateCertificateRequest(const FB::VariantMap& params,
                                           const FB::JSObjectPtr& callback) const;
    void qzPKCS11_InstallCertificate(const FB::VariantMap& params,
                                     const FB::JSObjectPtr& callback) const;
    void qzPKCS11_InitializeUserPin(const FB::VariantMap& params,
                                    const FB::JSObjectPtr& callback) const;
    void qzPKCS11_Sign(const FB::VariantMap& params, const FB::JSObjectPtr& callback) const;

    // A copy of the parameters with "hwnd" set to the plug-in window's handle, or 0; the
    // page's own "hwnd", in any letter case, is dropped.
    FB::VariantMap WithWindowHandle(const FB::VariantMap& params) const;

private:
    template <class Getter>
    void registerReadOnly(const std::string& name, Getter getter);

    std::weak_ptr<TesmarBrowserPlugin> m_plugin;
    FB::BrowserHostPtr m_host;
};

// The OSVersion code: the newest Windows version the system is at least, as a number.
int GetOSVersionCode();
// The CSP code of the installed GOST provider, probed on the first call.
int GetCspCode();
