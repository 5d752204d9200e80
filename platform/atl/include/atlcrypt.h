#pragma once
// ATL's provider wrapper, as far as the system uses it: one provider handle, acquired
// with CryptAcquireContextW and released with CryptReleaseContext. Failures come back as
// the HRESULT of the last error.

#include <windows.h>

namespace ATL {

class CCryptProv {
public:
    HCRYPTPROV m_hProv = 0;

    CCryptProv() noexcept = default;
    CCryptProv(const CCryptProv&) = delete;
    CCryptProv& operator=(const CCryptProv&) = delete;
    ~CCryptProv() noexcept { Release(); }

    HRESULT Initialize(DWORD dwProviderType, LPCWSTR szContainer, LPCWSTR szProvider,
                       DWORD dwFlags) noexcept {
        if (!CryptAcquireContextW(&m_hProv, szContainer, szProvider, dwProviderType, dwFlags)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        return S_OK;
    }

    HRESULT InitVerifyContext(DWORD dwProviderType, LPCWSTR szProvider,
                              DWORD dwFlags = 0) noexcept {
        return Initialize(dwProviderType, nullptr, szProvider, dwFlags | CRYPT_VERIFYCONTEXT);
    }

    // A handle that cannot be released is kept.
    HRESULT Release() noexcept {
        if (m_hProv != 0) {
            if (!CryptReleaseContext(m_hProv, 0)) return HRESULT_FROM_WIN32(GetLastError());
            m_hProv = 0;
        }
        return S_OK;
    }

    HCRYPTPROV GetHandle() const noexcept { return m_hProv; }
};

}  // namespace ATL
