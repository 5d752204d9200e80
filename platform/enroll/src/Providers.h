#pragma once
// Providers of the CryptoAPI stand-in, by provider code.

#include <string>

#include "Support.h"

namespace enroll {

struct Provider {
    DWORD type;
    std::wstring name;  // the type's default provider
};

// The code of a provider name (0 for none of the known names).
LONG CodeOfName(const std::wstring& name);
// Every installed provider type, in the table's order.
std::vector<Provider> InstalledProviders();
// The provider of a code: NTE_PROV_TYPE_NOT_DEF when none is installed.
Provider ProviderOfCode(LONG csp);

}  // namespace enroll
