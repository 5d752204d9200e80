// Members that forward to the enrolment library.
#include "TesmarBrowserPluginAPI.h"

#define NOT_BUILT_CALLBACK_MEMBER(name)                                  \
    void TesmarBrowserPluginAPI::name(const FB::JSObjectPtr& callback) { \
        NotBuiltMember(callback, __PRETTY_FUNCTION__);                   \
    }
#define NOT_BUILT_PARAMETER_MEMBER(name)                                                        \
    void TesmarBrowserPluginAPI::name(const FB::VariantMap&, const FB::JSObjectPtr& callback) { \
        NotBuiltMember(callback, __PRETTY_FUNCTION__);                                          \
    }

NOT_BUILT_CALLBACK_MEMBER(Enroll_GenerateGuid)
NOT_BUILT_CALLBACK_MEMBER(Enroll_GetKeyUsage)
NOT_BUILT_CALLBACK_MEMBER(Enroll_ProbeCSP)
NOT_BUILT_PARAMETER_MEMBER(Enroll_InstallCertificateInStore)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetCertificatePolicies)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetSubjectSignTool)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetEKU)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetPrivateKeyUsagePeriod)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetPrivateKeyValidityPeriod)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetPrivateKeyValidityPeriodUnits)
NOT_BUILT_PARAMETER_MEMBER(Enroll_InstallCertificateInContainer)
NOT_BUILT_PARAMETER_MEMBER(Enroll_CreateCertificateRequest)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetUniqueContainerName)
NOT_BUILT_CALLBACK_MEMBER(Enroll_ProbeCSPByRegistry)
NOT_BUILT_PARAMETER_MEMBER(Enroll_GetCSPName)
NOT_BUILT_PARAMETER_MEMBER(Enroll_CreateCertificateRequestEx)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_GetSlotList)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_FindSoleToken)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_FindEmptyToken)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_FindTokenBySerial)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_Format)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_GetInfo)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_CreateCertificateRequest)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_InstallCertificate)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_InitializeUserPin)
NOT_BUILT_PARAMETER_MEMBER(qzPKCS11_Sign)
