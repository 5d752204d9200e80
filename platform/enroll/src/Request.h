#pragma once
// PKCS #10 requests: the subject and the extensions and attributes of attributesJson,
// signed by whoever holds the private key.

#include <functional>
#include <string>

#include "Support.h"

namespace enroll {

struct SignatureAlgorithm {
    const char* oid;
    bool nullParameters;  // RSA writes NULL parameters, GOST none
};

// Signs the DER of the request's to-be-signed part; gives the signature as it stands in
// the request.
using Signer = std::function<Bytes(const Bytes& toBeSigned)>;

// Checks the subject and attributesJson texts (E_INVALIDARG) before any key is made.
void CheckRequestTexts(const std::wstring& subject, const std::wstring& attributesJson);

// The DER request.
Bytes MakeRequest(const std::wstring& subject, const std::wstring& attributesJson,
                  EVP_PKEY* publicKey, const SignatureAlgorithm& algorithm, const Signer& sign);

}  // namespace enroll
