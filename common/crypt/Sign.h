#pragma once
// CMS signing of data, with one signer per certificate.

#include <windows.h>

#include <vector>

#include "common/Common.FireBreath.h"
#include "common/crypt/Crypt.h"

namespace qz::Crypt {

// A signed message over Data, one signer per certificate in the given order, each with its
// certificate's private key and the hash algorithm that goes with its key; every
// certificate goes into the message. The signatures cover the content's digest (no signed
// attributes). detached: the message does not carry the content.
//
// The content goes to the platform in blocks of BlockSize; after each block Progress gets
// the share of Data that came before it, in percent (rounded down), and after the last one
// 100. A false answer cancels with ERROR_CANCELLED. Null Data or no certificate:
// ERROR_INVALID_PARAMETER.
std::vector<BYTE> Sign(const BYTE* Data, DWORD DataLen,
                       const std::vector<X509Certificate>& Certificates, bool detached,
                       ProgressCallback Progress);

}  // namespace qz::Crypt
