#include "common/pkcs11/jacarta/JaCartaAntifraud.h"

#include <windows.h>

#include <cstring>
#include <exception>
#include <type_traits>
#include <vector>

#include <boost/dll/shared_library.hpp>

#include "common/Check.h"
#include "common/pkcs11/Check.h"

namespace qz::Pkcs11 {

namespace {

// The export's address, or null with the loader's error for a missing export.
JC_Antifraud GetExport(boost::dll::shared_library& library, const char* name) {
    if (!library.has(name)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return &library.get<std::remove_pointer_t<JC_Antifraud>>(name);
}

// What a slot answers when it holds no terminal: a reader that knows no terminal commands,
// an empty slot, something in it that is no terminal, a reader gone since the slots were
// listed. Any other answer is a failure of the module or of the device.
bool HoldsNoTerminal(CK_RV rv) {
    switch (rv) {
        case CKR_FUNCTION_NOT_SUPPORTED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_SLOT_ID_INVALID:
        case CKR_DEVICE_REMOVED:
            return true;
        default:
            return false;
    }
}

}  // namespace

JaCartaAntifraud::JaCartaAntifraud(const std::wstring& path) : Pkcs11(std::wstring()) {
    if (!path.empty()) JaCartaAntifraud::Load(path, nullptr);
}

JaCartaAntifraud::~JaCartaAntifraud() { _JC_Antifraud = nullptr; }

void JaCartaAntifraud::Dispose() {
    Pkcs11::Dispose();
    _JC_Antifraud = nullptr;
}

void JaCartaAntifraud::Load(const std::wstring& path, CK_VOID_PTR pInitArgs) {
    Pkcs11::Load(path, pInitArgs);
    try {
        // clang-format off
        LE_CHECK_THROW( _JC_Antifraud = GetExport( *_library, "JC_Antifraud" ) );
        // clang-format on
    } catch (const std::exception&) {
        Pkcs11::Dispose();
        _JC_Antifraud = nullptr;
        throw;
    }
}

CK_SLOT_ID JaCartaAntifraud::GetSoleSlot() {
    const std::vector<CK_SLOT_ID> slotList = GetSlotList(CK_FALSE);
    // clang-format off
    CHECK_THROW( !slotList.empty(), Exception(CKR_TOKEN_NOT_PRESENT) );
    // clang-format on
    int readersCount = 0;
    CK_SLOT_ID sole = 0;
    for (const CK_SLOT_ID slot : slotList) {
        // Only a terminal answers; the properties themselves are not needed here.
        AftProperties properties = {};
        CK_ULONG length = sizeof(properties);
        const CK_RV rv = _JC_Antifraud(slot, AFT_GET_PROPERTIES, nullptr, 0,
                                       reinterpret_cast<CK_BYTE_PTR>(&properties), &length);
        if (HoldsNoTerminal(rv)) continue;
        // clang-format off
        CK_CHECK_THROW( rv );
        CHECK_THROW( ++readersCount <= 1, Exception(ToWindows1251(L"Работа с несколькими подключенными одновременно Антифрод-терминалами не поддерживается.")) );
        // clang-format on
        sole = slot;
    }
    // clang-format off
    CHECK_THROW( readersCount, Exception(ToWindows1251(L"Не удается найти Антифрод-терминал.")) );
    // clang-format on
    return sole;
}

JC_Antifraud JaCartaAntifraud::GetJC_Antifraud() const { return _JC_Antifraud; }

CK_RV JaCartaAntifraud::AftSwyxDisplay(CK_SLOT_ID slot, uint32_t language, uint8_t timeout,
                                       uint8_t displayIndex, CK_BYTE_PTR text) {
    // No check of its own: the caller checks the answer, this one too.
    if (!_JC_Antifraud) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const size_t n = text ? std::strlen(reinterpret_cast<const char*>(text)) : 0;
    const auto length = static_cast<uint32_t>(n);
    // Field by field into the zero-filled record, so that its padding stays zero.
    std::vector<BYTE> request(sizeof(AftSwyxDisplayRequest) + n, 0);
    request[offsetof(AftSwyxDisplayRequest, timeout)] = timeout;
    std::memcpy(&request[offsetof(AftSwyxDisplayRequest, language)], &language, sizeof language);
    std::memcpy(&request[offsetof(AftSwyxDisplayRequest, n)], &length, sizeof length);
    request[offsetof(AftSwyxDisplayRequest, displayIndex)] = displayIndex;
    if (n) std::memcpy(&request[sizeof(AftSwyxDisplayRequest)], text, n);
    return _JC_Antifraud(slot, AFT_SWYX_DISPLAY, request.data(),
                         static_cast<CK_ULONG>(request.size()), nullptr, nullptr);
}

}  // namespace qz::Pkcs11
