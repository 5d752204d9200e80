#pragma once
// The check macros of module calls. They write the record of the common family:
//   [file:line] function: CK_CHECK_THROW( expression ) = CKR_... (0x...) - text
// with the return value's text from the category as the tail.

#include <windows.h>

#include "common/pkcs11/Cryptoki.h"

#include <vector>

#include "common/Check.h"
#include "common/pkcs11/Exception.h"

namespace qz::Pkcs11 {

namespace detail {
void LogResult(const CheckSite& site, const char* macro, CK_RV rv);
// Error record " ) = [0x...]", then the exception of rv.
[[noreturn]] void ThrowCallAlloc(const CheckSite& site, CK_RV rv);
void LogCallAlloc(const CheckSite& site, size_t size);
}  // namespace detail

// CK_CHECK: logs the outcome and returns rv; never throws.
CK_RV CkCheck(const CheckSite& site, CK_RV rv);

// CK_CHECK_THROW: as CK_CHECK, then throws Exception(rv) when rv is not CKR_OK.
CK_RV CkCheckThrow(const CheckSite& site, CK_RV rv);

// CALL_ALLOC: the size query with a null buffer, then the call that fills the buffer;
// function(arguments..., buffer, &length).
template <class Function, class... Arguments>
std::vector<BYTE> CallAlloc(const CheckSite& site, Function&& function, Arguments... arguments) {
    CK_ULONG length = 0;
    CK_RV rv = function(arguments..., nullptr, &length);
    if (rv != CKR_OK) detail::ThrowCallAlloc(site, rv);
    std::vector<BYTE> result(length, 0);
    rv = function(arguments..., result.empty() ? nullptr : result.data(), &length);
    if (rv != CKR_OK) detail::ThrowCallAlloc(site, rv);
    if (length < result.size()) result.resize(length);
    detail::LogCallAlloc(site, result.size());
    return result;
}

}  // namespace qz::Pkcs11

#define CK_CHECK(...) ::qz::Pkcs11::CkCheck(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))
#define CK_CHECK_THROW(...) ::qz::Pkcs11::CkCheckThrow(QZ_CHECK_SITE(__VA_ARGS__), (__VA_ARGS__))
// The record names the called function only: CALL_ALLOC( ...->C_Digest ) = ...
#define CALL_ALLOC(function, ...) \
    ::qz::Pkcs11::CallAlloc(QZ_CHECK_SITE(function), function, __VA_ARGS__)
