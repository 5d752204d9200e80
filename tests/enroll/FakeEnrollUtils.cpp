// A scripted stand-in for the enrolment library, for the forwarding frame's tests. It
// writes "load", "unload" and one line per call with its arguments to
// $TESMAR_FAKE_ENROLL_LOG and answers as $TESMAR_FAKE_ENROLL_SCRIPT says:
//   hr = 0x80090016        the HRESULT (S_OK when absent)
//   text = ab\0cd          the text output (\0 a zero character); "null" leaves it null
//   number = -1            the number output
//   variant = empty        leaves a VARIANT output without a string
// A VARIANT argument is given a new string, which the caller must clear. GetSubjectSignTool
// is missing on purpose.
#include <Ordal.EnrollUtils.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Its own encoder: the platform's code-page tables would pin this library in memory, and the
// frame's tests need it to unload.
std::string Utf8(const wchar_t* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void Log(const std::string& line) {
    const char* path = getenv("TESMAR_FAKE_ENROLL_LOG");
    if (path == nullptr) return;
    std::ofstream(path, std::ios::app) << line << "\n";
}

struct Load {
    Load() { Log("load"); }
    ~Load() { Log("unload"); }
} load;

std::map<std::string, std::string> Script() {
    std::map<std::string, std::string> script;
    const char* path = getenv("TESMAR_FAKE_ENROLL_SCRIPT");
    if (path == nullptr) return script;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find(" = ");
        if (equals != std::string::npos) script[line.substr(0, equals)] = line.substr(equals + 3);
    }
    return script;
}

class Call {
public:
    explicit Call(const char* name) : m_line(name), m_script(Script()) {}
    Call& L(long value) { return Add(std::to_string(value)); }
    Call& D(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        return Add(text);
    }
    Call& T(const WCHAR* text) { return Add("T:" + Utf8(text, std::wcslen(text))); }
    Call& B(BSTR text) {
        if (text == nullptr) return Add("B:null");
        return Add("B" + std::to_string(SysStringLen(text)) + ":" + Utf8(text, SysStringLen(text)));
    }
    Call& V(VARIANT* variant) {
        std::string shown = "V" + std::to_string(variant->vt);
        if (variant->vt == VT_BSTR && variant->bstrVal)
            shown += ":" + Utf8(variant->bstrVal, SysStringLen(variant->bstrVal));
        VariantClear(variant);
        variant->vt = VT_BSTR;
        variant->bstrVal = SysAllocString(L"changed by the library");
        return Add(shown);
    }
    HRESULT Answer() {
        Log(m_line);
        const auto hr = m_script.find("hr");
        return hr == m_script.end() ? S_OK
                                    : static_cast<HRESULT>(std::stoul(hr->second, nullptr, 0));
    }
    HRESULT Text(BSTR* out) {
        Add(*out ? "out:set" : "out:null");
        return TextOnly(out);
    }
    HRESULT TextOnly(BSTR* out) {
        const HRESULT hr = Answer();
        if (hr < 0) return hr;
        const std::string text = m_script.count("text") ? m_script["text"] : "text";
        if (text == "null") return hr;
        std::wstring wide;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 2, "\\0") == 0) {
                wide += L'\0';
                ++i;
            } else {
                wide += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
            }
        }
        *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        return hr;
    }
    HRESULT Number(LONG* out) {
        const HRESULT hr = Answer();
        if (hr < 0) return hr;
        *out = m_script.count("number")
                   ? static_cast<LONG>(std::stol(m_script["number"], nullptr, 0))
                   : 7;
        return hr;
    }
    HRESULT Variant(VARIANT* out) {
        Add("out:V" + std::to_string(out->vt));
        if (m_script["variant"] == "empty") return Answer();
        BSTR text = nullptr;
        const HRESULT hr = TextOnly(&text);
        if (hr < 0) return hr;
        out->vt = VT_BSTR;
        out->bstrVal = text;
        return hr;
    }

private:
    Call& Add(const std::string& part) {
        m_line += " " + part;
        return *this;
    }
    std::string m_line;
    std::map<std::string, std::string> m_script;
};

}  // namespace

extern "C" {

HRESULT WINAPI GenerateGuid(LONG zero, BSTR* oid) { return Call("GenerateGuid").L(zero).Text(oid); }
HRESULT WINAPI GetKeyUsage(LONG zero, BSTR* bstr) { return Call("GetKeyUsage").L(zero).Text(bstr); }
HRESULT WINAPI ProbeCSP(LONG zero, LONG* result) {
    return Call("ProbeCSP").L(zero).L(*result).Number(result);
}
HRESULT WINAPI ProbeCSPByRegistry(LONG zero, LONG* result) {
    return Call("ProbeCSPByRegistry").L(zero).L(*result).Number(result);
}
HRESULT WINAPI GetCSPName(LONG zero, LONG csp, BSTR* result) {
    return Call("GetCSPName").L(zero).L(csp).Text(result);
}
HRESULT WINAPI GetCertificatePolicies(LONG zero, LONG policy, BSTR* result) {
    return Call("GetCertificatePolicies").L(zero).L(policy).Text(result);
}
HRESULT WINAPI GetEKU(LONG zero, const WCHAR* oids, BSTR* result) {
    return Call("GetEKU").L(zero).T(oids).Text(result);
}
HRESULT WINAPI GetPrivateKeyValidityPeriodUnits(LONG zero, const WCHAR* units, BSTR* result) {
    return Call("GetPrivateKeyValidityPeriodUnits").L(zero).T(units).Text(result);
}
HRESULT WINAPI GetPrivateKeyValidityPeriod(LONG zero, DWORD count, BSTR* result) {
    return Call("GetPrivateKeyValidityPeriod").L(zero).L(count).Text(result);
}
HRESULT WINAPI GetPrivateKeyUsagePeriod(LONG zero, double begin, double end, BSTR* result) {
    return Call("GetPrivateKeyUsagePeriod").L(zero).D(begin).D(end).Text(result);
}
HRESULT WINAPI GetUniqueContainerName(LONG zero, const WCHAR* containerName, LONG csp,
                                      BSTR* result) {
    return Call("GetUniqueContainerName").L(zero).T(containerName).L(csp).Text(result);
}
HRESULT WINAPI CreateCertificateRequestEx(LONG zero, const WCHAR* subject,
                                          const WCHAR* attributesJson, LONG useExistingKeySet,
                                          const WCHAR* userPin, VARIANT* container,
                                          LONG providerFlags, LONG keySpec, LONG genKeyFlags,
                                          LONG algorithm, LONG csp, BSTR* result) {
    return Call("CreateCertificateRequestEx")
        .L(zero)
        .T(subject)
        .T(attributesJson)
        .L(useExistingKeySet)
        .T(userPin)
        .V(container)
        .L(providerFlags)
        .L(keySpec)
        .L(genKeyFlags)
        .L(algorithm)
        .L(csp)
        .Text(result);
}
HRESULT WINAPI InstallCertificateInContainer(LONG zero, const WCHAR* certificate64,
                                             const WCHAR* pin, VARIANT* container) {
    return Call("InstallCertificateInContainer")
        .L(zero)
        .T(certificate64)
        .T(pin)
        .V(container)
        .Answer();
}
HRESULT WINAPI InstallCertificateInStore(LONG zero, const WCHAR* certificate64,
                                         const WCHAR* containerName, const WCHAR* storeName,
                                         LONG useLocalMachine) {
    return Call("InstallCertificateInStore")
        .L(zero)
        .T(certificate64)
        .T(containerName)
        .T(storeName)
        .L(useLocalMachine)
        .Answer();
}
HRESULT WINAPI qzPKCS11_Sign(LONG zero, LONG Slot, BSTR UserPin, BSTR Certificate64, BSTR Data64,
                             LONG DetachedSignature, BSTR* result) {
    return Call("qzPKCS11_Sign")
        .L(zero)
        .L(Slot)
        .B(UserPin)
        .B(Certificate64)
        .B(Data64)
        .L(DetachedSignature)
        .Text(result);
}
HRESULT WINAPI qzPKCS11_CreateCertificateRequest(LONG zero, LONG Slot, BSTR Subject,
                                                 BSTR AttributesJson, BSTR UserPin, BSTR* result) {
    return Call("qzPKCS11_CreateCertificateRequest")
        .L(zero)
        .L(Slot)
        .B(Subject)
        .B(AttributesJson)
        .B(UserPin)
        .Text(result);
}
HRESULT WINAPI qzPKCS11_InstallCertificate(LONG zero, LONG Slot, BSTR UserPin, BSTR Certificate64,
                                           VARIANT* Id) {
    return Call("qzPKCS11_InstallCertificate")
        .L(zero)
        .L(Slot)
        .B(UserPin)
        .B(Certificate64)
        .V(Id)
        .Answer();
}
HRESULT WINAPI qzPKCS11_InitializeUserPin(LONG zero, LONG Slot, BSTR AdminPin, BSTR UserPin) {
    return Call("qzPKCS11_InitializeUserPin").L(zero).L(Slot).B(AdminPin).B(UserPin).Answer();
}
HRESULT WINAPI qzPKCS11_Format(LONG zero, LONG Slot, BSTR AdminPin, BSTR UserPin, VARIANT* Label) {
    return Call("qzPKCS11_Format").L(zero).L(Slot).B(AdminPin).B(UserPin).V(Label).Answer();
}
HRESULT WINAPI qzPKCS11_GetInfo(LONG zero, LONG Slot, BSTR Parameter, VARIANT* result) {
    return Call("qzPKCS11_GetInfo").L(zero).L(Slot).B(Parameter).Variant(result);
}
HRESULT WINAPI qzPKCS11_FindTokenBySerial(LONG zero, BSTR SerialNumber, VARIANT* Model,
                                          LONG* result) {
    return Call("qzPKCS11_FindTokenBySerial")
        .L(zero)
        .B(SerialNumber)
        .V(Model)
        .L(*result)
        .Number(result);
}
HRESULT WINAPI qzPKCS11_FindEmptyToken(LONG zero, VARIANT* Model, LONG* result) {
    return Call("qzPKCS11_FindEmptyToken").L(zero).V(Model).L(*result).Number(result);
}
HRESULT WINAPI qzPKCS11_FindSoleToken(LONG zero, VARIANT* Model, LONG* result) {
    return Call("qzPKCS11_FindSoleToken").L(zero).V(Model).L(*result).Number(result);
}
HRESULT WINAPI qzPKCS11_GetSlotList(LONG zero, LONG TokenPresent, VARIANT* Model, BSTR* result) {
    return Call("qzPKCS11_GetSlotList").L(zero).L(TokenPresent).V(Model).Text(result);
}
}
