#pragma once
// ATL's owners of OLE Automation strings and variants. A copy that cannot be allocated
// throws CAtlException with E_OUTOFMEMORY.

#include <oleauto.h>
#include <windows.h>

#include "atlexcept.h"

namespace ATL {

// Owns one BSTR.
class CComBSTR {
public:
    BSTR m_str = nullptr;

    CComBSTR() noexcept = default;
    // A copy of the zero-terminated text; a null text gives a null string.
    CComBSTR(LPCOLESTR pSrc) {
        if (pSrc == nullptr) return;
        m_str = SysAllocString(pSrc);
        if (m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
    }
    CComBSTR(const CComBSTR&) = delete;
    CComBSTR& operator=(const CComBSTR&) = delete;
    ~CComBSTR() noexcept { Empty(); }

    void Empty() noexcept {
        SysFreeString(m_str);
        m_str = nullptr;
    }
    unsigned int Length() const noexcept { return SysStringLen(m_str); }
    operator BSTR() const noexcept { return m_str; }
    // For an output argument: the string must be empty, and what the callee puts there
    // belongs to this owner.
    BSTR* operator&() noexcept { return &m_str; }
};

// A VARIANT that clears itself.
class CComVariant : public tagVARIANT {
public:
    CComVariant() noexcept { VariantInit(this); }
    // VT_BSTR with a copy of the text.
    CComVariant(LPCOLESTR lpszSrc) {
        VariantInit(this);
        vt = VT_BSTR;
        bstrVal = SysAllocString(lpszSrc);
        if (bstrVal == nullptr && lpszSrc != nullptr) {
            vt = VT_ERROR;
            scode = E_OUTOFMEMORY;
            AtlThrow(E_OUTOFMEMORY);
        }
    }
    CComVariant(const CComVariant&) = delete;
    CComVariant& operator=(const CComVariant&) = delete;
    ~CComVariant() noexcept { Clear(); }

    HRESULT Clear() noexcept { return VariantClear(this); }
};

}  // namespace ATL
