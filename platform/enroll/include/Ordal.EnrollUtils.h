#pragma once
// Ordal.EnrollUtils.dll: enrolment and token services for the plug-in, over the CryptoAPI
// stand-in (providers, key containers, system stores) and a PKCS #11 module.
//
// Every export returns an HRESULT (negative: failure, and no output is set) and takes a
// 32-bit 0 first. Text inputs are zero-terminated wide texts (BSTRs where the type says
// so); text outputs are new BSTRs that the caller frees; a VARIANT input must hold a
// VT_BSTR. Null or malformed arguments give E_INVALIDARG (E_POINTER for a null output),
// a PKCS #11 failure gives 0x8004xxxx with the CK_RV in the low 16 bits (E_FAIL for a
// vendor code), a CryptoAPI failure the stand-in's own code.
//
// Providers. A provider code (csp) is the code of a provider name: 1 "Crypto-Pro GOST R
// 34.10-2001 Cryptographic Service Provider", 2 "Crypto-Pro GOST R 34.10-2001 KC1 CSP",
// 0x1002 "Crypto-Pro GOST R 34.10-2001 KC2 CSP", 4 "LISSI-CSP", 8 "Infotecs Cryptographic
// Service Provider", 16 "RusCryptography GOST R 34.10-2001 Cryptographic Service Provider"
// or "RCSP GOST R 34.10-2001". A code names the first provider type of the stand-in's table
// whose default provider has a name of that code; 0 names the first type of the table.
// A code that no installed type has: NTE_PROV_TYPE_NOT_DEF.
//
// - GenerateGuid: a new random (version 4) GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
// - ProbeCSP: the codes of every installed type's provider, or-ed together.
// - ProbeCSPByRegistry: one bit per installed provider (the providers of the stand-in's
//   table that ProbeCSP reads; on Windows those under the registry key
//   HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider): 0x1, 0x2, 0x4, 0x8, 0x10 as
//   the codes above (0x10 for either RusCryptography name), 0x10000 "Crypto-Pro GOST R
//   34.10-2001 KC2 CSP", 0x20000 "Crypto-Pro GOST R 34.10-2012 Cryptographic Service
//   Provider", 0x40000 "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service
//   Provider", 0x80000 "Crypto-Pro GOST R 34.10-2012 KC1 CSP", 0x100000 "Crypto-Pro GOST R
//   34.10-2012 KC2 CSP".
// - GetCSPName: the name of the provider of that code.
// - GetUniqueContainerName: containerName when the provider has no such container of the
//   current user, else containerName "-2", "-3", ... (the first one free); an empty name
//   gives a new GUID without braces.
//
// Certificate-template values: base64 of a DER value, to be put into a request through
// attributesJson.
// - GetKeyUsage: the KeyUsage extension value (2.5.29.15) with digitalSignature,
//   nonRepudiation, keyEncipherment and dataEncipherment.
// - GetEKU: ExtKeyUsageSyntax (2.5.29.37) of the dotted OIDs in oids, separated by commas,
//   semicolons or white space, in the order given.
// - GetCertificatePolicies: CertificatePolicies (2.5.29.32) holding the policy
//   1.2.643.100.113.<policy>, the signature tool class (1 KC1, 2 KC2, 3 KC3, 4 KB1, 5 KB2,
//   6 KA1); other numbers: E_INVALIDARG.
// - GetSubjectSignTool: the subjectSignTool extension value (1.2.643.100.111), a UTF8String
//   with the name of the provider of csp.
// - GetPrivateKeyUsagePeriod: PrivateKeyUsagePeriod (2.5.29.16) from notBefore = begin and
//   notAfter = end, OLE automation dates (days since 1899-12-30 00:00 UTC); begin after end
//   or a date outside the years 1601 to 9999: E_INVALIDARG.
// - GetPrivateKeyValidityPeriod, GetPrivateKeyValidityPeriodUnits: request attributes
//   (1.3.6.1.4.1.311.13.2.1, EnrollmentNameValuePair of two BMPStrings) named
//   "PrivateKeyValidityPeriod" with count in decimal (1 or more), and
//   "PrivateKeyValidityPeriodUnits" with one of Years, Months, Weeks, Days, Hours (any
//   letter case, written as listed).
//
// Requests. subject is an X.500 name text, relative names separated by commas or
// semicolons: CN=Ivan Petrov, O="Org, Ltd", C=RU (short names CN, SN, G/GN, I, T, O, OU, L,
// S/ST, C, E, STREET, SERIALNUMBER, INN, INNLE, OGRN, OGRNIP, SNILS, or OID.1.2.3 / 1.2.3).
// attributesJson is empty or
//   {"extensions": [{"oid": "2.5.29.15", "critical": true, "value": "<base64 DER>"}, ...],
//    "attributes": [{"oid": "1.3.6.1.4.1.311.13.2.1", "value": "<base64 DER>"}, ...]}
// The extensions go into one extensionRequest attribute; an extension may stand there once
// (the same OID twice, however written: E_INVALIDARG). A request is base64 of the DER
// PKCS #10, signed with the new key (SHA-256 with RSA, GOST R 34.11-2012 with GOST R
// 34.10-2012 256 or 512, GOST R 34.11-94 with GOST R 34.10-2001).
// - CreateCertificateRequestEx: the key pair is made in the container named by the
//   VT_BSTR in container, of the provider of csp (csp 0: of the first type that offers
//   algorithm, an ALG_ID of a signature or key-exchange algorithm, or of the first type
//   when algorithm is 0). useExistingKeySet non-zero takes the key that the container holds
//   instead; else the container must not exist (NTE_EXISTS). keySpec AT_KEYEXCHANGE (also
//   0) or AT_SIGNATURE; providerFlags CRYPT_MACHINE_KEYSET and CRYPT_SILENT; the upper 16
//   bits of genKeyFlags are the RSA key length (2048 when 0). The stand-in's containers
//   have no PIN: userPin is not used. A call that fails removes the container it made.
// - InstallCertificateInContainer: the certificate goes into the My store of the location
//   (current user, else local machine) whose container of that name holds its key, tied
//   to that key. pin is not used.
// - InstallCertificateInStore: the certificate goes into the system store storeName of the
//   current user (useLocalMachine 0) or the local machine, tied to the key that the
//   location's container containerName holds for it; an empty containerName adds it alone.
//   No such container: NTE_BAD_KEYSET; none of its keys is the certificate's: NTE_BAD_KEY.
//
// Tokens, on the PKCS #11 module named by TESMAR_PKCS11_MODULE, else jcPKCS11.dll beside
// this library. Slot is the slot id as a 32-bit value; Model is the token model (empty:
// any); PINs are UTF-8.
// - qzPKCS11_GetSlotList: the slot ids as a JSON array, "[1,2]": every slot, or with
//   TokenPresent non-zero those with a token; a non-empty Model keeps only its tokens.
// - qzPKCS11_FindTokenBySerial, qzPKCS11_FindEmptyToken, qzPKCS11_FindSoleToken: the slot
//   of the token of that serial number, of the first token that is not initialised, of the
//   only token present; -1 and S_FALSE when there is none, and -2 and S_FALSE when
//   FindSoleToken finds several.
// - qzPKCS11_Format: initialises the token (AdminPin becomes the security officer's PIN;
//   Label up to 32 bytes of UTF-8), then sets the user PIN.
// - qzPKCS11_InitializeUserPin: sets the user PIN, logged in with AdminPin.
// - qzPKCS11_GetInfo: a field of the token by Parameter name (any letter case): label,
//   manufacturer, model, serialNumber, flags (hexadecimal "0x..."), hardwareVersion,
//   firmwareVersion, minPinLength, maxPinLength, totalPublicMemory, freePublicMemory,
//   totalPrivateMemory, freePrivateMemory, slotDescription, slotManufacturer.
// - qzPKCS11_CreateCertificateRequest: a new RSA 2048 key pair on the token (private,
//   sensitive, one new CKA_ID for both halves) and a request signed with it.
// - qzPKCS11_InstallCertificate: the certificate as a token object with the CKA_ID of the
//   token's private key for it (none: NTE_NO_KEY) and Id as its label (CKA_LABEL).
// - qzPKCS11_Sign: CMS SignedData (base64 DER) of the base64 Data64, SHA-256 with the
//   token's private key for Certificate64 and signed attributes; DetachedSignature non-zero
//   leaves the content out.

#include <oleauto.h>
#include <windows.h>

extern "C" {

HRESULT WINAPI GenerateGuid(LONG reserved, BSTR* oid);
HRESULT WINAPI GetKeyUsage(LONG reserved, BSTR* bstr);
HRESULT WINAPI ProbeCSP(LONG reserved, LONG* result);
HRESULT WINAPI ProbeCSPByRegistry(LONG reserved, LONG* result);
HRESULT WINAPI GetCSPName(LONG reserved, LONG csp, BSTR* result);
HRESULT WINAPI GetSubjectSignTool(LONG reserved, LONG csp, BSTR* result);
HRESULT WINAPI GetCertificatePolicies(LONG reserved, LONG policy, BSTR* result);
HRESULT WINAPI GetEKU(LONG reserved, const WCHAR* oids, BSTR* result);
HRESULT WINAPI GetPrivateKeyValidityPeriodUnits(LONG reserved, const WCHAR* units, BSTR* result);
HRESULT WINAPI GetPrivateKeyValidityPeriod(LONG reserved, DWORD count, BSTR* result);
HRESULT WINAPI GetPrivateKeyUsagePeriod(LONG reserved, double begin, double end, BSTR* result);
HRESULT WINAPI GetUniqueContainerName(LONG reserved, const WCHAR* containerName, LONG csp,
                                      BSTR* result);
HRESULT WINAPI CreateCertificateRequestEx(LONG reserved, const WCHAR* subject,
                                          const WCHAR* attributesJson, LONG useExistingKeySet,
                                          const WCHAR* userPin, VARIANT* container,
                                          LONG providerFlags, LONG keySpec, LONG genKeyFlags,
                                          LONG algorithm, LONG csp, BSTR* result);
HRESULT WINAPI InstallCertificateInContainer(LONG reserved, const WCHAR* certificate64,
                                             const WCHAR* pin, VARIANT* container);
HRESULT WINAPI InstallCertificateInStore(LONG reserved, const WCHAR* certificate64,
                                         const WCHAR* containerName, const WCHAR* storeName,
                                         LONG useLocalMachine);

HRESULT WINAPI qzPKCS11_Sign(LONG reserved, LONG Slot, BSTR UserPin, BSTR Certificate64,
                             BSTR Data64, LONG DetachedSignature, BSTR* result);
HRESULT WINAPI qzPKCS11_CreateCertificateRequest(LONG reserved, LONG Slot, BSTR Subject,
                                                 BSTR AttributesJson, BSTR UserPin, BSTR* result);
HRESULT WINAPI qzPKCS11_InstallCertificate(LONG reserved, LONG Slot, BSTR UserPin,
                                           BSTR Certificate64, VARIANT* Id);
HRESULT WINAPI qzPKCS11_InitializeUserPin(LONG reserved, LONG Slot, BSTR AdminPin, BSTR UserPin);
HRESULT WINAPI qzPKCS11_Format(LONG reserved, LONG Slot, BSTR AdminPin, BSTR UserPin,
                               VARIANT* Label);
HRESULT WINAPI qzPKCS11_GetInfo(LONG reserved, LONG Slot, BSTR Parameter, VARIANT* result);
HRESULT WINAPI qzPKCS11_FindTokenBySerial(LONG reserved, BSTR SerialNumber, VARIANT* Model,
                                          LONG* result);
HRESULT WINAPI qzPKCS11_FindEmptyToken(LONG reserved, VARIANT* Model, LONG* result);
HRESULT WINAPI qzPKCS11_FindSoleToken(LONG reserved, VARIANT* Model, LONG* result);
HRESULT WINAPI qzPKCS11_GetSlotList(LONG reserved, LONG TokenPresent, VARIANT* Model, BSTR* result);
}
