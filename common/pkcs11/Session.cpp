#include <exception>
#include <stdexcept>

#include "common/Check.h"
#include "common/Convert.h"
#include "common/pkcs11/Check.h"
#include "common/pkcs11/Pkcs11.h"

namespace qz::Pkcs11 {

namespace {
// Handles asked for per C_FindObjects call.
constexpr CK_ULONG kFindBatch = 100;
}  // namespace

Pkcs11::Session::Session(Pkcs11* pkcs11, CK_SLOT_ID slot, const std::wstring& userPin,
                         const std::wstring& adminPin)
    : _pkcs11(pkcs11), slot(slot) {
    // clang-format off
    CHECK_THROW( pkcs11, "pkcs11 is null." );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    // The flags as numbers, not as p11-kit's shifts, so that the record shows their values.
    static_assert(CKF_SERIAL_SESSION == 0x00000004 && CKF_RW_SESSION == 0x00000002);
    // clang-format off
    CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_OpenSession( slot, 0x00000004 | 0x00000002, 0, 0, &_handle ) );
    // clang-format on
    if (!userPin.empty() || !adminPin.empty()) {
        try {
            Login(userPin, adminPin);
        } catch (...) {
            // A session whose login failed is nobody's: close it, or the token keeps it (and
            // refuses C_InitToken) until the module is finalised.
            // clang-format off
            CK_CHECK( _pkcs11->_FUNCTION_LIST_PTR->C_CloseSession( _handle ) );
            // clang-format on
            _opened = false;
            throw;
        }
    }
    _pkcs11->_sessions[_handle] = this;
}

Pkcs11::Session::~Session() {
    try {
        Dispose();
    } catch (...) {
    }
}

Pkcs11* Pkcs11::Session::GetPkcs11() { return _pkcs11; }

void Pkcs11::Session::Login(const std::wstring& userPin, const std::wstring& adminPin) {
    // clang-format off
    CHECK_THROW( !userPin.empty() || !adminPin.empty(), Exception(CKR_PIN_INVALID) );
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    if (_pkcs11->_logState != LogState::LoggedOut) Logout();
    // The user types as numbers, so that the record shows their values.
    static_assert(CKU_SO == 0 && CKU_USER == 1);
    if (!adminPin.empty()) {
        const SecretString pin = PinToUtf8(adminPin);
        // clang-format off
        CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_Login( _handle, 0, (CK_UTF8CHAR_PTR)pin.data(), (CK_ULONG)pin.size() ) );
        // clang-format on
        _pkcs11->_logState = LogState::LoggedAsAdmin;
    } else {
        const SecretString pin = PinToUtf8(userPin);
        // clang-format off
        CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_Login( _handle, 1, (CK_UTF8CHAR_PTR)pin.data(), (CK_ULONG)pin.size() ) );
        // clang-format on
        _pkcs11->_logState = LogState::LoggedAsUser;
    }
}

void Pkcs11::Session::Logout() {
    // clang-format off
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    if (_pkcs11->_logState == LogState::LoggedOut) return;
    // clang-format off
    CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_Logout( _handle ) );
    // clang-format on
    _pkcs11->_logState = LogState::LoggedOut;
}

void Pkcs11::Session::Dispose() {
    if (!_opened) return;
    // clang-format off
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    std::exception_ptr failure;
    try {
        if (_pkcs11->_logState != LogState::LoggedOut && _pkcs11->_sessions.size() == 1) Logout();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // clang-format off
        CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_CloseSession( _handle ) );
        // clang-format on
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // No registry entry outlives its session, whatever the module answered, and the session
    // keeps nothing of a module that may be destroyed before it.
    _opened = false;
    _pkcs11->_sessions.erase(_handle);
    _pkcs11 = nullptr;
    if (failure) std::rethrow_exception(failure);
}

std::vector<CK_OBJECT_HANDLE> Pkcs11::Session::FindObjects(
    const std::vector<Attribute>& attributes) {
    // clang-format off
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    std::vector<CK_OBJECT_HANDLE> result;
    if (attributes.empty()) {
        // clang-format off
        CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_FindObjectsInit( _handle, 0, 0 ) );
        // clang-format on
    } else {
        // clang-format off
        CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_FindObjectsInit( _handle, (CK_ATTRIBUTE_PTR)attributes.data(), (CK_ULONG)attributes.size() ) );
        // clang-format on
    }
    try {
        std::vector<CK_OBJECT_HANDLE> hObjects(kFindBatch, 0);
        for (;;) {
            CK_ULONG found = 0;
            // clang-format off
            CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_FindObjects( _handle, hObjects.data(), (CK_ULONG)hObjects.size(), &found ) );
            // clang-format on
            if (!found) break;
            result.insert(result.end(), hObjects.begin(),
                          hObjects.begin() + std::min<CK_ULONG>(found, hObjects.size()));
        }
    } catch (...) {
        // The session never stays in a search.
        // clang-format off
        CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_FindObjectsFinal( _handle ) );
        // clang-format on
        throw;
    }
    // clang-format off
    CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_FindObjectsFinal( _handle ) );
    // clang-format on
    return result;
}

std::map<size_t, CK_RV> Pkcs11::Session::GetAttributeValue(CK_OBJECT_HANDLE object,
                                                           std::vector<Attribute>& attributes) {
    // clang-format off
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    std::map<size_t, CK_RV> result;
    for (size_t i = 0; i < attributes.size(); ++i) {
        Attribute& attribute = attributes[i];
        attribute.Release();
        CK_RV rv = _pkcs11->_FUNCTION_LIST_PTR->C_GetAttributeValue(
            _handle, object, reinterpret_cast<CK_ATTRIBUTE_PTR>(&attribute), 1);
        if (rv == CKR_OK) {
            attribute.Allocate(attribute.ulValueLen);
            rv = _pkcs11->_FUNCTION_LIST_PTR->C_GetAttributeValue(
                _handle, object, reinterpret_cast<CK_ATTRIBUTE_PTR>(&attribute), 1);
        }
        if (rv != CKR_OK) {
            // The module may have written CK_UNAVAILABLE_INFORMATION as the length.
            attribute.Release();
            result[i] = rv;
        }
    }
    return result;
}

CK_OBJECT_HANDLE Pkcs11::Session::CreateObject(const std::vector<Attribute>& attributes) {
    // clang-format off
    CHECK_THROW( attributes.size(), "attributes is empty." );
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    CK_OBJECT_HANDLE handle = 0;
    // clang-format off
    CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_CreateObject( _handle, (CK_ATTRIBUTE_PTR)attributes.data(), (CK_ULONG)attributes.size(), &handle ) );
    // clang-format on
    return handle;
}

CK_OBJECT_HANDLE Pkcs11::Session::InstallCertificate(
    const std::vector<Attribute>& certificateTemplate) {
    // clang-format off
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    return CreateObject(certificateTemplate);
}

std::multimap<std::wstring, std::vector<BYTE>> Pkcs11::Session::GetPublicKeys() {
    std::multimap<std::wstring, PublicKey> keys;
    GetPublicKeys(keys);
    std::multimap<std::wstring, std::vector<BYTE>> result;
    for (auto& entry : keys) result.emplace(entry.first, std::move(entry.second.value));
    return result;
}

void Pkcs11::Session::GetPublicKeys(std::multimap<std::wstring, PublicKey>& keys) {
    // clang-format off
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    keys.clear();
    const auto handles = FindObjects({Attribute(CKA_CLASS, CKO_PUBLIC_KEY)});
    for (const CK_OBJECT_HANDLE handle : handles) {
        std::vector<Attribute> attributes = {Attribute(CKA_ID), Attribute(CKA_VALUE)};
        const auto failures = GetAttributeValue(handle, attributes);
        PublicKey key;
        std::wstring text;
        if (!failures.count(0)) {
            key.id = attributes[0].Bytes();
            text = ToUtf16(std::string(key.id.begin(), key.id.end()));
        }
        const auto valueFailure = failures.find(1);
        if (valueFailure != failures.end()) {
            throw std::runtime_error("Can't get public key value. CK_RV = " +
                                     ToHexCode(static_cast<uint32_t>(valueFailure->second)));
        }
        key.value = attributes[1].Bytes();
        keys.emplace(std::move(text), std::move(key));
    }
}

std::vector<BYTE> Pkcs11::Session::Digest(const BYTE* data, CK_ULONG dataLen,
                                          const CK_MECHANISM& mechanism) {
    // clang-format off
    CHECK_THROW( data, "Data is null." );
    CHECK_THROW( !_opened || _pkcs11->_logState != LogState::LoggedOut, "Wrong log state." );
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_DigestInit( _handle, const_cast<CK_MECHANISM*>(&mechanism) ) );
    // clang-format on
    return CALL_ALLOC(_pkcs11->_FUNCTION_LIST_PTR->C_Digest, _handle, const_cast<BYTE*>(data),
                      dataLen);
}

void Pkcs11::Session::InitPIN(const std::wstring& userPin) {
    // clang-format off
    CHECK_THROW( !_opened || _pkcs11->_logState == LogState::LoggedAsAdmin, "Wrong log state." );
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    SecretWString obtained;
    if (userPin.empty()) obtained = _pkcs11->ObtainPin(&Pkcs11::ObtainUserPin);
    const SecretString userPin8 = PinToUtf8(userPin.empty() ? obtained.str() : userPin);
    // clang-format off
    CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_InitPIN( _handle, (CK_UTF8CHAR_PTR)userPin8.data(), (CK_ULONG)userPin8.size() ) );
    // clang-format on
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Pkcs11::Session::GenerateKeyPair(
    CK_MECHANISM mechanism, const std::vector<Attribute>& publicKeyTemplate,
    const std::vector<Attribute>& privateKeyTemplate) {
    // clang-format off
    CHECK_THROW( !_opened || _pkcs11->_logState == LogState::LoggedAsUser, "Wrong log state." );
    CHECK_THROW( _opened, Exception(CKR_SESSION_CLOSED) );
    CHECK_THROW( _pkcs11->IsLoaded(), "Library is not loaded." );
    // clang-format on
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    // clang-format off
    CK_CHECK_THROW( _pkcs11->_FUNCTION_LIST_PTR->C_GenerateKeyPair( _handle, &mechanism, (CK_ATTRIBUTE_PTR)publicKeyTemplate.data(), publicKeyTemplate.size(), (CK_ATTRIBUTE_PTR)privateKeyTemplate.data(), privateKeyTemplate.size(), &publicKey, &privateKey ) );
    // clang-format on
    return {publicKey, privateKey};
}

}  // namespace qz::Pkcs11
