// Provider types, the table in the platform root, key containers, private keys of
// certificates and the OID table.

#include "crypt_fixture.h"

#include <crypt_standin.h>

#include <cstring>
#include <string>

namespace {

using namespace tesmar::test;

// Checks the CryptoAPI provider calls from the caller's side: each test makes a call, compares the
// result, and on failure reads GetLastError at once, before another call can change it. The
// helpers follow the usual CryptoAPI pattern of asking for a size, allocating, then fetching, and
// the tests build on them to compare whole lists or strings. State lives in the platform root that
// the fixture provides, so a table, container or imported certificate written early in a test
// decides what its later calls see. Many tests are therefore sequences whose steps can't be
// reordered. The OID lookups at the end use no fixture, as they read only a built-in table.
class ProviderTest : public CryptTest {
protected:
    // Walks the indexes from 0 until the call fails, asking only for the type and the name's size.
    // An empty result is a valid answer, but the enumeration must end with ERROR_NO_MORE_ITEMS.
    // Any other error, such as that of a malformed table, fails the calling test instead of
    // passing for the end of the list.
    static std::vector<DWORD> Types() {
        std::vector<DWORD> types;
        for (DWORD index = 0;; ++index) {
            DWORD type = 0, size = 0;
            if (!CryptEnumProviderTypesW(index, nullptr, 0, &type, nullptr, &size)) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
                return types;
            }
            types.push_back(type);
        }
    }

    // Lists the algorithms in the order the provider reports them. The first call passes
    // CRYPT_FIRST, so the list starts from the top wherever earlier calls on the same context left
    // the enumeration. Afterwards the context stands at the end of its list.
    static std::vector<ALG_ID> Algorithms(HCRYPTPROV provider) {
        std::vector<ALG_ID> result;
        PROV_ENUMALGS record{};
        DWORD size = sizeof record;
        // The fetch is the loop condition and the step prepares the next one: flags drop to 0 to
        // move on rather than restart, and size is set again because the call writes to it. With
        // CRYPT_FIRST kept, the loop would get the first record for ever.
        for (DWORD flags = CRYPT_FIRST; CryptGetProvParam(
                 provider, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record), &size, flags);
             flags = 0, size = sizeof record) {
            result.push_back(record.aiAlgid);
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        return result;
    }

    // Reads a narrow text parameter with a size query followed by a fetch. The terminator is cut
    // off, so results compare directly with string literals. The bytes are returned as they come,
    // with no conversion from the code page.
    static std::string TextParam(HCRYPTPROV provider, DWORD param) {
        DWORD size = 0;
        EXPECT_TRUE(CryptGetProvParam(provider, param, nullptr, &size, 0));
        std::vector<BYTE> buffer(size);
        EXPECT_TRUE(CryptGetProvParam(provider, param, buffer.data(), &size, 0));
        EXPECT_EQ(buffer.back(), 0);  // the size counts the terminator
        return std::string(buffer.begin(), buffer.end() - 1);
    }

    // Has openssl rewrite the PEM key as unencrypted PKCS#8 in DER and leaves the result beside
    // the original with ".p8" added to its name. The string is only a holder for binary data that
    // may contain zero bytes, so callers must take its length from size().
    std::string Pkcs8Der(const TestCertificate& cert) {
        const std::string path = cert.keyPem + ".p8";
        MustRun("openssl pkcs8 -engine gost -topk8 -nocrypt -in " + cert.keyPem +
                " -outform DER -out " + path);
        const std::vector<BYTE> bytes = ReadBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
};

// No provider table is written here, so the list comes from the defaults. The vectors are compared
// whole, which makes a missing, extra or reordered type a failure.
TEST_F(ProviderTest, DefaultTableOffersTheRsaAndGostTypesInOrder) {
    EXPECT_EQ(Types(), (std::vector<DWORD>{PROV_RSA_AES, PROV_GOST_2001_DH, PROV_GOST_2012_256,
                                           PROV_GOST_2012_512}));
    DWORD type = 0, size = 0;
    ASSERT_TRUE(CryptEnumProviderTypesW(0, nullptr, 0, &type, nullptr, &size));
    // The reported size is in bytes, while the vector counts wide characters.
    std::vector<wchar_t> name(size / sizeof(wchar_t));
    // One byte less than needed must already be refused. The short size goes in its own variable
    // so that the full size is still there for the successful call below.
    DWORD small = size - 1;
    EXPECT_FALSE(CryptEnumProviderTypesW(0, nullptr, 0, &type, name.data(), &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CryptEnumProviderTypesW(0, nullptr, 0, &type, name.data(), &size));
    EXPECT_STREQ(name.data(), L"RSA Full and AES");

    // Each type offers first the hash and cipher of its own keys.
    struct Case {
        DWORD type;
        ALG_ID hash, cipher, key;
    } const cases[] = {
        {PROV_RSA_AES, CALG_SHA_256, CALG_AES_256, CALG_RSA_KEYX},
        {PROV_GOST_2001_DH, CALG_GR3411, CALG_G28147, CALG_GR3410EL},
        {PROV_GOST_2012_256, CALG_GR3411_2012_256, CALG_G28147, CALG_GR3410_12_256},
        {PROV_GOST_2012_512, CALG_GR3411_2012_512, CALG_G28147, CALG_GR3410_12_512},
    };
    // The hash and cipher must be the first of their class in the list, while the key algorithm
    // may stand anywhere in it. A context with CRYPT_VERIFYCONTEXT is enough for this, as no
    // container is needed to list algorithms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ProvHandle provider;
        ASSERT_TRUE(
            CryptAcquireContextW(&provider.h, nullptr, nullptr, c.type, CRYPT_VERIFYCONTEXT));
        const std::vector<ALG_ID> algorithms = Algorithms(provider.h);
        // Zero means not found yet, so only the first identifier of each class is kept. A type
        // that offers no hash or no cipher leaves a zero here and fails the comparison.
        ALG_ID firstHash = 0, firstCipher = 0;
        for (ALG_ID id : algorithms) {
            if (!firstHash && GET_ALG_CLASS(id) == ALG_CLASS_HASH) firstHash = id;
            if (!firstCipher && GET_ALG_CLASS(id) == ALG_CLASS_DATA_ENCRYPT) firstCipher = id;
        }
        EXPECT_EQ(firstHash, c.hash);
        EXPECT_EQ(firstCipher, c.cipher);
        EXPECT_NE(std::find(algorithms.begin(), algorithms.end(), c.key), algorithms.end());
    }
}

// Follows the position of one enumeration through mixed calls. The size query with CRYPT_FIRST and
// the fetch with CRYPT_FIRST both concern the first record. The next size query and the refused
// short buffer use up nothing, so the fetch after them gives the second record,
// CALG_GR3411_2012_512, and not the third.
TEST_F(ProviderTest, AlgorithmEnumerationFollowsCryptFirstAndSizeQueries) {
    ProvHandle provider;
    ASSERT_TRUE(CryptAcquireContextW(&provider.h, nullptr, nullptr, PROV_GOST_2012_256,
                                     CRYPT_VERIFYCONTEXT));
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(provider.h, PP_ENUMALGS, nullptr, &size, CRYPT_FIRST));
    EXPECT_EQ(size, sizeof(PROV_ENUMALGS));
    PROV_ENUMALGS record{};
    ASSERT_TRUE(CryptGetProvParam(provider.h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record), &size,
                                  CRYPT_FIRST));
    EXPECT_EQ(record.aiAlgid, static_cast<ALG_ID>(CALG_GR3411_2012_256));
    EXPECT_STREQ(record.szName, "GR 34.11-2012 256");
    // The length field counts the terminator: "GR 34.11-2012 256" has 17 characters, so the field
    // holds 18.
    EXPECT_EQ(record.dwNameLen, std::strlen(record.szName) + 1);
    EXPECT_EQ(record.dwBitLen, 256u);
    // A size query does not move on; a short buffer is refused.
    ASSERT_TRUE(CryptGetProvParam(provider.h, PP_ENUMALGS, nullptr, &size, 0));
    DWORD small = size - 1;
    EXPECT_FALSE(
        CryptGetProvParam(provider.h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record), &small, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(
        CryptGetProvParam(provider.h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record), &size, 0));
    EXPECT_EQ(record.aiAlgid, static_cast<ALG_ID>(CALG_GR3411_2012_512));
    // The enumeration stands at its second record here, yet all six come back, because the helper
    // begins again with CRYPT_FIRST.
    EXPECT_EQ(Algorithms(provider.h).size(), 6u);
    // Moving on is asked for with flags of 0, and CRYPT_NEXT is refused. The enumeration has just
    // run to its end, so NTE_BAD_FLAGS in place of ERROR_NO_MORE_ITEMS also shows that the flags
    // are judged before the position.
    EXPECT_FALSE(CryptGetProvParam(provider.h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&record), &size,
                                   CRYPT_NEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
}

// Covers the table's syntax as well as its effect: a comment line, a provider name outside ASCII,
// an algorithm given as a bare hexadecimal number, and an algorithm list that goes on over an
// indented line.
TEST_F(ProviderTest, InstalledTableReplacesTheDefault) {
    WriteProviderTable(
        "# test types\n"
        "[type 90]\n"
        "name = Late type\n"
        "provider = LISSI-CSP\n"
        "algorithms = CALG_GR3411_2012_256 0x1234\n"
        "[type 3]\n"
        "name = Early type\n"
        "provider = Провайдер\n"
        "algorithms = CALG_SHA1\n"
        "             CALG_RSA_KEYX\n");
    // Type 90 comes first in the text but second here, so the enumeration goes by type number and
    // not by the order of the sections.
    EXPECT_EQ(Types(), (std::vector<DWORD>{3, 90}));
    ProvHandle late, early;
    ASSERT_TRUE(CryptAcquireContextW(&late.h, nullptr, nullptr, 90, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(TextParam(late.h, PP_NAME), "LISSI-CSP");
    // An identifier written as a number is passed through as it is, even when it has no name, and
    // the order within the algorithms line is kept.
    EXPECT_EQ(Algorithms(late.h), (std::vector<ALG_ID>{CALG_GR3411_2012_256, 0x1234}));
    ASSERT_TRUE(CryptAcquireContextW(&early.h, nullptr, nullptr, 3, CRYPT_VERIFYCONTEXT));
    // Narrow provider texts are in the ANSI code page (Windows-1251 here).
    EXPECT_EQ(TextParam(early.h, PP_NAME), "\xCF\xF0\xEE\xE2\xE0\xE9\xE4\xE5\xF0");
    EXPECT_EQ(Algorithms(early.h), (std::vector<ALG_ID>{CALG_SHA1, CALG_RSA_KEYX}));
    DWORD type = 0, size = sizeof type;
    ASSERT_TRUE(CryptGetProvParam(early.h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0));
    EXPECT_EQ(type, 3u);

    // An installed table is not merged with the defaults. A type that the default table offers is
    // unknown once a table without it is in place.
    ProvHandle gone;
    EXPECT_FALSE(
        CryptAcquireContextW(&gone.h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF));

    // An empty table is still a table: it leaves no types at all and does not bring the defaults
    // back. Types() also checks that this ends as a normal end of list and not as a bad entry.
    WriteProviderTable("");
    EXPECT_TRUE(Types().empty());
}

// Each table has a single defect: a setting before any section, a type of zero, a type that isn't
// a number, a missing provider, an unknown algorithm name, a repeated type, and an unknown
// setting.
TEST_F(ProviderTest, MalformedTablesAreRefused) {
    const char* const tables[] = {
        "name = outside any type\n",
        "[type 0]\nprovider = P\n",
        "[type x]\nprovider = P\n",
        "[type 5]\nname = no provider\n",
        "[type 5]\nprovider = P\nalgorithms = CALG_NONSENSE\n",
        "[type 5]\nprovider = P\n[type 5]\nprovider = Q\n",
        "[type 5]\nprovider = P\ncolour = blue\n",
    };
    for (const char* table : tables) {
        SCOPED_TRACE(table);
        WriteProviderTable(table);
        DWORD type = 0, size = 0;
        EXPECT_FALSE(CryptEnumProviderTypesW(0, nullptr, 0, &type, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD));
        ProvHandle provider;
        // The table is judged as a whole before the type is looked up. The first three tables
        // define no type 5, yet the error is NTE_PROV_TYPE_ENTRY_BAD and not
        // NTE_PROV_TYPE_NOT_DEF. In the table with two sections for type 5, the first section
        // isn't used either.
        EXPECT_FALSE(CryptAcquireContextW(&provider.h, nullptr, nullptr, 5, CRYPT_VERIFYCONTEXT));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD));
    }
}

// Follows one container through its life, so the order of the steps matters. Opening must fail
// before creation and after deletion with the same NTE_BAD_KEYSET, and creating it a second time
// must fail while it exists.
TEST_F(ProviderTest, KeyContainersAreMadeOpenedAndDeleted) {
    const wchar_t* name = L"Мой контейнер";
    ProvHandle provider;
    EXPECT_FALSE(CryptAcquireContextW(&provider.h, name, nullptr, PROV_GOST_2012_256, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    ASSERT_TRUE(
        CryptAcquireContextW(&provider.h, name, nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    // The container is named in wide characters but read back in the ANSI code page. Its 13
    // characters become 13 bytes, 3 and 9 letters around a space, and the size the provider
    // reports is 14 with the terminator.
    EXPECT_EQ(TextParam(provider.h, PP_CONTAINER),
              "\xCC\xEE\xE9 \xEA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0");
    ProvHandle again;
    EXPECT_FALSE(
        CryptAcquireContextW(&again.h, name, nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    // By its provider's name, which must be of the type asked for.
    ASSERT_TRUE(CryptAcquireContextW(
        &again.h, name, L"tesmar gost r 34.10-2012 (256) cryptographic service provider",
        PROV_GOST_2012_256, 0));
    // The first two cases differ in what is wrong. A known provider that serves another type gives
    // NTE_BAD_PROV_TYPE, while a name that no provider has gives NTE_KEYSET_NOT_DEF, although the
    // type itself is valid.
    ProvHandle mismatch, unknown, machine;
    EXPECT_FALSE(CryptAcquireContextW(
        &mismatch.h, name, L"Tesmar GOST R 34.10-2012 (256) Cryptographic Service Provider",
        PROV_GOST_2012_512, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PROV_TYPE));
    EXPECT_FALSE(
        CryptAcquireContextW(&unknown.h, name, L"No Such Provider", PROV_GOST_2012_256, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
    // The machine's containers are apart from the user's.
    EXPECT_FALSE(
        CryptAcquireContextW(&machine.h, name, nullptr, PROV_GOST_2012_256, CRYPT_MACHINE_KEYSET));

    // PP_ENUMCONTAINERS lists it.
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(provider.h, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST));
    std::vector<BYTE> listed(size);
    ASSERT_TRUE(
        CryptGetProvParam(provider.h, PP_ENUMCONTAINERS, listed.data(), &size, CRYPT_FIRST));
    // Built from a pointer, the string ends at the first terminator, so the comparison holds even
    // if the reported size is larger than this name needs.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(listed.data())),
              "\xCC\xEE\xE9 \xEA\xEE\xED\xF2\xE5\xE9\xED\xE5\xF0");
    // Flags of 0 ask for the next container. There is none, so the failed attempts above have left
    // no container behind.
    EXPECT_FALSE(CryptGetProvParam(provider.h, PP_ENUMCONTAINERS, listed.data(), &size, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    // Starts as a nonzero value so that the check for 0 below proves the call wrote to it.
    // Deleting yields no context, so there is nothing to release. The test has not released its
    // own contexts on the container by then, and the deletion must succeed all the same.
    HCRYPTPROV deleted = 1;
    ASSERT_TRUE(
        CryptAcquireContextW(&deleted, name, nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET));
    EXPECT_EQ(deleted, 0u);
    ProvHandle after;
    EXPECT_FALSE(CryptAcquireContextW(&after.h, name, nullptr, PROV_GOST_2012_256, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

// The flag cases cover two pairs that exclude each other and one bit that isn't accepted. With a
// null container name the error depends on the request: NTE_BAD_KEYSET when opening,
// NTE_BAD_KEYSET_PARAM when creating.
TEST_F(ProviderTest, AcquireRefusesWrongArguments) {
    struct Case {
        const wchar_t* container;
        DWORD type, flags;
        // The NTE_ constants are signed HRESULT values while GetLastError returns a DWORD, hence
        // the cast where they are compared.
        HRESULT error;
    } const cases[] = {
        {nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
        {L"c", PROV_GOST_2012_256, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
        {L"c", PROV_GOST_2012_256, 0x100, NTE_BAD_FLAGS},
        {nullptr, PROV_GOST_2012_256, 0, NTE_BAD_KEYSET},
        {nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
        {nullptr, 999, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
    };
    for (const Case& c : cases) {
        // Any nonzero start value would do: a refused call must set the handle to 0, so that a
        // caller can't go on to use a stale one.
        HCRYPTPROV provider = 7;
        EXPECT_FALSE(CryptAcquireContextW(&provider, c.container, nullptr, c.type, c.flags));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.flags;
        EXPECT_EQ(provider, 0u);
    }
    EXPECT_FALSE(CryptReleaseContext(12345, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
}

// The refusals come first and the valid import last, into the same container, which shows that a
// failed import leaves the container usable.
TEST_F(ProviderTest, ImportedKeysMustFitTheType) {
    const TestCertificate rsa = MakeCertificate(KeyKind::rsa);
    const TestCertificate gost = MakeCertificate(KeyKind::gost2012_256);
    const std::string rsaKey = Pkcs8Der(rsa), gostKey = Pkcs8Der(gost);
    // Returns a pointer into the string it is given, so the key strings must stay alive and
    // unchanged during the import calls.
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); };

    ProvHandle container, verify;
    ASSERT_TRUE(
        CryptAcquireContextW(&container.h, L"k", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    EXPECT_FALSE(tesmar::win32::ImportPrivateKey(container.h, AT_KEYEXCHANGE, bytes(rsaKey),
                                                 static_cast<DWORD>(rsaKey.size())));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    // The key is of the right kind but its last byte is cut off, so the error is about the data,
    // not the algorithm as in the case above.
    EXPECT_FALSE(tesmar::win32::ImportPrivateKey(container.h, AT_KEYEXCHANGE, bytes(gostKey),
                                                 static_cast<DWORD>(gostKey.size() - 1)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    ASSERT_TRUE(
        CryptAcquireContextW(&verify.h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    // The same complete key that is accepted below fails here only because a verification context
    // has no container to keep it in.
    EXPECT_FALSE(tesmar::win32::ImportPrivateKey(verify.h, AT_KEYEXCHANGE, bytes(gostKey),
                                                 static_cast<DWORD>(gostKey.size())));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    ASSERT_TRUE(tesmar::win32::ImportPrivateKey(container.h, AT_SIGNATURE, bytes(gostKey),
                                                static_cast<DWORD>(gostKey.size())));
    // The key file is the user's alone.
    EXPECT_EQ(MustRun("find " + Root() + " -name signature.p8 -perm 600 | wc -l"), "1\n");
}

// Runs the path from certificate to key for each key kind: import, find by thumbprint, acquire the
// key's provider, then compare that provider's container with the one named in the certificate's
// property.
TEST_F(ProviderTest, CertificatePrivateKeyIsFoundThroughTheStore) {
    for (KeyKind kind : kAllKinds) {
        SCOPED_TRACE(Info(kind).name);
        const TestCertificate cert = MakeCertificate(kind);
        Import(cert);
        StoreHandle store(OpenUserStore(L"My"));
        ContextHandle context(FindByThumbprint(store.h, cert.thumbprint));
        ASSERT_NE(context.p, nullptr);
        HCRYPTPROV provider = 0;
        DWORD keySpec = 0;
        BOOL callerFree = FALSE;
        // With no flags the call hands over a context that the caller owns, as callerFree reports.
        // It has to be released before the variable is used again further down, or the first
        // handle would be lost.
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider, &keySpec,
                                                      &callerFree));
        EXPECT_EQ(keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
        EXPECT_TRUE(callerFree);
        DWORD size = 0;
        ASSERT_TRUE(CertGetCertificateContextProperty(context.p, CERT_KEY_PROV_INFO_PROP_ID,
                                                      nullptr, &size));
        std::vector<BYTE> buffer(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(context.p, CERT_KEY_PROV_INFO_PROP_ID,
                                                      buffer.data(), &size));
        const auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
        // The wide name is narrowed one character at a time in the comparison below, which is
        // correct only for ASCII. The check therefore relies on imported containers having ASCII
        // names.
        const std::wstring container = info->pwszContainerName;
        EXPECT_EQ(TextParam(provider, PP_CONTAINER),
                  std::string(container.begin(), container.end()));
        ASSERT_TRUE(CryptReleaseContext(provider, 0));
        // The key matches the certificate.
        ASSERT_TRUE(CryptAcquireCertificatePrivateKey(context.p, CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                      nullptr, &provider, &keySpec, &callerFree));
        ASSERT_TRUE(CryptReleaseContext(provider, 0));
    }
}

// A context made from the certificate's bytes, in no store, finds the key of the same
// certificate in whichever system store holds it.
TEST_F(ProviderTest, ContextFromBytesFindsItsKeyThroughTheStores) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256, "/CN=Kept");
    // The certificate goes to the machine's location and not the user's, so the search succeeds
    // only if it covers both.
    Import(cert, "Personal", "machine");
    ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                       static_cast<DWORD>(cert.der.size())));
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(context.p, CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                  nullptr, &provider, &keySpec, &callerFree));
    EXPECT_TRUE(callerFree);
    EXPECT_FALSE(TextParam(provider, PP_CONTAINER).empty());
    ASSERT_TRUE(CryptReleaseContext(provider, 0));

    // The same certificate imported without its key gives nothing to find.
    const TestCertificate bare = MakeCertificate(KeyKind::rsa, "/CN=Bare");
    Import(bare, "My", "user", false);
    ContextHandle bareContext(CertCreateCertificateContext(X509_ASN_ENCODING, bare.der.data(),
                                                           static_cast<DWORD>(bare.der.size())));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(bareContext.p, 0, nullptr, &provider, &keySpec,
                                                   &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
}

// Goes through the ways a lookup can break off, each one step further on: no key property, a
// property naming a container that doesn't exist, a container with the wrong key, and a container
// whose requested key slot is empty.
TEST_F(ProviderTest, CertificateWithoutUsableKeyFails) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256, "/CN=Mine");
    const TestCertificate other = MakeCertificate(KeyKind::gost2012_256, "/CN=Other");
    ContextHandle context(CertCreateCertificateContext(X509_ASN_ENCODING, cert.der.data(),
                                                       static_cast<DWORD>(cert.der.size())));
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    EXPECT_FALSE(
        CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider, &keySpec, &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));

    // Setting the property succeeds although no such container exists; the name is only resolved
    // when the key is acquired. The provider name stays null, so the provider has to be chosen by
    // its type.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(L"missing");
    info.dwProvType = PROV_GOST_2012_256;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(context.p, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(
        CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider, &keySpec, &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));

    // A container that holds another certificate's key.
    Import(other);
    StoreHandle store(OpenUserStore(L"My"));
    ContextHandle imported(FindByThumbprint(store.h, other.thumbprint));
    DWORD size = 0;
    ASSERT_TRUE(
        CertGetCertificateContextProperty(imported.p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(imported.p, CERT_KEY_PROV_INFO_PROP_ID,
                                                  buffer.data(), &size));
    // The fetched block starts with the structure and its pointers lead into the same block, so it
    // can be handed back as a property value while the buffer lives.
    ASSERT_TRUE(
        CertSetCertificateContextProperty(context.p, CERT_KEY_PROV_INFO_PROP_ID, 0, buffer.data()));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(context.p, CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                   nullptr, &provider, &keySpec, &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
    // The other key spec of the container is empty.
    reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data())->dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(
        CertSetCertificateContextProperty(context.p, CERT_KEY_PROV_INFO_PROP_ID, 0, buffer.data()));
    EXPECT_FALSE(
        CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider, &keySpec, &callerFree));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
}

// Looks up each entry by OID, by algorithm with group, and by name, and compares the pointers
// themselves. All three ways must lead to the same table entry, not to equal copies.
TEST(OidTable, FindsEntriesByOidAlgorithmAndName) {
    struct Case {
        const char* oid;
        ALG_ID algorithm;
        DWORD group;
    } const cases[] = {
        {"1.3.14.3.2.26", CALG_SHA1, CRYPT_HASH_ALG_OID_GROUP_ID},
        {"2.16.840.1.101.3.4.2.1", CALG_SHA_256, CRYPT_HASH_ALG_OID_GROUP_ID},
        {"2.16.840.1.101.3.4.2.3", CALG_SHA_512, CRYPT_HASH_ALG_OID_GROUP_ID},
        {"1.2.643.2.2.9", CALG_GR3411, CRYPT_HASH_ALG_OID_GROUP_ID},
        {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256, CRYPT_HASH_ALG_OID_GROUP_ID},
        {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512, CRYPT_HASH_ALG_OID_GROUP_ID},
        {"2.16.840.1.101.3.4.1.42", CALG_AES_256, CRYPT_ENCRYPT_ALG_OID_GROUP_ID},
        {"1.2.643.2.2.21", CALG_G28147, CRYPT_ENCRYPT_ALG_OID_GROUP_ID},
        {"1.2.643.7.1.1.5.2", CALG_GR3412_2015_K, CRYPT_ENCRYPT_ALG_OID_GROUP_ID},
        {"1.2.840.113549.1.1.1", CALG_RSA_KEYX, CRYPT_PUBKEY_ALG_OID_GROUP_ID},
        {"1.2.643.2.2.19", CALG_GR3410EL, CRYPT_PUBKEY_ALG_OID_GROUP_ID},
        {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256, CRYPT_PUBKEY_ALG_OID_GROUP_ID},
        {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512, CRYPT_PUBKEY_ALG_OID_GROUP_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        PCCRYPT_OID_INFO byOid =
            CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>(c.oid), 0);
        ASSERT_NE(byOid, nullptr);
        EXPECT_EQ(byOid->Algid, c.algorithm);
        EXPECT_EQ(byOid->dwGroupId, c.group);
        EXPECT_EQ(byOid->cbSize, sizeof(CRYPT_OID_INFO));
        // The lookup takes its key through a pointer to non-const, so the value is copied out of
        // the const case.
        ALG_ID algorithm = c.algorithm;
        EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algorithm, c.group), byOid);
        // Picks another valid group for the same algorithm. The groups used here are numbered 1 to
        // 3, so the expression turns 1 into 2, 2 into 3 and 3 into 1. An algorithm must not be
        // found under a group that isn't its own.
        EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algorithm, c.group % 3 + 1), nullptr);
        std::wstring name = byOid->pwszName;
        // Changing the name to upper case shows that names are matched without regard to case.
        for (wchar_t& ch : name) ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
        EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, name.data(), c.group), byOid);
    }
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char*>("1.2.3"), 0), nullptr);
}

}  // namespace
