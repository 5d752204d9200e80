#pragma once
// ATL's exception: an HRESULT, thrown by the owners when they cannot allocate. It derives
// from nothing, as ATL's does.

#include <windows.h>

namespace ATL {

class CAtlException {
public:
    HRESULT m_hr;

    CAtlException() noexcept : m_hr(E_FAIL) {}
    explicit CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

}  // namespace ATL
