#pragma once
// CryptoAPI: certificates, stores, providers, key containers and hashes, over OpenSSL 3
// and its GOST engine. Failures return FALSE (or null, or 0) and set the thread's last
// error to the code Windows gives; buffers follow the size-query convention (a null
// buffer reports the size needed, a short one fails with ERROR_MORE_DATA).
//
// State lives in the platform root (crypt_standin.h): system stores, key containers and
// the table of provider types.

#include "wintypes.h"
#include "minwinbase.h"

// ---- Handles and blobs --------------------------------------------------------------

typedef unsigned int ALG_ID;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB, CRYPT_OBJID_BLOB,
    *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB,
    *PCERT_RDN_VALUE_BLOB, CERT_BLOB, *PCERT_BLOB, CRL_BLOB, *PCRL_BLOB, DATA_BLOB, *PDATA_BLOB,
    CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB, CRYPT_DIGEST_BLOB,
    *PCRYPT_DIGEST_BLOB, CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

// ---- Certificates -------------------------------------------------------------------

#define CRYPT_ASN_ENCODING 0x00000001
#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;  // the DER inside the extension's OCTET STRING
} CERT_EXTENSION, *PCERT_EXTENSION;

// Decoded to-be-signed part. SerialNumber is least significant byte first; Issuer and
// Subject are the names' DER; the times are UTC.
typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// Contexts are reference counted; the structure and everything it points to stay valid
// until the last reference is freed, whether or not its store is still open.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// ---- Context properties -------------------------------------------------------------

#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID

#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x00000001
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x00000001
#define CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG 0x40000000

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

// Ties a certificate to its private key: the container, its provider and the key.
typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;  // CRYPT_MACHINE_KEYSET, CRYPT_SILENT
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

// CERT_KEY_PROV_INFO_PROP_ID (a CRYPT_KEY_PROV_INFO and the data it points to, in one
// buffer) and CERT_SHA1_HASH_PROP_ID. A property that is not set: CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);
// CERT_KEY_PROV_INFO_PROP_ID; a null pvData removes it. A context of a system store writes
// the change through to the store unless CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG is given.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);

// ---- Stores -------------------------------------------------------------------------

#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER_ID 1
#define CERT_SYSTEM_STORE_LOCAL_MACHINE_ID 2
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000

#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001
#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000
#define CERT_STORE_READONLY_FLAG 0x00008000

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002

#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5

// System stores (pvPara: the store's name, any name, matched without regard to ASCII
// case) of the current user or the local machine, kept as files in the platform root and
// created on first open unless CERT_STORE_OPEN_EXISTING_FLAG or CERT_STORE_READONLY_FLAG
// is given; changes are written through at once. Memory stores live in the process.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
// Flags are accepted and ignored: contexts still referenced always outlive the store.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

#define CERT_COMPARE_SHIFT 16
#define CERT_FIND_ANY 0
#define CERT_FIND_SHA1_HASH 0x00010000
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_SUBJECT_CERT 0x000B0000

// CERT_FIND_ANY, CERT_FIND_SHA1_HASH (pvFindPara: CRYPT_HASH_BLOB*) and
// CERT_FIND_SUBJECT_CERT (pvFindPara: CERT_INFO* with Issuer and SerialNumber). The
// search continues after pPrevCertContext, which is always freed. Nothing (more) found:
// null and CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
// The certificate with the issuer and serial number of pCertId.
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                  PCERT_INFO pCertId);

// A store holds one certificate per SHA-1 hash, except that CERT_STORE_ADD_ALWAYS adds a
// second copy to a memory store.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// Adds a copy with the context's properties.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
// A link shares the linked certificate's properties. Memory stores only (else
// E_INVALIDARG).
BOOL CertAddCertificateLinkToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                   DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
// Removes the certificate from its store (and its files); the context is freed in any case.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// ---- Names --------------------------------------------------------------------------

#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3

#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_ISSUER_FLAG 0x1

// Relative names in the order of the encoding, separated by ", " (" + " inside a
// multi-valued one). X500: CN=..., with "OID.1.2.3=" for attributes without a short name;
// OID: 2.5.4.3=...; SIMPLE: values only. Values with special characters are quoted.
// Returns the characters needed or written, the terminating zero included; a short
// buffer gets the start of the text.
DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz,
                     DWORD csz);
// CERT_NAME_ATTR_TYPE: the first attribute of the subject (issuer with
// CERT_NAME_ISSUER_FLAG) whose OID is pvTypePara (a narrow OID text); none gives "".
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString);

// ---- Strings ------------------------------------------------------------------------

#define CRYPT_STRING_BASE64HEADER 0x00000000
#define CRYPT_STRING_BASE64 0x00000001
#define CRYPT_STRING_BASE64REQUESTHEADER 0x00000003
#define CRYPT_STRING_HEX 0x00000004
#define CRYPT_STRING_BASE64_ANY 0x00000006
#define CRYPT_STRING_BASE64X509CRLHEADER 0x00000009
#define CRYPT_STRING_NOCRLF 0x40000000
#define CRYPT_STRING_NOCR 0x80000000

// The base64 forms (with a "-----BEGIN" header for the HEADER forms, with or without one
// for BASE64_ANY). White space is skipped; anything else that is not base64, and text
// without any data, fails with ERROR_INVALID_DATA. cchString 0: up to a zero character.
BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                          DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags);
// CRYPT_STRING_HEX: two lower-case digits per byte, separated by a blank, a line break
// after every 16 bytes and at the end (none with NOCRLF, LF alone with NOCR). The size
// query counts the terminating zero; a filled buffer reports the characters without it.
BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString,
                          DWORD* pcchString);

// ---- Algorithms ---------------------------------------------------------------------

#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define GET_ALG_CLASS(x) ((x) & (7 << 13))

#define CALG_SHA1 0x00008004
#define CALG_SHA_256 0x0000800c
#define CALG_SHA_384 0x0000800d
#define CALG_SHA_512 0x0000800e
#define CALG_AES_128 0x0000660e
#define CALG_AES_192 0x0000660f
#define CALG_AES_256 0x00006610
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000a400
// GOST algorithms as the Russian providers number them.
#define CALG_GR3411 0x0000801e
#define CALG_GR3411_2012_256 0x00008021
#define CALG_GR3411_2012_512 0x00008022
#define CALG_G28147 0x0000661e
#define CALG_GR3412_2015_M 0x00006630
#define CALG_GR3412_2015_K 0x00006631
#define CALG_GR3410EL 0x00002e23
#define CALG_GR3410_12_256 0x00002e49
#define CALG_GR3410_12_512 0x00002e3d
#define CALG_DH_EL_SF 0x0000aa24
#define CALG_DH_GR3410_12_256_SF 0x0000aa46
#define CALG_DH_GR3410_12_512_SF 0x0000aa42

#define CRYPT_HASH_ALG_OID_GROUP_ID 1
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3

#define CRYPT_OID_INFO_OID_KEY 1
#define CRYPT_OID_INFO_NAME_KEY 2
#define CRYPT_OID_INFO_ALGID_KEY 3

typedef struct _CRYPT_OID_INFO {
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;
    union {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };
    CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO, *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

// pvKey: the OID text (OID_KEY), the wide name (NAME_KEY, any case) or a pointer to the
// ALG_ID (ALGID_KEY). Group 0 searches every group. The entry is static; null when none.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);

// ---- Providers and key containers -----------------------------------------------------

#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81

#define CRYPT_VERIFYCONTEXT 0xF0000000
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_NAME 4
#define PP_CONTAINER 6
#define PP_PROVTYPE 16

#define CRYPT_FIRST 1
#define CRYPT_NEXT 2

typedef struct _PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;  // the terminating zero included
    CHAR szName[20];
} PROV_ENUMALGS;

// Provider types in ascending order of their numbers. pcbTypeName: bytes, the
// terminating zero included. Past the last: ERROR_NO_MORE_ITEMS.
BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPWSTR szTypeName, DWORD* pcbTypeName);

// szProvider null: the type's default provider. CRYPT_VERIFYCONTEXT: no container.
// Otherwise the named container must exist (NTE_BAD_KEYSET), or not exist with
// CRYPT_NEWKEYSET (NTE_EXISTS); CRYPT_DELETEKEYSET removes it and returns no handle.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// PP_ENUMALGS (CRYPT_FIRST restarts; a size query does not move on), PP_ENUMCONTAINERS,
// PP_NAME, PP_CONTAINER (narrow texts in the ANSI code page), PP_PROVTYPE.
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);

#define CRYPT_ACQUIRE_CACHE_FLAG 0x00000001
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x00000002
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004
#define CRYPT_ACQUIRE_SILENT_FLAG 0x00000040

// Opens the container named by the certificate's CERT_KEY_PROV_INFO_PROP_ID. The handle
// is always the caller's to release (*pfCallerFreeProvOrNCryptKey TRUE).
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey);

// ---- Hashes and signatures ----------------------------------------------------------

#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// The algorithm must be a hash that the provider's type offers (NTE_BAD_ALGID).
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
// Feeds the data straight to the digest; nothing is copied.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// Reading HP_HASHVAL finishes the hash: more data then fails with NTE_BAD_HASH_STATE.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
// HP_HASHVAL: a value computed elsewhere, to be signed.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
// Signs the hash value with the container's key: PKCS #1 v1.5 for RSA, GOST R 34.10 for
// GOST keys. The bytes come least significant first, as CryptoAPI gives them: reversed,
// they are the signature that CMS and OpenSSL carry.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen);

// One-shot hash of encoded data; Algid 0 means SHA-1, hCryptProv may be 0.
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags,
                          const BYTE* pbEncoded, DWORD cbEncoded, BYTE* pbComputedHash,
                          DWORD* pcbComputedHash);

// ---- Public keys --------------------------------------------------------------------

// The public half of the container's key under dwKeySpec: the algorithm OID, its
// parameters (DER, as the certificate's SubjectPublicKeyInfo carries them) and the
// subjectPublicKey bits, in one buffer after the structure. Size query convention.
BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey,
                              DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);

// ---- Object encoding ----------------------------------------------------------------

// clang-format off
#define PKCS_UTC_TIME ((LPCSTR) 17)
#define PKCS_ATTRIBUTE ((LPCSTR) 22)
#define X509_OCTET_STRING ((LPCSTR) 25)
// clang-format on

#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"
#define szOID_RSA_contentType "1.2.840.113549.1.9.3"
#define szOID_RSA_messageDigest "1.2.840.113549.1.9.4"
#define szOID_RSA_signingTime "1.2.840.113549.1.9.5"

typedef struct _CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;  // each the DER of one value
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CRYPT_ATTRIBUTES {
    DWORD cAttr;
    PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

// DER of X509_OCTET_STRING (CRYPT_DATA_BLOB), PKCS_ATTRIBUTE (CRYPT_ATTRIBUTE) and
// PKCS_UTC_TIME or szOID_RSA_signingTime (FILETIME: UTCTime for 1950 to 2049, else
// GeneralizedTime). Another structure type: ERROR_FILE_NOT_FOUND, as for a type whose
// encoder is not installed.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded);

// ---- Cryptographic messages ---------------------------------------------------------

typedef void* HCRYPTMSG;

#define CMSG_SIGNED 2
#define CMSG_ENVELOPED 3

#define CMSG_DETACHED_FLAG 0x00000004

#define CMSG_INDEFINITE_LENGTH 0xFFFFFFFF

// Called with each piece of output as it is produced; fFinal marks the last call, which
// may carry no bytes. Returning FALSE fails the CryptMsgUpdate or CryptMsgControl that
// produced the piece, with the last error the callback left.
typedef BOOL(WINAPI* PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData,
                                             BOOL fFinal);

typedef struct _CMSG_STREAM_INFO {
    DWORD cbContent;  // always taken as CMSG_INDEFINITE_LENGTH
    PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
    void* pvArg;
} CMSG_STREAM_INFO, *PCMSG_STREAM_INFO;

#define CERT_ID_ISSUER_SERIAL_NUMBER 1
#define CERT_ID_KEY_IDENTIFIER 2

typedef struct _CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
} CERT_ISSUER_SERIAL_NUMBER, *PCERT_ISSUER_SERIAL_NUMBER;

typedef struct _CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
    };
} CERT_ID, *PCERT_ID;

// One signer: its certificate's issuer, serial number and key algorithm come from
// pCertInfo, its key from hCryptProv and dwKeySpec. With authenticated attributes the
// content type and message digest are added to them, and the signature covers them;
// without, it covers the content's digest.
typedef struct _CMSG_SIGNER_ENCODE_INFO {
    DWORD cbSize;
    PCERT_INFO pCertInfo;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
} CMSG_SIGNER_ENCODE_INFO, *PCMSG_SIGNER_ENCODE_INFO;

typedef struct _CMSG_SIGNED_ENCODE_INFO {
    DWORD cbSize;
    DWORD cSigners;
    PCMSG_SIGNER_ENCODE_INFO rgSigners;
    DWORD cCertEncoded;
    PCERT_BLOB rgCertEncoded;
    DWORD cCrlEncoded;
    PCRL_BLOB rgCrlEncoded;
} CMSG_SIGNED_ENCODE_INFO, *PCMSG_SIGNED_ENCODE_INFO;

// Key transport to each recipient (RSA; GOST R 34.10 keys as the GOST engine does it).
// hCryptProv and pvEncryptionAuxInfo are not used: the content key comes from OpenSSL.
typedef struct _CMSG_ENVELOPED_ENCODE_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD cRecipients;
    PCERT_INFO* rgpRecipients;
} CMSG_ENVELOPED_ENCODE_INFO, *PCMSG_ENVELOPED_ENCODE_INFO;

typedef struct _CMSG_CMS_SIGNER_INFO {
    DWORD dwVersion;
    CERT_ID SignerId;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;  // as encoded, most significant byte first
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_CMS_SIGNER_INFO, *PCMSG_CMS_SIGNER_INFO;

typedef struct _CMSG_CTRL_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    DWORD dwRecipientIndex;
} CMSG_CTRL_DECRYPT_PARA, *PCMSG_CTRL_DECRYPT_PARA;

#define CMSG_TYPE_PARAM 1
#define CMSG_CONTENT_PARAM 2
#define CMSG_ENVELOPE_ALGORITHM_PARAM 15
#define CMSG_RECIPIENT_COUNT_PARAM 17
#define CMSG_RECIPIENT_INFO_PARAM 19
#define CMSG_ENCODED_MESSAGE 29
#define CMSG_CMS_SIGNER_INFO_PARAM 39

#define CMSG_CTRL_DECRYPT 2
#define CMSG_CTRL_DEL_SIGNER 7
#define CMSG_CTRL_ADD_CMS_SIGNER_INFO 20

// Signed messages (CMSG_SIGNED_ENCODE_INFO) and enveloped messages
// (CMSG_ENVELOPED_ENCODE_INFO) of data content. With pStreamInfo the encoding has
// indefinite lengths and reaches the callback as the content is fed: the header and each
// piece of content during the update that feeds it, the rest at the final update. A
// detached signed message carries no content. Signers and certificates are written in
// the order given. Without pStreamInfo the message is kept and
// CMSG_CONTENT_PARAM gives it after the final update (a signed one with definite lengths).
HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                               PCMSG_STREAM_INFO pStreamInfo);
// dwMsgType 0 takes the type from the message. Enveloped messages are decoded as they
// arrive: the recipients and the algorithm are known once their part of the header is
// in (CRYPT_E_STREAM_MSG_NOT_READY before), and the content is decrypted after
// CMSG_CTRL_DECRYPT, into the stream callback or, without one, into CMSG_CONTENT_PARAM.
// Signed messages are decoded at the final update. hCryptProv and pRecipientInfo are not
// used.
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                               PCMSG_STREAM_INFO pStreamInfo);
// fFinal marks the last piece; nothing may follow it.
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
// Encoded messages: CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM. Decoded signed messages:
// CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM (the content), CMSG_CMS_SIGNER_INFO_PARAM (dwIndex:
// the signer) and CMSG_ENCODED_MESSAGE (the message with the controls' changes, definite
// lengths). Decoded enveloped messages: CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM (the decrypted
// content, without a stream callback), CMSG_ENVELOPE_ALGORITHM_PARAM,
// CMSG_RECIPIENT_COUNT_PARAM and CMSG_RECIPIENT_INFO_PARAM (dwIndex: the recipient, which
// must be named by issuer and serial number; a CERT_INFO with only Issuer and SerialNumber
// set). A parameter of the other kind of message: CRYPT_E_INVALID_MSG_TYPE. Structures come
// in one buffer with the data they point to.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData);
// Decoded signed messages: CMSG_CTRL_DEL_SIGNER (pvCtrlPara: DWORD index) and
// CMSG_CTRL_ADD_CMS_SIGNER_INFO (a CMSG_CMS_SIGNER_INFO, encoded as given: the signature
// must cover its authenticated attributes in their order). Decoded enveloped messages:
// CMSG_CTRL_DECRYPT with the recipient's key, which decrypts what came in so far at once.
// The content-encryption parameters and a GOST recipient's key transport are checked
// first: CRYPT_E_ASN1_BADTAG, _EOD, _CORRUPT or _CONSTRAINT when they are malformed,
// CRYPT_E_UNKNOWN_ALGO for a GOST 28147-89 parameter set the engine does not know.
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);
