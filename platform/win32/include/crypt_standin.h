#pragma once
// Services of the CryptoAPI stand-in that Windows keeps to itself: where its state lives,
// and how a private key gets into a key container (on Windows, the PFX import of the
// certificate manager).
//
// The platform root holds
//   providers.conf                  the table of provider types (DefaultProviderTable
//                                   when the file is absent)
//   user/ and machine/              the current user's and the local machine's part:
//     stores/<name>/<SHA-1>.cer     a system store's certificates (DER) and
//     stores/<name>/<SHA-1>.prop    their key-provider information
//     keys/<provider>/<container>/  a key container: exchange.p8 and signature.p8,
//                                   the keys of AT_KEYEXCHANGE and AT_SIGNATURE (PKCS #8)
// Names are written with every byte outside [A-Za-z0-9_-] as %XX (store names with A-Z
// lower-cased first). Files are replaced atomically.

#include "wincrypt.h"

#include <string>

namespace tesmar::win32 {

// TESMAR_PLATFORM_ROOT, else $XDG_DATA_HOME/tesmar, else ~/.local/share/tesmar; read on
// every call, so that a test can move it.
std::string PlatformRoot();

// The table of provider types in force when the root has no providers.conf:
//
//   [type 80]
//   name = <type name>
//   provider = <provider name>
//   algorithms = CALG_GR3411_2012_256 CALG_G28147 ...   (names of wincrypt.h or 0x...)
//
// Types enumerate in ascending order of their numbers; a provider enumerates its
// algorithms in the order written. A malformed table makes every provider call fail
// with NTE_PROV_TYPE_ENTRY_BAD.
const char* DefaultProviderTable();

// Puts an unencrypted PKCS #8 private key into the key container of hProv under
// dwKeySpec (AT_KEYEXCHANGE or AT_SIGNATURE), replacing the key held there. The key's
// algorithm must be one that the provider's type offers (NTE_BAD_ALGID); a verify
// context has no container (NTE_BAD_KEYSET). Returns FALSE and sets the last error on
// failure.
BOOL ImportPrivateKey(HCRYPTPROV hProv, DWORD dwKeySpec, const BYTE* pbKey, DWORD cbKey);

}  // namespace tesmar::win32
