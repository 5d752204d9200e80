// CryptEncodeObject for the structures that messages are built from.

#include "crypt_msg.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tesmar::win32::detail {
namespace {

using der::Bytes;

// Small integers stand for the predefined structure types; anything else is an OID text.
bool IsType(LPCSTR structType, LPCSTR predefined) { return structType == predefined; }

// Values up to 0xFFFF are predefined type numbers, not addresses, so they must be ruled out before
// strcmp reads through the pointer.
bool IsOid(LPCSTR structType, const char* oid) {
    return reinterpret_cast<uintptr_t>(structType) > 0xFFFF && std::strcmp(structType, oid) == 0;
}

// Years 1950 to 2049 become a UTCTime with two year digits, others a GeneralizedTime with four: 5
// March 2024, 06:07:08 gives 240305060708Z, and the same moment in 2050 gives 20500305060708Z.
// Fractions of a second are dropped.
bool EncodeTime(const FILETIME& time, Bytes& out) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&time, &st)) return false;
    char text[40];
    if (st.wYear >= 1950 && st.wYear < 2050) {
        std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", st.wYear % 100u, st.wMonth,
                      st.wDay, st.wHour, st.wMinute, st.wSecond);
        out = der::Tlv(0x17, reinterpret_cast<const BYTE*>(text), std::strlen(text));
    } else {
        std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", st.wYear, st.wMonth, st.wDay,
                      st.wHour, st.wMinute, st.wSecond);
        out = der::Tlv(0x18, reinterpret_cast<const BYTE*>(text), std::strlen(text));
    }
    return true;
}

}  // namespace

// Each value must be one whole element.
BOOL EncodeAttribute(const CRYPT_ATTRIBUTE& attribute, Bytes& out) {
    Bytes oid;
    if (!der::EncodeOid(attribute.pszObjId, oid)) return Fail(Code(CRYPT_E_OID_FORMAT));
    // A null array is accepted when the count is zero; the attribute then carries the empty set 31
    // 00.
    if (attribute.cValue != 0 && attribute.rgValue == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<Bytes> values;
    for (DWORD i = 0; i < attribute.cValue; ++i) {
        const CRYPT_ATTR_BLOB& value = attribute.rgValue[i];
        der::Element element;
        if (value.pbData == nullptr ||
            der::ReadElement(value.pbData, value.cbData, element) != der::Read::ok ||
            element.size != value.cbData) {
            return Fail(Code(CRYPT_E_ASN1_BADTAG));
        }
        values.emplace_back(value.pbData, value.pbData + value.cbData);
    }
    // SetOf sorts the values, so their order in rgValue does not affect the result. out is
    // assigned only here, after every check has passed.
    out = der::Constructed(0x30, {oid, der::SetOf(0x31, std::move(values))});
    return TRUE;
}

}  // namespace tesmar::win32::detail

using namespace tesmar::win32::detail;

// The structure is encoded in full before the buffer is looked at, so a size query meets the same
// encoding errors as the real call, and the size it reports is exact.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded) {
    if (pcbEncoded == nullptr || pvStructInfo == nullptr || lpszStructType == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) return Fail(ERROR_FILE_NOT_FOUND);
    Bytes encoded;
    if (IsType(lpszStructType, X509_OCTET_STRING)) {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvStructInfo);
        if (blob->cbData != 0 && blob->pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        encoded = der::Tlv(0x04, blob->pbData, blob->cbData);
    } else if (IsType(lpszStructType, PKCS_ATTRIBUTE)) {
        // EncodeAttribute has already set the last error, so it is passed on untouched, whereas
        // EncodeTime below only returns false and needs a code set here.
        if (!EncodeAttribute(*static_cast<const CRYPT_ATTRIBUTE*>(pvStructInfo), encoded)) {
            return FALSE;
        }
    } else if (IsType(lpszStructType, PKCS_UTC_TIME) ||
               IsOid(lpszStructType, szOID_RSA_signingTime)) {
        if (!EncodeTime(*static_cast<const FILETIME*>(pvStructInfo), encoded)) {
            return Fail(Code(E_INVALIDARG));
        }
    } else {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    const auto size = static_cast<DWORD>(encoded.size());
    if (pbEncoded == nullptr) {
        *pcbEncoded = size;
        return TRUE;
    }
    // The needed size is stored even on failure, so the caller can allocate and retry.
    if (*pcbEncoded < size) {
        *pcbEncoded = size;
        return Fail(ERROR_MORE_DATA);
    }
    std::memcpy(pbEncoded, encoded.data(), size);
    *pcbEncoded = size;
    return TRUE;
}
