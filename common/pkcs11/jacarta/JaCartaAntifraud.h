#pragma once
// The antifraud terminal's module: the PKCS #11 module with the extension through which
// every terminal command passes, and the records those commands exchange.

#include "common/pkcs11/Cryptoki.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pkcs11/Pkcs11.h"

namespace qz::Pkcs11 {

// The extension: (slot, command, input, input length, output, output length in and out).
typedef CK_RV (*JC_Antifraud)(CK_SLOT_ID slot, CK_ULONG command, CK_BYTE_PTR input,
                              CK_ULONG inputLength, CK_BYTE_PTR output, CK_ULONG_PTR outputLength);

enum AftCommand : CK_ULONG {
    AFT_GET_READER_VERSION = 0,
    AFT_PIN_VERIFY = 1,
    AFT_SWYX_START = 4,
    AFT_SWYX_STOP = 5,
    AFT_SWYX_DISPLAY = 6,
    AFT_GET_PROPERTIES = 7,
    AFT_PERFORM_PERSONALIZATION = 15,
};

// The records are the terminal's byte layouts: little-endian numbers, natural alignment.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records are little-endian");

struct AftProperties {
    uint8_t DisplayType;
    uint32_t LcdMaxCharacters;
    uint32_t LcdMaxLines;
    uint32_t GraphicMaxWidth;
    uint32_t GraphicMaxHeight;
    uint8_t GraphicColorDepth;
    uint32_t MaxVirtualSize;
};
static_assert(sizeof(AftProperties) == 28);
static_assert(offsetof(AftProperties, LcdMaxCharacters) == 4);
static_assert(offsetof(AftProperties, GraphicColorDepth) == 20);
static_assert(offsetof(AftProperties, MaxVirtualSize) == 24);

// Four single-byte characters each.
struct AftVersion {
    uint8_t OSVersion[4];
    uint8_t ApplicationVersion[4];
};
static_assert(sizeof(AftVersion) == 8);

struct AftPinVerifyArgs {
    uint32_t language;
    uint8_t timeout;
};
static_assert(sizeof(AftPinVerifyArgs) == 8);

struct AftPinVerifyResponse {
    uint8_t answer[32];
};

// The first bytes of the caller's reference.
struct AftSwyxStartArguments {
    uint8_t reference[8];
};

// Followed by the n bytes of the text.
struct AftSwyxDisplayRequest {
    uint8_t timeout;
    uint32_t language;
    uint32_t n;
    uint8_t displayIndex;
};
static_assert(sizeof(AftSwyxDisplayRequest) == 16);
static_assert(offsetof(AftSwyxDisplayRequest, language) == 4);
static_assert(offsetof(AftSwyxDisplayRequest, n) == 8);
static_assert(offsetof(AftSwyxDisplayRequest, displayIndex) == 12);

// Offered to AFT_SWYX_START and AFT_SWYX_STOP.
constexpr size_t SwyxDataSize = 16000;
// What AFT_SWYX_STOP puts after the document.
constexpr size_t SwyxSignatureSize = 64;

class JaCartaAntifraud : public Pkcs11 {
public:
    explicit JaCartaAntifraud(const std::wstring& path);
    ~JaCartaAntifraud() override;

    void Dispose() override;
    // A module without the extension is not left loaded.
    void Load(const std::wstring& path, CK_VOID_PTR pInitArgs) override;
    // The one slot whose reader answers as a terminal; a slot whose answer is a failure
    // rather than "no terminal here" fails the search with that code.
    CK_SLOT_ID GetSoleSlot() override;

    JC_Antifraud GetJC_Antifraud() const;
    // Shows the zero-terminated UTF-8 text; the caller checks the answer, which is
    // CKR_CRYPTOKI_NOT_INITIALIZED while no module is loaded.
    CK_RV AftSwyxDisplay(CK_SLOT_ID slot, uint32_t language, uint8_t timeout, uint8_t displayIndex,
                         CK_BYTE_PTR text);

private:
    JC_Antifraud _JC_Antifraud = nullptr;
};

}  // namespace qz::Pkcs11
