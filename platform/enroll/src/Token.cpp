// The token exports: a PKCS #11 module loaded for each call, its slots, sessions and keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <Ordal.EnrollUtils.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <openssl/cms.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "Request.h"
#include "Support.h"

// Last: the header's compatibility macros rename common words.
#include <p11-kit/pkcs11.h>
#undef value
#undef count
#undef parameter
#undef params
#undef reserved

using namespace enroll;

namespace {

// CK_RV as an HRESULT of the interface facility; vendor codes do not fit.
HRESULT FromRv(CK_RV rv) {
    // The interface facility leaves 16 bits for the code. CKR_PIN_INCORRECT, A0, becomes 800400A0,
    // while a vendor code from 80000000 up would overwrite the severity and facility bits.
    if (rv > 0xFFFF) return E_FAIL;
    return static_cast<HRESULT>(0x80040000u | static_cast<uint32_t>(rv));
}

void Check(CK_RV rv) {
    if (rv != CKR_OK) Fail(FromRv(rv));
}

// An environment variable that is set and not empty names the module. Otherwise the module is
// looked for in the directory of the binary that contains this code, which dladdr finds from the
// address of a function in it.
std::string ModulePath() {
    const char* named = getenv("TESMAR_PKCS11_MODULE");
    if (named != nullptr && *named != '\0') return named;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&FromRv), &info) || info.dli_fname == nullptr)
        Fail(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // The directory keeps its trailing slash. Without any slash the bare file name is handed to
    // dlopen.
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
           "jcPKCS11.dll";
}

// The loaded module, initialised for this call. A module that some other part of the
// process has initialised already is left initialised.
class Module {
public:
    // Each failure closes the library by hand, because the destructor does not run for an object
    // whose constructor throws.
    Module() {
        m_library = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr) Fail(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_library, "C_GetFunctionList"));
        if (getList == nullptr || getList(&m_functions) != CKR_OK || m_functions == nullptr) {
            dlclose(m_library);
            Fail(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
        }
        CK_C_INITIALIZE_ARGS arguments{};
        // Tells the module that it may use the operating system's locks when several threads call
        // it.
        arguments.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = m_functions->C_Initialize(&arguments);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            dlclose(m_library);
            Fail(FromRv(rv));
        }
        // True only when this object's own C_Initialize succeeded, so the destructor does not
        // finalize a module that was already initialised.
        m_finalize = rv == CKR_OK;
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Finalizes before dlclose, since the function list points into the library.
    ~Module() {
        if (m_finalize) m_functions->C_Finalize(nullptr);
        dlclose(m_library);
    }
    CK_FUNCTION_LIST* operator->() const { return m_functions; }

private:
    void* m_library = nullptr;
    CK_FUNCTION_LIST* m_functions = nullptr;
    bool m_finalize = false;
};

// One read-write session, closed on every way out of the scope. It keeps a reference to the
// Module, so the Module must be declared first and destroyed last. The exports declare Module,
// Session and Login in that order, which makes cleanup run as logout, close, finalize, unload.
class Session {
public:
    Session(const Module& module, CK_SLOT_ID slot) : m_module(module) {
        // Read-write, because the exports create objects, generate keys and set PINs, and PKCS #11
        // allows the security officer to log in only with such a session. When opening fails the
        // destructor does not run, so no invalid handle is closed.
        Check(m_module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &m_handle));
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { m_module->C_CloseSession(m_handle); }
    CK_SESSION_HANDLE get() const { return m_handle; }
    const Module& module() const { return m_module; }

private:
    const Module& m_module;
    CK_SESSION_HANDLE m_handle = 0;
};

// The module takes PINs through pointers to non-const.
CK_UTF8CHAR* Utf8Chars(const SecretBytes& pin) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
}

// Holds the login for the scope of the object and logs out at its end. A failed C_Login throws
// from the constructor, and then no logout follows.
class Login {
public:
    Login(const Session& session, CK_USER_TYPE user, const std::wstring& pin) : m_session(session) {
        // The UTF-8 copy lives only until the constructor ends and is wiped there, also when
        // C_Login fails.
        const SecretBytes bytes = Utf8Pin(pin);
        Check(session.module()->C_Login(session.get(), user, Utf8Chars(bytes), bytes.size()));
    }
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;
    ~Login() { m_session.module()->C_Logout(m_session.get()); }

private:
    const Session& m_session;
};

// Goes through 32 unsigned bits, so a negative number is not sign-extended into a 64-bit slot id:
// -1 becomes FFFFFFFF. SlotNumber takes the same way back.
CK_SLOT_ID SlotId(LONG slot) { return static_cast<CK_SLOT_ID>(static_cast<uint32_t>(slot)); }
LONG SlotNumber(CK_SLOT_ID id) { return static_cast<LONG>(static_cast<uint32_t>(id)); }

// A space-padded field without its padding.
std::wstring Field(const CK_UTF8CHAR* text, size_t size) {
    // Token fields have a fixed width and no terminating zero, so the size has to be given.
    std::string bytes(reinterpret_cast<const char*>(text), size);
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\0')) bytes.pop_back();
    return Wide(bytes);
}

// Asks for the count, then for the list. The second call updates count, and the resize drops
// entries when slots have gone in between; if there are more by then, the module reports a buffer
// that is too small and Check throws.
std::vector<CK_SLOT_ID> Slots(const Module& module, bool tokenPresent) {
    CK_ULONG count = 0;
    Check(module->C_GetSlotList(tokenPresent, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    Check(module->C_GetSlotList(tokenPresent, slots.data(), &count));
    slots.resize(count);
    return slots;
}

// False means that the slot has no usable token, which a search simply passes over, for instance
// when a token is pulled out after the slots were listed. Other errors still throw.
bool TokenInfo(const Module& module, CK_SLOT_ID slot, CK_TOKEN_INFO& info) {
    const CK_RV rv = module->C_GetTokenInfo(slot, &info);
    if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) return false;
    Check(rv);
    return true;
}

// An empty model matches every token. Otherwise the whole name has to be equal, including case.
bool ModelMatches(const CK_TOKEN_INFO& info, const std::wstring& model) {
    return model.empty() || Field(info.model, sizeof info.model) == model;
}

// The slots whose tokens match.
template <class Predicate>
std::vector<CK_SLOT_ID> Tokens(const Module& module, const std::wstring& model, Predicate keep) {
    std::vector<CK_SLOT_ID> found;
    // Only slots with a token present are listed, as the others have no model, serial number or
    // flags to compare.
    for (const CK_SLOT_ID slot : Slots(module, true)) {
        CK_TOKEN_INFO info{};
        if (TokenInfo(module, slot, info) && ModelMatches(info, model) && keep(info))
            found.push_back(slot);
    }
    return found;
}

// Turns a search into the result of an export: the first slot with S_OK, or S_FALSE with -1 for no
// match. With sole set, more than one match gives S_FALSE with -2; without it the first match is
// taken.
HRESULT Found(const std::vector<CK_SLOT_ID>& slots, LONG* result, bool sole) {
    if (slots.empty()) {
        *result = -1;
        return S_FALSE;
    }
    if (sole && slots.size() > 1) {
        *result = -2;
        return S_FALSE;
    }
    *result = SlotNumber(slots.front());
    return S_OK;
}

std::wstring BstrText(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Null is an error here, whereas BstrText reads it as empty text. An empty BSTR passes both.
std::wstring BstrArgument(BSTR text) {
    Require(text != nullptr);
    return BstrText(text);
}

// The first call has no buffer and only fetches the length; the second fills a buffer of that
// size. An attribute that is missing or that the token will not reveal makes the first call fail,
// so no value is allocated for it.
Bytes Attribute(const Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    Check(session.module()->C_GetAttributeValue(session.get(), object, &attribute, 1));
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    Check(session.module()->C_GetAttributeValue(session.get(), object, &attribute, 1));
    value.resize(attribute.ulValueLen);
    return value;
}

// Collects handles in batches of up to 16 until a call returns none; 20 objects take batches of
// 16, 4 and 0.
std::vector<CK_OBJECT_HANDLE> FindObjects(const Session& session, CK_ATTRIBUTE* match,
                                          CK_ULONG size) {
    Check(session.module()->C_FindObjectsInit(session.get(), match, size));
    std::vector<CK_OBJECT_HANDLE> objects;
    CK_RV rv = CKR_OK;
    for (;;) {
        CK_OBJECT_HANDLE batch[16];
        CK_ULONG n = 0;
        rv = session.module()->C_FindObjects(session.get(), batch, 16, &n);
        if (rv != CKR_OK || n == 0) break;
        objects.insert(objects.end(), batch, batch + n);
    }
    // Ends the search before the error is checked. A session can have only one active search, so
    // throwing first would leave it open.
    session.module()->C_FindObjectsFinal(session.get());
    Check(rv);
    return objects;
}

using RsaPtr = std::unique_ptr<RSA, Deleter<RSA, RSA_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

Bytes Unsigned(const BIGNUM* n) {
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

// Tokens and OpenSSL may differ in whether a number starts with a zero byte. 00 C3 05 and C3 05
// are the same modulus and both become C3 05.
Bytes Stripped(Bytes number) {
    const auto first = std::find_if(number.begin(), number.end(), [](BYTE b) { return b != 0; });
    number.erase(number.begin(), first);
    return number;
}

// The token's private RSA key for this modulus, with its CKA_ID.
bool FindPrivateKey(const Session& session, const Bytes& modulus, CK_OBJECT_HANDLE& key,
                    Bytes& id) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    // Runs after the user has logged in, because private objects are hidden from a search before
    // that. The first key with an equal modulus wins, and key and id are set only when one is
    // found.
    for (const CK_OBJECT_HANDLE candidate : FindObjects(session, match, 2)) {
        if (Stripped(Attribute(session, candidate, CKA_MODULUS)) != Stripped(modulus)) continue;
        key = candidate;
        id = Attribute(session, candidate, CKA_ID);
        return true;
    }
    return false;
}

// The modulus links a certificate to its key on the token, so no label or ID has to be known
// beforehand.
Bytes CertificateModulus(X509* certificate) {
    const RSA* rsa = EVP_PKEY_get0_RSA(X509_get0_pubkey(certificate));
    Require(rsa != nullptr, NTE_BAD_ALGID);  // the tokens here hold RSA keys
    return Unsigned(RSA_get0_n(rsa));
}

// Signs in one step with the given mechanism. The key must belong to the token of this session.
Bytes SignOnToken(const Session& session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                  const Bytes& data) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    Check(session.module()->C_SignInit(session.get(), &mechanism, key));
    CK_ULONG size = 0;
    // C_Sign takes a pointer to non-const data, so it gets a copy of its own.
    Bytes input = data;
    // With a null output the call reports only the size needed and leaves the signing operation
    // active, so the second call needs no new C_SignInit.
    Check(session.module()->C_Sign(session.get(), input.data(), input.size(), nullptr, &size));
    Bytes signature(size);
    Check(session.module()->C_Sign(session.get(), input.data(), input.size(), signature.data(),
                                   &size));
    // The first call may report an upper bound; the second gives the real length.
    signature.resize(size);
    return signature;
}

// An RSA key whose private operation is done by the token: OpenSSL hands the padded
// DigestInfo to priv_enc, which the token signs with CKM_RSA_PKCS.
struct TokenKey {
    const Session* session;
    CK_OBJECT_HANDLE key;
};

// Called by OpenSSL in place of its own private-key operation. It finds the session and key
// through the RSA object's app data and returns the signature length, or -1 for failure.
int TokenPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa,
                        int padding) {
    auto* token = static_cast<TokenKey*>(RSA_get_app_data(rsa));
    // CKM_RSA_PKCS adds PKCS #1 v1.5 padding on the token, so only that padding can be served;
    // with any other the result would not be what OpenSSL asked for.
    if (token == nullptr || padding != RSA_PKCS1_PADDING) return -1;
    try {
        const Bytes signature =
            SignOnToken(*token->session, token->key, CKM_RSA_PKCS, Bytes(from, from + flen));
        // OpenSSL provides RSA_size bytes at to, so a signature of another length is refused
        // before the copy.
        if (signature.size() != static_cast<size_t>(RSA_size(rsa))) return -1;
        std::copy(signature.begin(), signature.end(), to);
        return static_cast<int>(signature.size());
    } catch (...) {
        // The caller is C code, and an exception must not pass through it. The reason for the
        // failure is lost here.
        return -1;
    }
}

// Owns a copy of OpenSSL's default RSA method in which only the private encryption is replaced, so
// public-key operations still run in OpenSSL. RSA objects keep a plain pointer to it, so it must
// outlive each key that uses it.
class TokenRsaMethod {
public:
    TokenRsaMethod() : m_method(RSA_meth_dup(RSA_get_default_method())) {
        if (m_method == nullptr) throw std::bad_alloc();
        RSA_meth_set1_name(m_method, "PKCS #11 token");
        RSA_meth_set_priv_enc(m_method, TokenPrivateEncrypt);
    }
    TokenRsaMethod(const TokenRsaMethod&) = delete;
    TokenRsaMethod& operator=(const TokenRsaMethod&) = delete;
    ~TokenRsaMethod() { RSA_meth_free(m_method); }
    const RSA_METHOD* get() const { return m_method; }

private:
    RSA_METHOD* m_method;
};

// The certificate's public key, its private half on the token.
EvpPkeyPtr TokenPrivateKey(X509* certificate, const TokenRsaMethod& method, TokenKey& token) {
    // Copies the modulus and exponent and leaves the private exponent out. The key still counts as
    // the certificate's own, because OpenSSL compares only the public parts when it matches the
    // two.
    const RSA* source = EVP_PKEY_get0_RSA(X509_get0_pubkey(certificate));
    Require(source != nullptr, NTE_BAD_ALGID);
    RsaPtr rsa(RSA_new());
    BnPtr n(BN_dup(RSA_get0_n(source))), e(BN_dup(RSA_get0_e(source)));
    if (!rsa || !n || !e || !RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr))
        throw std::bad_alloc();
    // RSA_set0_key has taken both numbers over. They are released only after it succeeds, so a
    // failure above still frees them.
    n.release();
    e.release();
    RSA_set_method(rsa.get(), method.get());
    // Stores the address of the caller's TokenKey, not a copy; token must stay alive and in place
    // as long as the key is used.
    RSA_set_app_data(rsa.get(), &token);
    EvpPkeyPtr key(EVP_PKEY_new());
    if (!key || !EVP_PKEY_assign_RSA(key.get(), rsa.get())) throw std::bad_alloc();
    // The EVP_PKEY owns the RSA object now and frees it with itself.
    rsa.release();
    return key;
}

}  // namespace

// Gives the slot numbers as a JSON array, such as [0,1], or [] when there are none. Model must
// hold a BSTR; an empty one turns the model filter off.
HRESULT WINAPI qzPKCS11_GetSlotList(LONG, LONG TokenPresent, VARIANT* Model, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring model = VariantText(Model);
        Module module;
        std::string list = "[";
        // A model can only be read from a token, so naming one restricts the list to slots with a
        // token even when TokenPresent is 0.
        for (const CK_SLOT_ID slot : Slots(module, TokenPresent != 0 || !model.empty())) {
            if (!model.empty()) {
                CK_TOKEN_INFO info{};
                if (!TokenInfo(module, slot, info) || !ModelMatches(info, model)) continue;
            }
            // Tests the text, not a loop index, because slots skipped above must not leave a
            // comma.
            if (list.size() > 1) list += ",";
            list += std::to_string(SlotNumber(slot));
        }
        SetText(result, list + "]");
        return S_OK;
    });
}

// Serial numbers are compared whole and with case. When several tokens match, the first slot in
// the module's order is returned.
HRESULT WINAPI qzPKCS11_FindTokenBySerial(LONG, BSTR SerialNumber, VARIANT* Model, LONG* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring serial = Trim(BstrArgument(SerialNumber));
        const std::wstring model = VariantText(Model);
        // An empty serial number would match tokens that report a blank one, so it is refused
        // before the module is loaded.
        Require(!serial.empty());
        Module module;
        return Found(Tokens(module, model,
                            [&](const CK_TOKEN_INFO& info) {
                                return Field(info.serialNumber, sizeof info.serialNumber) == serial;
                            }),
                     result, false);
    });
}

// Finds the first token whose flags say that it has not been initialised, which makes it a
// candidate for qzPKCS11_Format.
HRESULT WINAPI qzPKCS11_FindEmptyToken(LONG, VARIANT* Model, LONG* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring model = VariantText(Model);
        Module module;
        return Found(Tokens(module, model,
                            [](const CK_TOKEN_INFO& info) {
                                return (info.flags & CKF_TOKEN_INITIALIZED) == 0;
                            }),
                     result, false);
    });
}

// Accepts each token of the model and leaves the decision to Found, which tells none (-1) from
// several (-2).
HRESULT WINAPI qzPKCS11_FindSoleToken(LONG, VARIANT* Model, LONG* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring model = VariantText(Model);
        Module module;
        return Found(Tokens(module, model, [](const CK_TOKEN_INFO&) { return true; }), result,
                     true);
    });
}

HRESULT WINAPI qzPKCS11_Format(LONG, LONG Slot, BSTR AdminPin, BSTR UserPin, VARIANT* Label) {
    return Guard([&] {
        const SecretText adminPin = PinArgument(AdminPin);
        const SecretBytes adminPin8 = Utf8Pin(adminPin.str());
        const SecretText userPin = PinArgument(UserPin);
        const std::string label = Utf8(VariantText(Label));
        // The token's label field has 32 bytes. The limit applies to UTF-8, so 16 Cyrillic letters
        // already fill it. It is checked here, before anything on the token changes.
        Require(label.size() <= 32);
        CK_UTF8CHAR padded[32];
        // PKCS #11 wants the label padded with blanks and without a terminating zero.
        std::fill(std::begin(padded), std::end(padded), ' ');
        std::copy(label.begin(), label.end(), padded);
        Module module;
        // Erases the objects on the token. It has to come before the Session below, because a
        // token with an open session cannot be initialised.
        Check(module->C_InitToken(SlotId(Slot), Utf8Chars(adminPin8), adminPin8.size(), padded));
        Session session(module, SlotId(Slot));
        // Only the security officer may set the user's PIN, and a freshly initialised token has
        // none yet.
        Login login(session, CKU_SO, adminPin.str());
        const SecretBytes pin = Utf8Pin(userPin.str());
        Check(module->C_InitPIN(session.get(), Utf8Chars(pin), pin.size()));
        return S_OK;
    });
}

HRESULT WINAPI qzPKCS11_InitializeUserPin(LONG, LONG Slot, BSTR AdminPin, BSTR UserPin) {
    return Guard([&] {
        const SecretText adminPin = PinArgument(AdminPin);
        // The wide copy is a temporary and is wiped at the end of this statement; only the UTF-8
        // form stays until the function returns.
        const SecretBytes pin = Utf8Pin(PinArgument(UserPin).str());
        Module module;
        Session session(module, SlotId(Slot));
        // Logs in as security officer, since C_InitPIN is refused to an ordinary user. Unlike
        // qzPKCS11_Format, this leaves the token's objects alone.
        Login login(session, CKU_SO, adminPin.str());
        Check(module->C_InitPIN(session.get(), Utf8Chars(pin), pin.size()));
        return S_OK;
    });
}

// Returns one property as text. The name is matched without regard to case or outer blanks, and an
// unknown one gives E_INVALIDARG.
HRESULT WINAPI qzPKCS11_GetInfo(LONG, LONG Slot, BSTR Parameter, VARIANT* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        std::wstring name;
        for (const wchar_t c : Trim(BstrArgument(Parameter)))
            name += static_cast<wchar_t>(std::towlower(c));
        Module module;
        CK_SLOT_INFO slot{};
        // Slot and token are both read before the name is looked at, so a slot without a token
        // fails even for slotdescription.
        Check(module->C_GetSlotInfo(SlotId(Slot), &slot));
        CK_TOKEN_INFO token{};
        Check(module->C_GetTokenInfo(SlotId(Slot), &token));
        auto version = [](const CK_VERSION& v) {
            return std::to_wstring(v.major) + L"." + std::to_wstring(v.minor);
        };
        std::wstring value;
        if (name == L"label")
            value = Field(token.label, sizeof token.label);
        else if (name == L"manufacturer")
            value = Field(token.manufacturerID, sizeof token.manufacturerID);
        else if (name == L"model")
            value = Field(token.model, sizeof token.model);
        else if (name == L"serialnumber")
            value = Field(token.serialNumber, sizeof token.serialNumber);
        else if (name == L"flags") {
            char text[24];
            // At least eight hexadecimal digits, so flags of 40D read 0x0000040D. The buffer also
            // has room for the sixteen digits of a 64-bit value.
            std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(token.flags));
            value = Wide(text);
        } else if (name == L"hardwareversion")
            value = version(token.hardwareVersion);
        else if (name == L"firmwareversion")
            value = version(token.firmwareVersion);
        else if (name == L"minpinlength")
            value = std::to_wstring(token.ulMinPinLen);
        else if (name == L"maxpinlength")
            value = std::to_wstring(token.ulMaxPinLen);
        else if (name == L"totalpublicmemory")
            value = std::to_wstring(token.ulTotalPublicMemory);
        else if (name == L"freepublicmemory")
            value = std::to_wstring(token.ulFreePublicMemory);
        else if (name == L"totalprivatememory")
            value = std::to_wstring(token.ulTotalPrivateMemory);
        else if (name == L"freeprivatememory")
            value = std::to_wstring(token.ulFreePrivateMemory);
        else if (name == L"slotdescription")
            value = Field(slot.slotDescription, sizeof slot.slotDescription);
        else if (name == L"slotmanufacturer")
            value = Field(slot.manufacturerID, sizeof slot.manufacturerID);
        else
            Fail(E_INVALIDARG);
        // The text is allocated before result is touched, so a failure leaves the caller's VARIANT
        // as it was.
        BSTR text = nullptr;
        SetText(&text, value);
        VariantInit(result);
        result->vt = VT_BSTR;
        result->bstrVal = text;
        return S_OK;
    });
}

// Generates an RSA key pair on the token and returns a request for it in base64. The private key
// stays on the token, which also makes the signature.
HRESULT WINAPI qzPKCS11_CreateCertificateRequest(LONG, LONG Slot, BSTR Subject, BSTR AttributesJson,
                                                 BSTR UserPin, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const std::wstring subject = BstrArgument(Subject);
        const std::wstring attributes = BstrArgument(AttributesJson);
        const SecretText pin = PinArgument(UserPin);
        // Done before the key pair is generated, so a mistake in the texts does not leave an
        // unused pair on the token.
        CheckRequestTexts(subject, attributes);
        EnsureOpenSsl();
        Module module;
        Session session(module, SlotId(Slot));
        Login login(session, CKU_USER, pin.str());

        // Both halves of the pair get the same random ID. qzPKCS11_InstallCertificate later copies
        // it from the private key to the certificate, which is how other programs find the two
        // together.
        BYTE id[16];
        Require(RAND_bytes(id, sizeof id) == 1, NTE_FAIL);
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 2048;
        // 65537, high byte first as PKCS #11 expects big integers.
        BYTE exponent[] = {0x01, 0x00, 0x01};
        // CKA_TOKEN stores the key permanently; without it the key would vanish with the session.
        CK_ATTRIBUTE publicTemplate[] = {
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_VERIFY, &yes, sizeof yes},
            {CKA_MODULUS_BITS, &bits, sizeof bits},
            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
            {CKA_ID, id, sizeof id},
        };
        // CKA_PRIVATE hides the key until the user logs in, and CKA_SENSITIVE keeps its secret
        // values from being read in plain form.
        CK_ATTRIBUTE privateTemplate[] = {
            {CKA_TOKEN, &yes, sizeof yes},     {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SENSITIVE, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes},
            {CKA_ID, id, sizeof id},
        };
        CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        Check(module->C_GenerateKeyPair(session.get(), &generation, publicTemplate,
                                        std::size(publicTemplate), privateTemplate,
                                        std::size(privateTemplate), &publicKey, &privateKey));

        // Read back from the token, which chose the modulus, to build the OpenSSL key that the
        // request carries.
        const Bytes modulus = Attribute(session, publicKey, CKA_MODULUS);
        const Bytes publicExponent = Attribute(session, publicKey, CKA_PUBLIC_EXPONENT);
        RsaPtr rsa(RSA_new());
        BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
        BnPtr e(BN_bin2bn(publicExponent.data(), static_cast<int>(publicExponent.size()), nullptr));
        if (!rsa || !n || !e || !RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr))
            throw std::bad_alloc();
        // Ownership moves as in TokenPrivateKey: each pointer is released only after OpenSSL has
        // accepted it.
        n.release();
        e.release();
        EvpPkeyPtr key(EVP_PKEY_new());
        if (!key || !EVP_PKEY_assign_RSA(key.get(), rsa.get())) throw std::bad_alloc();
        rsa.release();

        // The OID is sha256WithRSAEncryption and has to agree with CKM_SHA256_RSA_PKCS. That
        // mechanism hashes on the token, so it is given the whole encoded part and not a digest.
        const Bytes request = MakeRequest(
            subject, attributes, key.get(), {"1.2.840.113549.1.1.11", true}, [&](const Bytes& tbs) {
                return SignOnToken(session, privateKey, CKM_SHA256_RSA_PKCS, tbs);
            });
        SetText(result, ToBase64(request));
        return S_OK;
    });
}

// Stores a certificate beside its private key. Despite its name, Id becomes the object's label;
// the CKA_ID is taken from the key.
HRESULT WINAPI qzPKCS11_InstallCertificate(LONG, LONG Slot, BSTR UserPin, BSTR Certificate64,
                                           VARIANT* Id) {
    return Guard([&] {
        const SecretText pin = PinArgument(UserPin);
        const X509Ptr certificate = DecodeCertificate(BstrArgument(Certificate64));
        std::string label = Utf8(VariantText(Id));
        const Bytes modulus = CertificateModulus(certificate.get());
        // Calls an i2d function that allocates its own output, and moves the bytes into a vector.
        // The four results stay in named variables because the attribute list below points into
        // them.
        auto der = [](auto* object, auto encode) {
            unsigned char* bytes = nullptr;
            const int n = encode(object, &bytes);
            Require(n > 0);
            Bytes out(bytes, bytes + n);
            OPENSSL_free(bytes);
            return out;
        };
        Bytes value = der(certificate.get(), i2d_X509);
        Bytes subject = der(X509_get_subject_name(certificate.get()), i2d_X509_NAME);
        Bytes issuer = der(X509_get_issuer_name(certificate.get()), i2d_X509_NAME);
        // PKCS #11 wants the serial number as a DER INTEGER, with tag and length, not as bare
        // digits.
        Bytes serial = der(X509_get_serialNumber(certificate.get()), i2d_ASN1_INTEGER);

        Module module;
        Session session(module, SlotId(Slot));
        Login login(session, CKU_USER, pin.str());
        CK_OBJECT_HANDLE key = 0;
        Bytes id;
        // Without a matching key the certificate is refused and nothing is written to the token.
        Require(FindPrivateKey(session, modulus, key, id), NTE_NO_KEY);

        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> object = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_VALUE, value.data(), value.size()},
            {CKA_SUBJECT, subject.data(), subject.size()},
            {CKA_ISSUER, issuer.data(), issuer.size()},
            {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
            {CKA_ID, id.data(), id.size()},
        };
        // An empty label is left out of the object altogether.
        if (!label.empty()) object.push_back({CKA_LABEL, label.data(), label.size()});
        CK_OBJECT_HANDLE created = 0;
        Check(module->C_CreateObject(session.get(), object.data(), object.size(), &created));
        return S_OK;
    });
}

// Makes a CMS signature over the decoded data, with the hashing in OpenSSL and the RSA operation
// on the token. The certificate selects the key, and a nonzero DetachedSignature leaves the data
// out of the result.
HRESULT WINAPI qzPKCS11_Sign(LONG, LONG Slot, BSTR UserPin, BSTR Certificate64, BSTR Data64,
                             LONG DetachedSignature, BSTR* result) {
    return Guard([&] {
        Require(result != nullptr, E_POINTER);
        const SecretText pin = PinArgument(UserPin);
        const X509Ptr certificate = DecodeCertificate(BstrArgument(Certificate64));
        const Bytes data = FromBase64(BstrArgument(Data64));
        const Bytes modulus = CertificateModulus(certificate.get());

        Module module;
        Session session(module, SlotId(Slot));
        Login login(session, CKU_USER, pin.str());
        // token, method and key are declared in this order so that the key goes first; it points
        // to the other two, which themselves rely on the session.
        TokenKey token{&session, 0};
        Bytes id;
        Require(FindPrivateKey(session, modulus, token.key, id), NTE_NO_KEY);
        const TokenRsaMethod method;
        const EvpPkeyPtr key = TokenPrivateKey(certificate.get(), method, token);

        // An empty vector may have no buffer, which BIO_new_mem_buf refuses.
        static const unsigned char kNoData = 0;
        BIO* input =
            BIO_new_mem_buf(data.empty() ? &kNoData : data.data(), static_cast<int>(data.size()));
        if (input == nullptr) throw std::bad_alloc();
        // CMS_BINARY signs the bytes as they are; without it OpenSSL would convert line ends as
        // for mail text.
        unsigned flags = CMS_BINARY | (DetachedSignature != 0 ? CMS_DETACHED : 0);
        // The token signs inside this call, through TokenPrivateEncrypt, so the login must still
        // be held. Since that callback can only report -1, a token error shows up as a null result
        // and NTE_FAIL, not as its own code.
        CMS_ContentInfo* cms = CMS_sign(certificate.get(), key.get(), nullptr, input, flags);
        // Freed before the check below throws; CMS_sign has already read the data.
        BIO_free(input);
        Require(cms != nullptr, NTE_FAIL);
        unsigned char* der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &der);
        CMS_ContentInfo_free(cms);
        Require(length > 0, NTE_FAIL);
        const Bytes signature(der, der + length);
        OPENSSL_free(der);
        SetText(result, ToBase64(signature));
        return S_OK;
    });
}
