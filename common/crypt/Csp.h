#pragma once
// Which of the known GOST providers is installed.

#include <windows.h>

#include <string>

namespace qz::Crypt {

// 0 none, 1 Crypto-Pro, 2 Crypto-Pro KC1, 0x1002 Crypto-Pro KC2, 4 LISSI-CSP, 8 Infotecs,
// 16 RusCryptography (two names).
typedef int CspCode;

namespace Csp {

// The code of the first provider type, in the platform's order, whose default provider has
// one of the known names exactly; with it its type and name when asked for. Unreadable
// types are skipped; no match gives 0, type 0 and an empty name.
CspCode ProbeCSPInt(DWORD* pdwProvType, std::wstring* pProvName);

}  // namespace Csp
}  // namespace qz::Crypt
