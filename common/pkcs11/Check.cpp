/*
 * Writes the log records behind the module-call macros and turns failed return values into
 * exceptions. CK_CHECK and CK_CHECK_THROW share LogResult, which picks the level by outcome, while
 * CallAlloc reports through its own pair of functions.
 */
#include "common/pkcs11/Check.h"

#include "common/Log.h"

namespace qz::Pkcs11 {

namespace detail {

void LogResult(const CheckSite& site, const char* macro, CK_RV rv) {
    // The category's texts are Windows-1251 bytes; the record carries them unchanged.
    const int code = static_cast<int>(static_cast<uint32_t>(rv));
    if (rv == CKR_OK) {
        QZ_LOG(LogLevel::debug) << CheckHead{site, macro} << " ) = " << GetCategory().message(code)
                                << '\n';
    } else {
        QZ_LOG(LogLevel::error) << CheckHead{site, macro} << " ) = " << GetCategory().message(code)
                                << '\n';
    }
}

// Called for a failure of either step, the size query or the fill, so the record does not tell
// which one it was.
void ThrowCallAlloc(const CheckSite& site, CK_RV rv) {
    QZ_LOG(LogLevel::error) << CheckHead{site, "CALL_ALLOC"} << " ) = ["
                            << ToHexCode(static_cast<uint32_t>(rv)) << "]\n";
    throw Exception(rv);
}

void LogCallAlloc(const CheckSite& site, size_t size) {
    QZ_LOG(LogLevel::debug) << CheckHead{site, "CALL_ALLOC"} << " ) = 0, result.size() = " << size
                            << '\n';
}

}  // namespace detail

CK_RV CkCheck(const CheckSite& site, CK_RV rv) {
    detail::LogResult(site, "CK_CHECK", rv);
    return rv;
}

CK_RV CkCheckThrow(const CheckSite& site, CK_RV rv) {
    // Logged before the throw, so the record exists even if a caller swallows the exception.
    detail::LogResult(site, "CK_CHECK_THROW", rv);
    if (rv != CKR_OK) throw Exception(rv);
    return CKR_OK;
}

}  // namespace qz::Pkcs11
