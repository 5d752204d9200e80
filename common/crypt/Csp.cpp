/*
 * Finds the first installed provider type whose default provider bears a name from a fixed table.
 * ProbeCSPInt walks the platform's list of types by index and hands each to Recognise, which opens
 * the type's default provider, reads its name and returns the matching table row or null. The
 * first row found ends the walk and supplies code, type and name together.
 */
#include "common/crypt/Csp.h"

#include <cstring>
#include <vector>

#include "common/Check.h"
#include "common/Convert.h"

namespace qz::Crypt::Csp {
namespace {

struct KnownProvider {
    const char* name;
    CspCode code;
};

// Tested in this order; the first that matches decides.
constexpr KnownProvider kKnownProviders[] = {
    {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 1},
    {"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 2},
    {"Crypto-Pro GOST R 34.10-2001 KC2 CSP", 0x1002},
    {"LISSI-CSP", 4},
    {"Infotecs Cryptographic Service Provider", 8},
    {"RusCryptography GOST R 34.10-2001 Cryptographic Service Provider", 16},
    {"RCSP GOST R 34.10-2001", 16},
};

// The known provider that the type's default provider is, or null.
const KnownProvider* Recognise(DWORD dwProvType) {
    HCRYPTPROV provider = 0;
    // With no container name and CRYPT_VERIFYCONTEXT the provider opens without any key container.
    // A type that does not open counts as unknown, so the walk goes on.
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, dwProvType, CRYPT_VERIFYCONTEXT)) {
        return nullptr;
    }
    const KnownProvider* found = nullptr;
    DWORD size = 0;
    if (CryptGetProvParam(provider, PP_NAME, nullptr, &size, 0) && size > 0) {
        std::vector<char> name(size);
        if (CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(name.data()), &size, 0)) {
            // The size counts the terminating zero, so this compares the whole name.
            for (const KnownProvider& known : kKnownProviders) {
                // For "LISSI-CSP" size is 10, so a longer name that merely starts this way differs
                // at the tenth character.
                if (std::strncmp(name.data(), known.name, size) == 0) {
                    found = &known;
                    break;
                }
            }
        }
    }
    CryptReleaseContext(provider, 0);
    return found;
}

}  // namespace

CspCode ProbeCSPInt(DWORD* pdwProvType, std::wstring* pProvName) {
    CspCode csp = 0;
    if (pdwProvType) *pdwProvType = 0;
    if (pProvName) pProvName->clear();
    for (DWORD index = 0;; ++index) {
        DWORD dwProvType = 0;
        DWORD size = 0;
        if (!CryptEnumProviderTypesW(index, nullptr, 0, &dwProvType, nullptr, &size)) {
            // Running off the end of the list is the one expected failure; another error throws
            // instead of passing for "none found".
            LE_CHECK_THROW(GetLastError() == ERROR_NO_MORE_ITEMS);
            break;
        }
        if (const KnownProvider* known = Recognise(dwProvType)) {
            csp = known->code;
            if (pdwProvType) *pdwProvType = dwProvType;
            if (pProvName) *pProvName = qz::ToUtf16(known->name);
            break;
        }
    }
    TRACE((int)csp);
    return csp;
}

}  // namespace qz::Crypt::Csp
