#pragma once
// CMS enveloping for recipient certificates, and the way back.

#include <windows.h>

#include <vector>

#include "common/Common.FireBreath.h"
#include "common/crypt/Crypt.h"

namespace qz::Crypt {

// An enveloped message of Data for every certificate in the list. The content cipher is
// the first encryption algorithm of the first provider type that offers the first
// certificate's key algorithm. Progress as for Sign. Null Data or no certificate:
// ERROR_INVALID_PARAMETER.
std::vector<BYTE> Encrypt(const BYTE* Data, DWORD DataLen,
                          const std::vector<X509Certificate>& Certificates,
                          ProgressCallback Progress);

// The content of an enveloped message, decrypted with the key of the first recipient
// whose certificate CertStore holds. The message is fed in blocks of BlockSize, each
// reported as for Sign (there is no report of 100); the recipient is chosen as soon as the
// message's header is in. None of the recipients in the store: CRYPT_E_RECIPIENT_NOT_FOUND;
// a recipient certificate without its key: the platform's error of the key lookup.
std::vector<BYTE> Decrypt(const BYTE* Message, DWORD MessageLen, HCERTSTORE CertStore,
                          ProgressCallback Progress);

}  // namespace qz::Crypt
