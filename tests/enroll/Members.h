// The 26 forwarding members with a full set of parameters each, and a page call that
// fits both shapes (parameter methods and callback methods).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "ApiFixture.h"
#include "common/Dll.h"

namespace enrolltest {

// Describes the plug-in's forwarding members as rows of data and calls them in the shape that
// fits. Members() holds the table, Find() picks a row by its name, and Call() reads callbackOnly
// from the row to choose between page.call with a parameter map and a plain Invoke with a
// callback; both ways end in a testbrowser::Answer. UnloadEnrollUtils() and MissingText() do not
// use the table: the first brings the library's reference count in this process down to zero, the
// second builds the error text for an absent key.
struct Member {
    std::string name;
    // Not unique, and not always the name without its prefix: Enroll_CreateCertificateRequest and
    // Enroll_CreateCertificateRequestEx both stand on CreateCertificateRequestEx, and the
    // qzPKCS11_ rows keep their prefix.
    std::string exportName;
    FB::VariantMap params;  // all of them, in the types the member reads
    // Set on the rows with an empty map; Call() then ignores whatever parameters it is handed.
    bool callbackOnly;
    bool releases;  // gives its library reference back after success
};

// The table is built on the first call and lives until the process ends, so references to its
// rows, such as those Find() returns, stay valid.
inline const std::vector<Member>& Members() {
    using M = FB::VariantMap;
    // The two flags at the end of a row go by position, callbackOnly before releases, and swapping
    // them still compiles. Enroll_InstallCertificateInStore ends in false, true: it takes
    // parameters and gives its reference back. The two request rows share an export but not a map:
    // the Ex row has ten keys, the other has nine, without csp.
    static const std::vector<Member> members = {
        {"Enroll_GenerateGuid", "GenerateGuid", {}, true, true},
        {"Enroll_GetKeyUsage", "GetKeyUsage", {}, true, true},
        {"Enroll_ProbeCSP", "ProbeCSP", {}, true, true},
        {"Enroll_ProbeCSPByRegistry", "ProbeCSPByRegistry", {}, true, true},
        {"Enroll_InstallCertificateInStore", "InstallCertificateInStore",
         M{{"certificate64", "Q0VSVA=="},
           {"containerName", "c1"},
           {"storeName", "My"},
           {"useLocalMachine", 1}},
         false, true},
        {"Enroll_GetCertificatePolicies", "GetCertificatePolicies", M{{"policy", 2}}, false, false},
        {"Enroll_GetSubjectSignTool", "GetSubjectSignTool", M{{"csp", 4}}, false, false},
        {"Enroll_GetEKU", "GetEKU", M{{"oids", "1.3.6.1.5.5.7.3.2"}}, false, false},
        {"Enroll_GetPrivateKeyUsagePeriod", "GetPrivateKeyUsagePeriod",
         M{{"begin", 45000.5}, {"end", 45365.25}}, false, false},
        {"Enroll_GetPrivateKeyValidityPeriod", "GetPrivateKeyValidityPeriod", M{{"count", 3}},
         false, false},
        {"Enroll_GetPrivateKeyValidityPeriodUnits", "GetPrivateKeyValidityPeriodUnits",
         M{{"units", "Years"}}, false, false},
        {"Enroll_InstallCertificateInContainer", "InstallCertificateInContainer",
         M{{"certificate64", "Q0VSVA=="}, {"pin", "1234"}, {"containerName", "c1"}}, false, false},
        {"Enroll_CreateCertificateRequest", "CreateCertificateRequestEx",
         M{{"subject", "CN=A"},
           {"attributesJson", "{}"},
           {"useExistingKeySet", 0},
           {"userPin", ""},
           {"containerName", "c1"},
           {"providerFlags", 32},
           {"keySpec", 2},
           {"genKeyFlags", 0x08000001},
           {"algorithm", 0x2e49}},
         false, false},
        {"Enroll_GetUniqueContainerName", "GetUniqueContainerName",
         M{{"containerName", "c1"}, {"csp", 16}}, false, false},
        {"Enroll_GetCSPName", "GetCSPName", M{{"csp", 2}}, false, false},
        {"Enroll_CreateCertificateRequestEx", "CreateCertificateRequestEx",
         M{{"subject", "CN=A"},
           {"attributesJson", "{}"},
           {"useExistingKeySet", 1},
           {"userPin", "pin"},
           {"containerName", "c1"},
           {"providerFlags", 0},
           {"keySpec", 1},
           {"genKeyFlags", 0},
           {"algorithm", 0},
           {"csp", 8}},
         false, false},
        {"qzPKCS11_GetSlotList", "qzPKCS11_GetSlotList", M{{"TokenPresent", 1}, {"Model", ""}},
         false, false},
        {"qzPKCS11_FindSoleToken", "qzPKCS11_FindSoleToken", M{{"Model", "JaCarta"}}, false, false},
        {"qzPKCS11_FindEmptyToken", "qzPKCS11_FindEmptyToken", M{{"Model", ""}}, false, false},
        {"qzPKCS11_FindTokenBySerial", "qzPKCS11_FindTokenBySerial",
         M{{"SerialNumber", "123"}, {"Model", ""}}, false, false},
        {"qzPKCS11_Format", "qzPKCS11_Format",
         M{{"Slot", 5}, {"AdminPin", "8765"}, {"UserPin", "1234"}, {"Label", "L"}}, false, false},
        {"qzPKCS11_GetInfo", "qzPKCS11_GetInfo", M{{"Slot", 5}, {"Parameter", "label"}}, false,
         false},
        {"qzPKCS11_CreateCertificateRequest", "qzPKCS11_CreateCertificateRequest",
         M{{"Slot", 5}, {"Subject", "CN=A"}, {"AttributesJson", ""}, {"UserPin", "1234"}}, false,
         false},
        {"qzPKCS11_InstallCertificate", "qzPKCS11_InstallCertificate",
         M{{"Slot", 5}, {"UserPin", "1234"}, {"Certificate64", "Q0VSVA=="}, {"Id", "cert"}}, false,
         false},
        {"qzPKCS11_InitializeUserPin", "qzPKCS11_InitializeUserPin",
         M{{"Slot", 5}, {"AdminPin", "8765"}, {"UserPin", "1234"}}, false, false},
        {"qzPKCS11_Sign", "qzPKCS11_Sign",
         M{{"Slot", 5},
           {"UserPin", "1234"},
           {"Certificate64", "Q0VSVA=="},
           {"Data64", "REFUQQ=="},
           {"DetachedSignature", 1}},
         false, false},
    };
    return members;
}

// Compares the exact name, case included. An unknown name throws, so a mistyped one cannot pass
// for another row.
inline const Member& Find(const std::string& name) {
    for (const Member& m : Members())
        if (m.name == name) return m;
    throw std::runtime_error("no member " + name);
}

// Calls a parameter method with the map, a callback method with the callback alone.
inline testbrowser::Answer Call(testbrowser::Page& page, const Member& member,
                                const FB::VariantMap& params) {
    if (!member.callbackOnly) return page.call(member.name, params);
    // A callback method gets the callback as its sole argument, so the answer has to be picked out
    // of the calls recorded on it.
    auto cb = page.newCallback();
    page.api->Invoke(member.name, FB::VariantList{FB::variant(cb)});
    // Looks through all recorded calls again at every check, and a call by another name does not
    // end the wait.
    page.host->runUntil([&] {
        for (const auto& c : cb->calls())
            if (c.name == "success" || c.name == "error") return true;
        return false;
    });
    page.host->runPending();
    // The first success or error in order of arrival is the answer; one that follows it is not
    // looked at.
    for (const auto& c : cb->calls())
        if (c.name == "success" || c.name == "error") return {c.name, c.args};
    // Records the failure without leaving the function, so the caller goes on with an empty
    // Answer.
    ADD_FAILURE() << member.name << " got no answer";
    return {};
}
inline testbrowser::Answer Call(testbrowser::Page& page, const Member& member) {
    return Call(page, member, member.params);
}

// Gives back every reference this process holds on the library beside the plug-in, so that a
// test starts with it unloaded whatever ran before it: the members that keep theirs keep it
// for the life of the process.
inline void UnloadEnrollUtils() {
    const std::wstring path = qz::Dll::GetPath() + L"Ordal.EnrollUtils.dll";
    // Loading by path yields the handle even if the caller has none, at the cost of one more
    // reference, which the loop below gives back with the rest.
    HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr) return;
    // FreeLibrary succeeds as long as a reference is left and fails on the handle once the library
    // is gone. With two references held before, the load makes three: three calls succeed and the
    // fourth ends the loop.
    while (FreeLibrary(library)) {
    }
}

// The text of a missing parameter, as the page gets it.
inline std::string MissingText(const std::string& member, const std::string& key) {
    // The key stands in quotes inside the quoted message, and the newline belongs to the text. For
    // Enroll_GetEKU and oids the middle part reads: "Cant find parameter "oids"."
    return "TesmarBrowserPluginAPI::" + member + ": std::wstring = \"Cant find parameter \"" + key +
           "\".\"\n";
}

}  // namespace enrolltest
