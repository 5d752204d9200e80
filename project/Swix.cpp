// The members that drive the antifraud terminal. Each call loads the terminal's module,
// finds the one terminal, sends its commands and unloads the module again, before the page
// hears of the outcome. The terminal has one display and one signing session: calls made at
// the same time take turns, each with its whole dialogue from the search for the terminal to
// its last command.

#include <boost/numeric/conversion/cast.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/Common.FireBreath.h"
#include "MemberFrame.h"
#include "TesmarBrowserPluginAPI.h"
#include "common/Convert.h"
#include "common/Dll.h"
#include "common/pkcs11/Check.h"
#include "common/pkcs11/jacarta/JaCartaAntifraud.h"

using qz::Pkcs11::AFT_GET_PROPERTIES;
using qz::Pkcs11::AFT_GET_READER_VERSION;
using qz::Pkcs11::AFT_PERFORM_PERSONALIZATION;
using qz::Pkcs11::AFT_PIN_VERIFY;
using qz::Pkcs11::AFT_SWYX_START;
using qz::Pkcs11::AFT_SWYX_STOP;
using qz::Pkcs11::AftPinVerifyArgs;
using qz::Pkcs11::AftPinVerifyResponse;
using qz::Pkcs11::AftProperties;
using qz::Pkcs11::AftSwyxStartArguments;
using qz::Pkcs11::AftVersion;

namespace {

std::wstring TerminalModulePath() { return qz::Dll::GetPath() + L"jcPKCS11.dll"; }

// Held by one call's dialogue with the terminal at a time.
std::mutex& TerminalDialogue() {
    // Never destroyed: a detached worker may still hold it at exit.
    static std::mutex* const dialogue = new std::mutex;
    return *dialogue;
}

// Each byte as the character of the same code, so that the page gets the bytes back exactly.
std::string BytesAsText(const uint8_t* data, size_t size) {
    return qz::ToUtf8(std::wstring(data, data + size));
}

// The record's field is 32 bits; a wider number fails as it would on a 32-bit unsigned long.
uint32_t GetLanguage(const FB::VariantMap& params) {
    return boost::numeric_cast<uint32_t>(qz::GetParameter<unsigned long>(params, "language"));
}

}  // namespace

void TesmarBrowserPluginAPI::Swix_GetProperties(const FB::VariantMap&,
                                                const FB::JSObjectPtr& callback) {
    try {
        FB::VariantMap properties;
        {
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();

            AftProperties aftProperties = {};
            CK_ULONG size = sizeof(aftProperties);
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_GET_PROPERTIES, 0, 0, (CK_BYTE_PTR)&aftProperties, &size) );
            // clang-format on
            properties["DisplayType"] = qz::ToDecimalString(BYTE(aftProperties.DisplayType));
            properties["LcdMaxCharacters"] = qz::ToDecimalString(aftProperties.LcdMaxCharacters);
            properties["LcdMaxLines"] = qz::ToDecimalString(aftProperties.LcdMaxLines);
            properties["GraphicMaxWidth"] = qz::ToDecimalString(aftProperties.GraphicMaxWidth);
            properties["GraphicMaxHeight"] = qz::ToDecimalString(aftProperties.GraphicMaxHeight);
            properties["GraphicColorDepth"] =
                qz::ToDecimalString(BYTE(aftProperties.GraphicColorDepth));
            properties["MaxVirtualSize"] = qz::ToDecimalString(aftProperties.MaxVirtualSize);

            AftVersion aftVersion = {};
            size = sizeof(aftVersion);
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_GET_READER_VERSION, 0, 0, (CK_BYTE_PTR)&aftVersion, &size) );
            // clang-format on
            // Always four characters each, zero bytes included.
            properties["OSVersion"] =
                BytesAsText(aftVersion.OSVersion, sizeof aftVersion.OSVersion);
            properties["ApplicationVersion"] =
                BytesAsText(aftVersion.ApplicationVersion, sizeof aftVersion.ApplicationVersion);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{properties});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Swix_Personalization(const FB::VariantMap&,
                                                  const FB::JSObjectPtr& callback) {
    try {
        {
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_PERFORM_PERSONALIZATION, 0, 0, 0, 0) );
            // clang-format on
        }
        MEMBER_SUCCESS(callback, FB::VariantList{});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Swix_PinVerify(const FB::VariantMap& params,
                                            const FB::JSObjectPtr& callback) {
    try {
        const uint32_t language = GetLanguage(params);
        const auto timeout = qz::GetParameter<unsigned char>(params, "timeout");

        std::string answer;
        {
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();

            // The PIN is typed on the terminal's keypad, never given by the page.
            AftPinVerifyArgs pinVerifyArgs = {};
            pinVerifyArgs.language = language;
            pinVerifyArgs.timeout = timeout;
            AftPinVerifyResponse pinVerifyResponse = {};
            CK_ULONG size = sizeof(pinVerifyResponse);
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_PIN_VERIFY, (CK_BYTE_PTR)&pinVerifyArgs, sizeof( pinVerifyArgs ), (CK_BYTE_PTR)&pinVerifyResponse, &size) );
            // clang-format on
            // The whole record, whatever length the terminal reports.
            answer = BytesAsText(pinVerifyResponse.answer, sizeof pinVerifyResponse.answer);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{answer});
    }
    MEMBER_CATCH(callback)
}

void TesmarBrowserPluginAPI::Swix_Message(const FB::VariantMap& params,
                                          const FB::JSObjectPtr& callback) {
    try {
        const auto reference = qz::GetParameter<std::wstring>(params, "reference");
        const uint32_t language = GetLanguage(params);
        const auto timeout = qz::GetParameter<unsigned char>(params, "timeout");
        const auto displayIndex = qz::GetParameter<unsigned char>(params, "displayIndex", true, 0);
        const auto text = qz::GetParameter<std::wstring>(params, "text");

        FB::VariantMap result;
        {
            qz::Pkcs11::JaCartaAntifraud pkcs11(TerminalModulePath());
            const std::lock_guard<std::mutex> dialogue(TerminalDialogue());
            const CK_SLOT_ID slot = pkcs11.GetSoleSlot();

            const std::vector<BYTE> referenceBytes = qz::FromHex(reference);
            AftSwyxStartArguments startArguments = {};
            std::copy_n(referenceBytes.begin(),
                        std::min(referenceBytes.size(), sizeof startArguments.reference),
                        startArguments.reference);

            std::vector<BYTE> data(qz::Pkcs11::SwyxDataSize, 0);
            CK_ULONG dataLen = data.size();
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_SWYX_START, (CK_BYTE_PTR)&startArguments, sizeof( startArguments ), &data[ 0 ], &dataLen) );
            // clang-format on

            // The display takes the text up to its first zero byte.
            const std::string textUtf8 = qz::WideToUtf8(text);
            // clang-format off
            CK_CHECK_THROW( pkcs11.AftSwyxDisplay( slot, language, timeout, displayIndex, (CK_BYTE_PTR)textUtf8.c_str() ) );
            // clang-format on

            dataLen = data.size();
            // clang-format off
            CK_CHECK_THROW( pkcs11.GetJC_Antifraud()(slot, AFT_SWYX_STOP, 0, 0, &data[ 0 ], &dataLen) );
            CHECK_THROW( dataLen <= data.size(), "The terminal's answer overran its buffer." );
            // An answer without a whole signature.
            CHECK_THROW( dataLen >= qz::Pkcs11::SwyxSignatureSize, "string too long" );
            // clang-format on
            const size_t documentSize = dataLen - qz::Pkcs11::SwyxSignatureSize;
            const std::vector<BYTE> signature(data.begin() + documentSize, data.begin() + dataLen);

            result["xml"] = BytesAsText(data.data(), documentSize);
            result["signature"] = qz::ToBase64(signature);
        }
        MEMBER_SUCCESS(callback, FB::VariantList{result});
    }
    MEMBER_CATCH(callback)
}
