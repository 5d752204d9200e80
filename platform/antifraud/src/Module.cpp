// The antifraud terminal's PKCS #11 module: the Cryptoki functions a client needs to find
// the terminal's slot, and the JC_Antifraud extension that carries the terminal's commands.

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Terminal.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace tesmar::antifraud {

namespace {

// Record layouts of the terminal's commands.
constexpr CK_ULONG kVersionSize = 8;
constexpr CK_ULONG kPinVerifyArgsSize = 8;
constexpr CK_ULONG kPinVerifyResponseSize = 32;
constexpr CK_ULONG kStartArgumentsSize = 8;
constexpr CK_ULONG kDisplayHeadSize = 16;
constexpr CK_ULONG kPropertiesSize = 28;
constexpr size_t kSignatureSize = 64;

enum Command : CK_ULONG {
    AFT_GET_READER_VERSION = 0,
    AFT_PIN_VERIFY = 1,
    AFT_SWYX_START = 4,
    AFT_SWYX_STOP = 5,
    AFT_SWYX_DISPLAY = 6,
    AFT_GET_PROPERTIES = 7,
    AFT_PERFORM_PERSONALIZATION = 15,
};

const char* CommandName(CK_ULONG command) {
    switch (command) {
        case AFT_GET_READER_VERSION:
            return "AFT_GET_READER_VERSION";
        case AFT_PIN_VERIFY:
            return "AFT_PIN_VERIFY";
        case AFT_SWYX_START:
            return "AFT_SWYX_START";
        case AFT_SWYX_STOP:
            return "AFT_SWYX_STOP";
        case AFT_SWYX_DISPLAY:
            return "AFT_SWYX_DISPLAY";
        case AFT_GET_PROPERTIES:
            return "AFT_GET_PROPERTIES";
        case AFT_PERFORM_PERSONALIZATION:
            return "AFT_PERFORM_PERSONALIZATION";
        default:
            return "unknown";
    }
}

// A signed display session: what it has shown so far.
struct Swyx {
    Bytes reference;
    std::string pages;  // XML elements
};

// Everything between C_Initialize and C_Finalize; the terminal serves one command at a time.
struct Module {
    std::unique_ptr<Key> key;
    std::map<CK_SLOT_ID, Swyx> sessions;
};

std::mutex g_mutex;
std::unique_ptr<Module> g_module;

void Put32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void Pad(CK_UTF8CHAR* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The PKCS #11 output convention: a null buffer asks for the size.
CK_RV Output(const Bytes& answer, CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
    if (!outputLength) return CKR_ARGUMENTS_BAD;
    if (!output) {
        *outputLength = answer.size();
        return CKR_OK;
    }
    if (*outputLength < answer.size()) {
        *outputLength = answer.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!answer.empty()) std::memcpy(output, answer.data(), answer.size());
    *outputLength = answer.size();
    return CKR_OK;
}

bool NoInput(CK_BYTE_PTR input, CK_ULONG inputLength) { return !input && !inputLength; }
bool NoOutput(CK_BYTE_PTR output, CK_ULONG_PTR outputLength) { return !output && !outputLength; }

// Structural UTF-8: what the display can show.
bool IsUtf8(const uint8_t* text, size_t size) {
    for (size_t i = 0; i < size;) {
        const uint8_t lead = text[i];
        const size_t extra = lead < 0x80         ? 0
                             : (lead >> 5) == 6  ? 1
                             : (lead >> 4) == 14 ? 2
                             : (lead >> 3) == 30 ? 3
                                                 : 4;
        if (extra == 4 || i + extra >= size) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((text[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

std::string XmlEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

CK_RV Properties(const State& state, CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
    Bytes record(kPropertiesSize, 0);
    record[0] = state.displayType;
    Put32(record, 4, state.lcdMaxCharacters);
    Put32(record, 8, state.lcdMaxLines);
    Put32(record, 12, state.graphicMaxWidth);
    Put32(record, 16, state.graphicMaxHeight);
    record[20] = state.graphicColorDepth;
    Put32(record, 24, state.maxVirtualSize);
    return Output(record, output, outputLength);
}

CK_RV Version(const State& state, CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
    Bytes record(kVersionSize, 0);
    std::copy(state.osVersion.begin(), state.osVersion.end(), record.begin());
    std::copy(state.applicationVersion.begin(), state.applicationVersion.end(), record.begin() + 4);
    return Output(record, output, outputLength);
}

CK_RV PinVerify(const State& state, CK_BYTE_PTR input, CK_BYTE_PTR output,
                CK_ULONG_PTR outputLength) {
    // language, timeout, three zero bytes
    if (input[5] || input[6] || input[7] || !outputLength) return CKR_ARGUMENTS_BAD;
    if (output && *outputLength < kPinVerifyResponseSize) {
        *outputLength = kPinVerifyResponseSize;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!state.userConfirms) return CKR_CANCEL;
    if (state.pin != state.cardPin) return CKR_PIN_INCORRECT;
    return Output(Bytes(state.pinAnswer.begin(), state.pinAnswer.end()), output, outputLength);
}

CK_RV Display(const State& state, Module& module, CK_SLOT_ID slot, CK_BYTE_PTR input,
              CK_ULONG inputLength) {
    if (!input || inputLength < kDisplayHeadSize) return CKR_ARGUMENTS_BAD;
    const uint32_t n = Get32(input + 8);
    if (inputLength - kDisplayHeadSize != n) return CKR_ARGUMENTS_BAD;
    if (input[1] || input[2] || input[3] || input[13] || input[14] || input[15])
        return CKR_ARGUMENTS_BAD;
    const auto session = module.sessions.find(slot);
    if (session == module.sessions.end()) return CKR_OPERATION_NOT_INITIALIZED;
    const uint8_t* text = input + kDisplayHeadSize;
    if (!IsUtf8(text, n) || std::find(text, text + n, 0) != text + n) return CKR_DATA_INVALID;
    if (n > state.maxVirtualSize) return CKR_DATA_LEN_RANGE;
    if (!state.userConfirms) {
        // Cancel ends the session: nothing of it gets signed.
        module.sessions.erase(session);
        return CKR_CANCEL;
    }
    session->second.pages += "<page index=\"" + std::to_string(input[12]) + "\" language=\"" +
                             std::to_string(Get32(input + 4)) + "\">" +
                             XmlEscaped(std::string(text, text + n)) + "</page>";
    return CKR_OK;
}

CK_RV Stop(const State& state, Module& module, CK_SLOT_ID slot, CK_BYTE_PTR output,
           CK_ULONG_PTR outputLength) {
    const auto session = module.sessions.find(slot);
    if (session == module.sessions.end()) return CKR_OPERATION_NOT_INITIALIZED;
    if (!outputLength) return CKR_ARGUMENTS_BAD;
    Bytes answer;
    if (state.hasStopAnswer) {
        answer = state.stopAnswer;
    } else {
        Bytes document;
        if (state.hasDocument) {
            document = state.document;
        } else {
            const Swyx& swyx = session->second;
            const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><swyx reference=\"" +
                                    ToHex(swyx.reference.data(), swyx.reference.size()) + "\">" +
                                    swyx.pages + "</swyx>";
            document.assign(xml.begin(), xml.end());
        }
        if (!module.key) module.key = std::make_unique<Key>(state);
        const Bytes signature = module.key->Sign(document);
        answer = document;
        answer.insert(answer.end(), signature.begin(), signature.end());
    }
    const CK_RV rv = Output(answer, output, outputLength);
    // A size query or a short buffer keeps the session for the next try.
    if (rv == CKR_OK && output) module.sessions.erase(session);
    if (rv == CKR_OK && state.hasStopLength) *outputLength = state.stopLength;
    return rv;
}

CK_RV Command(const State& state, Module& module, CK_SLOT_ID slot, CK_ULONG command,
              CK_BYTE_PTR input, CK_ULONG inputLength, CK_BYTE_PTR output,
              CK_ULONG_PTR outputLength) {
    if (!state.HasSlot(slot)) return CKR_SLOT_ID_INVALID;
    const auto fault = state.faults.find(slot);
    if (fault != state.faults.end()) return fault->second;
    // A plain reader knows no terminal commands.
    if (!state.HasTerminal(slot)) return CKR_FUNCTION_NOT_SUPPORTED;
    if (!input && inputLength) return CKR_ARGUMENTS_BAD;
    switch (command) {
        case AFT_GET_READER_VERSION:
            if (!NoInput(input, inputLength)) return CKR_ARGUMENTS_BAD;
            return Version(state, output, outputLength);
        case AFT_GET_PROPERTIES:
            if (!NoInput(input, inputLength)) return CKR_ARGUMENTS_BAD;
            return Properties(state, output, outputLength);
        case AFT_PIN_VERIFY:
            if (!input || inputLength != kPinVerifyArgsSize) return CKR_ARGUMENTS_BAD;
            return PinVerify(state, input, output, outputLength);
        case AFT_SWYX_START: {
            if (!input || inputLength != kStartArgumentsSize) return CKR_ARGUMENTS_BAD;
            if (output && !outputLength) return CKR_ARGUMENTS_BAD;
            if (module.sessions.count(slot)) return CKR_OPERATION_ACTIVE;
            module.sessions[slot].reference.assign(input, input + inputLength);
            if (outputLength) *outputLength = 0;
            return CKR_OK;
        }
        case AFT_SWYX_DISPLAY:
            if (!NoOutput(output, outputLength)) return CKR_ARGUMENTS_BAD;
            return Display(state, module, slot, input, inputLength);
        case AFT_SWYX_STOP:
            if (!NoInput(input, inputLength)) return CKR_ARGUMENTS_BAD;
            return Stop(state, module, slot, output, outputLength);
        case AFT_PERFORM_PERSONALIZATION:
            if (!NoInput(input, inputLength) || !NoOutput(output, outputLength))
                return CKR_ARGUMENTS_BAD;
            return state.userConfirms ? CKR_OK : CKR_CANCEL;
        default:
            return CKR_ARGUMENTS_BAD;
    }
}

// Reads the state for a call; a state file that cannot be read is the device's fault.
bool Read(State& state) {
    try {
        state = ReadState();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string RvText(CK_RV rv) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", rv);
    return text;
}

// The calls this module does not offer.
template <class Function>
struct Unsupported;
template <class... Arguments>
struct Unsupported<CK_RV (*)(Arguments...)> {
    static CK_RV Call(Arguments...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

CK_RV Initialize(CK_VOID_PTR pInitArgs) {
    if (pInitArgs) {
        const auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
        const int given =
            !!args->CreateMutex + !!args->DestroyMutex + !!args->LockMutex + !!args->UnlockMutex;
        if (args->pReserved || (given != 0 && given != 4)) return CKR_ARGUMENTS_BAD;
    }
    State state;
    const bool read = Read(state);
    std::lock_guard<std::mutex> lock(g_mutex);
    CK_RV rv = CKR_OK;
    if (g_module)
        rv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    else if (!read)
        rv = CKR_DEVICE_ERROR;
    else
        g_module = std::make_unique<Module>();
    if (read) Journal(state, "C_Initialize rv=" + RvText(rv));
    return rv;
}

CK_RV Finalize(CK_VOID_PTR pReserved) {
    if (pReserved) return CKR_ARGUMENTS_BAD;
    State state;
    const bool read = Read(state);
    std::lock_guard<std::mutex> lock(g_mutex);
    const CK_RV rv = g_module ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    g_module.reset();
    if (read) Journal(state, "C_Finalize rv=" + RvText(rv));
    return rv;
}

CK_RV GetInfo(CK_INFO_PTR pInfo) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_module) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_INFO();
    pInfo->cryptokiVersion = {2, 40};
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Tesmar");
    Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription,
        "Antifraud terminal simulator");
    pInfo->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    State state;
    if (!Read(state)) return CKR_DEVICE_ERROR;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_module) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> slots;
    for (const auto slot : state.slots)
        if (!tokenPresent || state.HasTerminal(slot)) slots.push_back(slot);
    if (!pSlotList) {
        *pulCount = slots.size();
        return CKR_OK;
    }
    if (*pulCount < slots.size()) {
        *pulCount = slots.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(slots.begin(), slots.end(), pSlotList);
    *pulCount = slots.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    State state;
    if (!Read(state)) return CKR_DEVICE_ERROR;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_module) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    if (!state.HasSlot(slotID)) return CKR_SLOT_ID_INVALID;
    const bool terminal = state.HasTerminal(slotID);
    *pInfo = CK_SLOT_INFO();
    Pad(pInfo->slotDescription, sizeof pInfo->slotDescription,
        (terminal ? "Antifraud terminal " : "Card reader ") + std::to_string(slotID));
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Tesmar");
    pInfo->flags = CKF_HW_SLOT | CKF_REMOVABLE_DEVICE | (terminal ? CKF_TOKEN_PRESENT : 0);
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    State state;
    if (!Read(state)) return CKR_DEVICE_ERROR;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_module) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    if (!state.HasSlot(slotID)) return CKR_SLOT_ID_INVALID;
    if (!state.HasTerminal(slotID)) return CKR_TOKEN_NOT_PRESENT;
    *pInfo = CK_TOKEN_INFO();
    Pad(pInfo->label, sizeof pInfo->label, "Antifraud terminal");
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Tesmar");
    Pad(pInfo->model, sizeof pInfo->model, "Simulator");
    Pad(pInfo->serialNumber, sizeof pInfo->serialNumber, "AFT" + std::to_string(slotID));
    // The PIN is typed on the terminal's own keypad.
    pInfo->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED |
                   CKF_PROTECTED_AUTHENTICATION_PATH;
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = 0;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = 0;
    pInfo->ulMaxPinLen = 8;
    pInfo->ulMinPinLen = 4;
    pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

CK_FUNCTION_LIST MakeFunctionList() {
    CK_FUNCTION_LIST list = {};
    list.version = {2, 40};
#define UNSUPPORTED(name) list.name = Unsupported<decltype(list.name)>::Call
    UNSUPPORTED(C_GetMechanismList);
    UNSUPPORTED(C_GetMechanismInfo);
    UNSUPPORTED(C_InitToken);
    UNSUPPORTED(C_InitPIN);
    UNSUPPORTED(C_SetPIN);
    UNSUPPORTED(C_OpenSession);
    UNSUPPORTED(C_CloseSession);
    UNSUPPORTED(C_CloseAllSessions);
    UNSUPPORTED(C_GetSessionInfo);
    UNSUPPORTED(C_GetOperationState);
    UNSUPPORTED(C_SetOperationState);
    UNSUPPORTED(C_Login);
    UNSUPPORTED(C_Logout);
    UNSUPPORTED(C_CreateObject);
    UNSUPPORTED(C_CopyObject);
    UNSUPPORTED(C_DestroyObject);
    UNSUPPORTED(C_GetObjectSize);
    UNSUPPORTED(C_GetAttributeValue);
    UNSUPPORTED(C_SetAttributeValue);
    UNSUPPORTED(C_FindObjectsInit);
    UNSUPPORTED(C_FindObjects);
    UNSUPPORTED(C_FindObjectsFinal);
    UNSUPPORTED(C_EncryptInit);
    UNSUPPORTED(C_Encrypt);
    UNSUPPORTED(C_EncryptUpdate);
    UNSUPPORTED(C_EncryptFinal);
    UNSUPPORTED(C_DecryptInit);
    UNSUPPORTED(C_Decrypt);
    UNSUPPORTED(C_DecryptUpdate);
    UNSUPPORTED(C_DecryptFinal);
    UNSUPPORTED(C_DigestInit);
    UNSUPPORTED(C_Digest);
    UNSUPPORTED(C_DigestUpdate);
    UNSUPPORTED(C_DigestKey);
    UNSUPPORTED(C_DigestFinal);
    UNSUPPORTED(C_SignInit);
    UNSUPPORTED(C_Sign);
    UNSUPPORTED(C_SignUpdate);
    UNSUPPORTED(C_SignFinal);
    UNSUPPORTED(C_SignRecoverInit);
    UNSUPPORTED(C_SignRecover);
    UNSUPPORTED(C_VerifyInit);
    UNSUPPORTED(C_Verify);
    UNSUPPORTED(C_VerifyUpdate);
    UNSUPPORTED(C_VerifyFinal);
    UNSUPPORTED(C_VerifyRecoverInit);
    UNSUPPORTED(C_VerifyRecover);
    UNSUPPORTED(C_DigestEncryptUpdate);
    UNSUPPORTED(C_DecryptDigestUpdate);
    UNSUPPORTED(C_SignEncryptUpdate);
    UNSUPPORTED(C_DecryptVerifyUpdate);
    UNSUPPORTED(C_GenerateKey);
    UNSUPPORTED(C_GenerateKeyPair);
    UNSUPPORTED(C_WrapKey);
    UNSUPPORTED(C_UnwrapKey);
    UNSUPPORTED(C_DeriveKey);
    UNSUPPORTED(C_SeedRandom);
    UNSUPPORTED(C_GenerateRandom);
    UNSUPPORTED(C_GetFunctionStatus);
    UNSUPPORTED(C_CancelFunction);
    UNSUPPORTED(C_WaitForSlotEvent);
#undef UNSUPPORTED
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    list.C_GetFunctionList = GetFunctionList;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    return list;
}

CK_FUNCTION_LIST g_functionList = MakeFunctionList();

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functionList;
    return CKR_OK;
}

}  // namespace

}  // namespace tesmar::antifraud

using namespace tesmar::antifraud;

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return GetFunctionList(ppFunctionList);
}

EXPORT CK_RV JC_Antifraud(CK_SLOT_ID slot, CK_ULONG command, CK_BYTE_PTR input,
                          CK_ULONG inputLength, CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
    State state;
    if (!Read(state)) return CKR_DEVICE_ERROR;
    std::lock_guard<std::mutex> lock(g_mutex);
    CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    if (g_module) {
        try {
            rv = Command(state, *g_module, slot, command, input, inputLength, output, outputLength);
        } catch (const std::exception&) {
            rv = CKR_DEVICE_ERROR;  // the terminal's key failed
        }
    }
    Journal(state, std::string("JC_Antifraud ") + CommandName(command) +
                       " slot=" + std::to_string(slot) +
                       " in=" + (input ? ToHex(input, inputLength) : "") + " rv=" + RvText(rv));
    return rv;
}
