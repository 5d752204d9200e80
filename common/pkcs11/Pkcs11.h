#pragma once
// One PKCS #11 module: loaded by path, initialised, its slots and tokens, the sessions
// open on it and the login they share.

#include <windows.h>

#include "common/pkcs11/Cryptoki.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/pkcs11/Common.Pkcs11.h"
#include "common/pkcs11/Exception.h"

namespace boost::dll {
class shared_library;
}

namespace qz::Pkcs11 {

// A PKCS #11 login holds for every session of the application on the token, so the state
// is the module's.
enum class LogState : int { LoggedOut = 0, LoggedAsAdmin = 1, LoggedAsUser = 3 };

class Pkcs11 {
public:
    class Session;

    // Loads the module at once when the path is not empty.
    explicit Pkcs11(const std::wstring& path);
    Pkcs11(const Pkcs11&) = delete;
    Pkcs11& operator=(const Pkcs11&) = delete;
    virtual ~Pkcs11();

    // Closes the sessions still open, finalises and unloads; nothing when not loaded.
    virtual void Dispose();
    // A bare file name is looked for in the plug-in's directory first, then left to the
    // loader's search. Only the first object of the process to load the module initialises
    // it (with the system's locking when no arguments are given), and only the last one to
    // dispose of it finalises it. C_Initialize failing (already initialised by another
    // component, say) is only logged.
    virtual void Load(const std::wstring& path, CK_VOID_PTR pInitArgs);
    // The one slot with a token.
    virtual CK_SLOT_ID GetSoleSlot();
    // Initialises the token in the slot, then sets its user PIN.
    virtual void Initialize(CK_SLOT_ID slot, const std::wstring& adminPin,
                            const std::wstring& userPin, const std::wstring& label);
    virtual std::vector<Attribute> GetPrivateKeyTemplate(const std::wstring& id,
                                                         const std::wstring& label);
    virtual std::vector<Attribute> GetPublicKeyTemplate(const std::wstring& id,
                                                        const std::wstring& label);
    // With a login and an id that is empty or "ID", the id is that of the token's public key
    // equal to the certificate's.
    virtual std::vector<Attribute> GetCertificateTemplate(const BYTE* certificateData,
                                                          DWORD certificateSize,
                                                          const std::wstring& id,
                                                          const std::wstring& label,
                                                          CK_ULONG objectClass);
    // For a token's own class to offer; none is done here (CKR_FUNCTION_NOT_SUPPORTED).
    virtual void ChangeUserPin(CK_SLOT_ID slot, const std::wstring& userPin,
                               const std::wstring& newUserPin);
    virtual void ChangeAdminPin(CK_SLOT_ID slot, const std::wstring& adminPin,
                                const std::wstring& newAdminPin);
    virtual void UnblockUserPin(CK_SLOT_ID slot, const std::wstring& adminPin,
                                const std::wstring& newUserPin);
    virtual void ClearToken(CK_SLOT_ID slot, const std::wstring& adminPin);
    // Asked for a PIN the caller did not give; none is known here (CKR_FUNCTION_NOT_SUPPORTED).
    virtual std::wstring ObtainAdminPin(std::wstring& pin);
    virtual std::wstring ObtainUserPin(std::wstring& pin);

    bool IsLoaded() const;
    std::vector<CK_SLOT_ID> GetSlotList(CK_BBOOL tokenPresent);

protected:
    std::wstring _path;
    std::shared_ptr<boost::dll::shared_library> _library;
    CK_FUNCTION_LIST_PTR _FUNCTION_LIST_PTR = nullptr;
    std::map<CK_SESSION_HANDLE, Session*> _sessions;
    LogState _logState = LogState::LoggedOut;
    bool _finalize = true;

private:
    // A PIN that ObtainAdminPin or ObtainUserPin supplies, held like every other copy.
    SecretWString ObtainPin(std::wstring (Pkcs11::*obtain)(std::wstring&));

    // This object is one of those that hold the module initialised.
    bool _initialised = false;
};

// One read-write session on a slot. Its owner keeps it; once closed, by its own Dispose or
// by the module's, it is detached from the module and refuses every operation with
// CKR_SESSION_CLOSED, so that its handle, which the module may have given to another
// session since, is never used again.
class Pkcs11::Session {
public:
    // Opens the session and logs in when a PIN is given (the admin PIN wins).
    Session(Pkcs11* pkcs11, CK_SLOT_ID slot, const std::wstring& userPin,
            const std::wstring& adminPin);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    virtual ~Session();

    // Closes the session; the last one of the module logs out first.
    virtual void Dispose();
    virtual Pkcs11* GetPkcs11();
    virtual std::vector<BYTE> Digest(const BYTE* data, CK_ULONG dataLen,
                                     const CK_MECHANISM& mechanism);
    virtual CK_OBJECT_HANDLE InstallCertificate(const std::vector<Attribute>& certificateTemplate);
    // (public key, private key)
    virtual std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> GenerateKeyPair(
        CK_MECHANISM mechanism, const std::vector<Attribute>& publicKeyTemplate,
        const std::vector<Attribute>& privateKeyTemplate);

    void Login(const std::wstring& userPin, const std::wstring& adminPin);
    void Logout();
    std::vector<CK_OBJECT_HANDLE> FindObjects(const std::vector<Attribute>& attributes);
    // Reads each attribute on its own; what the module refuses is in the result (index to
    // CK_RV), with that attribute left empty.
    std::map<size_t, CK_RV> GetAttributeValue(CK_OBJECT_HANDLE object,
                                              std::vector<Attribute>& attributes);
    CK_OBJECT_HANDLE CreateObject(const std::vector<Attribute>& attributes);
    // Key identifier text to key value, for every public key of the token.
    std::multimap<std::wstring, std::vector<BYTE>> GetPublicKeys();
    void InitPIN(const std::wstring& userPin);

private:
    friend class Pkcs11;
    // A public key with its identifier's bytes as the token keeps them: real tokens use
    // binary identifiers (a SHA-1 hash, say), which the text of the identifier would change.
    struct PublicKey {
        std::vector<BYTE> id;
        std::vector<BYTE> value;
    };
    // The entries of GetPublicKeys with their identifiers' bytes.
    void GetPublicKeys(std::multimap<std::wstring, PublicKey>& keys);

    Pkcs11* _pkcs11;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE _handle = 0xFFFFFFFF;
    bool _opened = true;
};

}  // namespace qz::Pkcs11
