#include "common/pkcs11/Pkcs11.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <boost/dll/shared_library.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "common/Check.h"
#include "common/Convert.h"
#include "common/Dll.h"
#include "common/crypt/Crypt.h"
#include "common/pkcs11/Check.h"

namespace qz::Pkcs11 {

namespace {

// A module is initialised once per process, whoever in it loads it: the objects that hold it
// initialised are counted, so that only the last one to let go finalises it.
struct Initialisations {
    struct Holders {
        size_t count = 0;
        // False when another component of the process had initialised the module: it is
        // theirs to finalise.
        bool ours = false;
    };
    std::mutex mutex;
    std::map<void*, Holders> holders;  // by the module's native handle
};

// The value a token keeps for a public key whose certificate bits encode an OCTET STRING, as
// GOST keys' do: its content (after 04 40 for a 256-bit key, after 04 81 80 for a 512-bit
// one). Bits that encode anything else give none.
std::optional<std::vector<BYTE>> OctetStringContent(const BYTE* data, DWORD size) {
    if (!data || size < 2 || data[0] != 0x04) return std::nullopt;
    size_t length = data[1];
    size_t header = 2;
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (!count || count > sizeof(DWORD) || size < header + count) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = length << 8 | data[header + i];
        header += count;
    }
    if (length != size - header) return std::nullopt;
    return std::vector<BYTE>(data + header, data + size);
}

Initialisations& GetInitialisations() {
    // Never destroyed: a detached worker may still dispose of its module at exit.
    static Initialisations* const initialisations = new Initialisations;
    return *initialisations;
}

}  // namespace

Pkcs11::Pkcs11(const std::wstring& path)
    : _path(path), _library(std::make_shared<boost::dll::shared_library>()) {
    if (!path.empty()) Pkcs11::Load(path, nullptr);
}

Pkcs11::~Pkcs11() {
    try {
        Pkcs11::Dispose();
    } catch (...) {
    }
}

bool Pkcs11::IsLoaded() const { return _library && _library->native() != nullptr; }

void Pkcs11::Load(const std::wstring& path, CK_VOID_PTR pInitArgs) {
    // clang-format off
    CHECK_THROW( !path.empty(), "path is empty" );
    // clang-format on
    if (IsLoaded()) Dispose();

    // File names are UTF-8 bytes here.
    boost::filesystem::path p(WideToUtf8(path));
    if (!p.has_parent_path()) {
        const boost::filesystem::path local(WideToUtf8(Dll::GetPath() + path));
        boost::system::error_code ignored;
        const auto type = boost::filesystem::status(local, ignored).type();
        if (type != boost::filesystem::status_error && type != boost::filesystem::file_not_found)
            p = local;
    }
    auto mode = boost::dll::load_mode::default_mode;
    if (p.has_parent_path()) {
        // clang-format off
        CHECK_THROW( boost::filesystem::exists( p ), ERROR_FILE_NOT_FOUND );
        CHECK_THROW( boost::filesystem::is_regular_file( p ), ERROR_DIRECTORY_NOT_SUPPORTED );
        // clang-format on
    } else {
        // Without it Boost.DLL looks in the working directory only, where Windows' loader
        // would search.
        mode = boost::dll::load_mode::search_system_folders;
    }
    _library->load(p, mode);

    try {
        auto& c_GetFunctionList =
            _library->get<CK_RV(CK_FUNCTION_LIST_PTR_PTR)>("C_GetFunctionList");
        // clang-format off
        CK_CHECK_THROW( c_GetFunctionList( &_FUNCTION_LIST_PTR ) );
        CHECK_THROW( _FUNCTION_LIST_PTR, "C_GetFunctionList returned empty _FUNCTION_LIST_PTR" );
        // clang-format on
        // Objects on other threads call the module at the same time.
        CK_C_INITIALIZE_ARGS osLocking = {};
        osLocking.flags = CKF_OS_LOCKING_OK;
        if (!pInitArgs) pInitArgs = &osLocking;
        Initialisations& initialisations = GetInitialisations();
        const std::lock_guard<std::mutex> lock(initialisations.mutex);
        auto& holders = initialisations.holders[_library->native()];
        CK_RV rv = CKR_OK;
        if (!holders.count) {
            // Another component of the process may have initialised it already.
            // clang-format off
            rv = CK_CHECK( _FUNCTION_LIST_PTR->C_Initialize( pInitArgs ) );
            // clang-format on
            holders.ours = rv == CKR_OK;
        }
        if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            ++holders.count;
            _initialised = true;
        } else if (!holders.count) {
            // Not initialised: the next object tries again.
            initialisations.holders.erase(_library->native());
        }
    } catch (...) {
        Dispose();
        throw;
    }
    _path = path;
}

void Pkcs11::Dispose() {
    if (!_sessions.empty()) {
        const auto sessions = _sessions;
        for (const auto& entry : sessions) {
            Session* session = entry.second;
            try {
                session->Dispose();
            } catch (...) {
                // Logged by its check; the module goes away all the same.
            }
            // Detached, whatever its Dispose managed.
            session->_opened = false;
            session->_pkcs11 = nullptr;
        }
        // clang-format off
        CHECK( !_sessions.size() );
        // clang-format on
        _sessions.clear();
    }
    _logState = LogState::LoggedOut;
    if (_FUNCTION_LIST_PTR && _initialised) {
        Initialisations& initialisations = GetInitialisations();
        const std::lock_guard<std::mutex> lock(initialisations.mutex);
        _initialised = false;
        const auto holders = initialisations.holders.find(_library->native());
        if (holders != initialisations.holders.end() && !--holders->second.count) {
            const bool ours = holders->second.ours;
            initialisations.holders.erase(holders);
            if (_finalize && ours) {
                // clang-format off
                CK_CHECK( _FUNCTION_LIST_PTR->C_Finalize( 0 ) );
                // clang-format on
            }
        }
    }
    _FUNCTION_LIST_PTR = nullptr;
    if (_library) _library->unload();
}

std::vector<CK_SLOT_ID> Pkcs11::GetSlotList(CK_BBOOL tokenPresent) {
    // clang-format off
    CHECK_THROW( IsLoaded(), "Library is not loaded." );
    CK_ULONG count = 0;
    CK_CHECK_THROW( _FUNCTION_LIST_PTR->C_GetSlotList( tokenPresent, 0, &count ) );
    if (!count) return {};
    std::vector<CK_SLOT_ID> result(count, 0);
    CK_CHECK_THROW( _FUNCTION_LIST_PTR->C_GetSlotList( tokenPresent, result.data(), &count ) );
    // clang-format on
    if (count < result.size()) result.resize(count);
    return result;
}

CK_SLOT_ID Pkcs11::GetSoleSlot() {
    const std::vector<CK_SLOT_ID> slotList = GetSlotList(CK_TRUE);
    // clang-format off
    CHECK_THROW( !slotList.empty(), Exception(CKR_TOKEN_NOT_PRESENT) );
    CHECK_THROW( slotList.size() == 1, Exception("More than one token found.") );
    // clang-format on
    return slotList.front();
}

void Pkcs11::Initialize(CK_SLOT_ID slot, const std::wstring& adminPin, const std::wstring& userPin,
                        const std::wstring& label) {
    // clang-format off
    CHECK_THROW( IsLoaded(), "Library is not loaded." );
    // clang-format on
    SecretWString obtained;
    if (adminPin.empty()) obtained = ObtainPin(&Pkcs11::ObtainAdminPin);
    // An obtained PIN serves the token and the session alike.
    const std::wstring& pin = adminPin.empty() ? obtained.str() : adminPin;
    const SecretString pin8 = PinToUtf8(pin);
    const auto aPin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin8.data()));
    const auto aPinSize = static_cast<CK_ULONG>(pin8.size());
    const std::string label8 = ToUtf8Array(label, TokenLabelLength);
    // clang-format off
    CHECK_THROW( label8.size() <= TokenLabelLength, "label is too long." );
    CK_CHECK_THROW( _FUNCTION_LIST_PTR->C_InitToken( (CK_SLOT_ID)slot, aPin, aPinSize, (CK_UTF8CHAR_PTR)label8.data() ) );
    // clang-format on
    Session session(this, slot, std::wstring(), pin);
    session.InitPIN(userPin);
    session.Dispose();
}

std::vector<Attribute> Pkcs11::GetPrivateKeyTemplate(const std::wstring& id,
                                                     const std::wstring& label) {
    // clang-format off
    CHECK_THROW( !id.empty(), "id is empty." );
    CHECK_THROW( !label.empty(), "label is empty." );
    // clang-format on
    return {Attribute(CKA_CLASS, CKO_PRIVATE_KEY), Attribute(CKA_PRIVATE, CK_BBOOL(CK_TRUE)),
            Attribute(CKA_TOKEN, CK_BBOOL(CK_TRUE)), Attribute(CKA_ID, id),
            Attribute(CKA_LABEL, label)};
}

std::vector<Attribute> Pkcs11::GetPublicKeyTemplate(const std::wstring& id,
                                                    const std::wstring& label) {
    // clang-format off
    CHECK_THROW( !id.empty(), "id is empty." );
    CHECK_THROW( !label.empty(), "label is empty." );
    // clang-format on
    return {Attribute(CKA_CLASS, CKO_PUBLIC_KEY), Attribute(CKA_PRIVATE, CK_BBOOL(CK_FALSE)),
            Attribute(CKA_TOKEN, CK_BBOOL(CK_TRUE)), Attribute(CKA_ID, id),
            Attribute(CKA_LABEL, label)};
}

std::vector<Attribute> Pkcs11::GetCertificateTemplate(const BYTE* certificateData,
                                                      DWORD certificateSize, const std::wstring& id,
                                                      const std::wstring& label,
                                                      CK_ULONG objectClass) {
    // clang-format off
    CHECK_THROW( certificateData, "CertificateData is null." );
    CHECK_THROW( certificateSize, "CertificateSize is 0." );
    // clang-format on
    Attribute keyId(CKA_ID, id);
    if (_logState != LogState::LoggedOut && !_sessions.empty() && (id.empty() || id == L"ID")) {
        std::optional<std::vector<BYTE>> key;
        {
            const Crypt::X509Certificate certificate(
                std::vector<BYTE>(certificateData, certificateData + certificateSize));
            const CRYPT_BIT_BLOB& bits =
                certificate.Get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
            key = OctetStringContent(bits.pbData, bits.cbData);
        }
        std::multimap<std::wstring, Session::PublicKey> publicKeys;
        _sessions.begin()->second->GetPublicKeys(publicKeys);
        const auto publicKeyIt =
            std::find_if(publicKeys.begin(), publicKeys.end(),
                         [&](const auto& entry) { return key && entry.second.value == *key; });
        // clang-format off
        CHECK_THROW( publicKeyIt != publicKeys.end(), "PublicKey for the certificate not found." );
        // clang-format on
        // The key's own identifier bytes, whatever text they read as.
        keyId = Attribute(CKA_ID, publicKeyIt->second.id);
    }
    return {Attribute(CKA_CLASS, objectClass),
            Attribute(CKA_PRIVATE, CK_BBOOL(CK_FALSE)),
            Attribute(CKA_TOKEN, CK_BBOOL(CK_TRUE)),
            std::move(keyId),
            Attribute(CKA_LABEL, label),
            Attribute(CKA_VALUE, certificateData, certificateSize)};
}

SecretWString Pkcs11::ObtainPin(std::wstring (Pkcs11::*obtain)(std::wstring&)) {
    std::wstring pin;
    try {
        SecretWString obtained((this->*obtain)(pin));
        Wipe(pin);
        return obtained;
    } catch (...) {
        Wipe(pin);
        throw;
    }
}

void Pkcs11::ChangeUserPin(CK_SLOT_ID, const std::wstring&, const std::wstring&) {
    throw Exception(CKR_FUNCTION_NOT_SUPPORTED);
}

void Pkcs11::ChangeAdminPin(CK_SLOT_ID, const std::wstring&, const std::wstring&) {
    throw Exception(CKR_FUNCTION_NOT_SUPPORTED);
}

void Pkcs11::UnblockUserPin(CK_SLOT_ID, const std::wstring&, const std::wstring&) {
    throw Exception(CKR_FUNCTION_NOT_SUPPORTED);
}

void Pkcs11::ClearToken(CK_SLOT_ID, const std::wstring&) {
    throw Exception(CKR_FUNCTION_NOT_SUPPORTED);
}

std::wstring Pkcs11::ObtainAdminPin(std::wstring&) { throw Exception(CKR_FUNCTION_NOT_SUPPORTED); }

std::wstring Pkcs11::ObtainUserPin(std::wstring&) { throw Exception(CKR_FUNCTION_NOT_SUPPORTED); }

}  // namespace qz::Pkcs11
