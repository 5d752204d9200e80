#pragma once
// Hashing of data, and a signature over a hash computed elsewhere.

#include <windows.h>

#include <string>
#include <vector>

#include "common/Common.FireBreath.h"

namespace qz::Crypt {

// The hash of Data with the algorithm of this OID, as the first provider type offering it
// computes it. Progress as for Sign. Null Data or an empty OID: ERROR_INVALID_PARAMETER;
// no provider offers the algorithm: NTE_BAD_ALGID (0x80090008).
std::vector<BYTE> Hash(const BYTE* Data, DWORD DataLen, const std::string& Algorithm,
                       ProgressCallback Progress);

// A detached signed message whose one signer, the certificate's key, signs the attributes
// signing time (now) and message digest (the given hash); the certificate goes into the
// message. The hash is meant to be computed with the certificate's hash algorithm; its
// length is not checked.
std::vector<BYTE> SignHash(const BYTE* Hash, DWORD HashLen, PCCERT_CONTEXT Certificate);

}  // namespace qz::Crypt
