#pragma once
// Every failure a PKCS #11 module reports travels as an error code whose value is the
// CK_RV, in one category whose texts the page finally reads.

#include "common/pkcs11/Cryptoki.h"

#include <string>
#include <system_error>

#include "common/Exception.h"

namespace qz::Pkcs11 {

class Category : public std::error_category {
public:
    const char* name() const noexcept override;
    // The row of the fixed table for the code ("CKR_PIN_INCORRECT (0x000000A0) - ..."), or
    // the fallback text for any other value; Windows-1251 bytes, as the page's ladder expects.
    std::string message(int code) const override;
};

// The one instance, made on first use; every code of this subsystem refers to it.
const Category& GetCategory();

// Windows-1251 bytes of a text of the table's alphabet (ASCII and Cyrillic).
std::string ToWindows1251(const std::wstring& text);

struct Exception : virtual qz::Exception {
    // what() is the code's text alone.
    explicit Exception(CK_RV rv);
    // Code CKR_TOKEN_NOT_RECOGNIZED; what() is the message, ": " and that code's text.
    explicit Exception(const std::string& message);
};

}  // namespace qz::Pkcs11
