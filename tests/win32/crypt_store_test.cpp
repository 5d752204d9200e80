// System and memory stores: lookups, persistence in the platform root, links and the
// key-provider property.

#include "crypt_fixture.h"

#include <cstring>
#include <string>

namespace {

using namespace tesmar::test;

// Exercises certificate stores through the public CryptoAPI calls and checks the outcome both
// through those calls and in the files below the platform root. Tests of persistence close a store
// by ending a block and then open it again, so what they read must come from disk and not from the
// first handle. The helpers turn a store into a list of thumbprints and a context into the name of
// its key container, which lets most checks be a single comparison. Contexts are reference
// counted, and much of the code's order follows from which call frees which reference.
class StoreTest : public CryptTest {
protected:
    // On failure the last error is left for the caller to read. When added is given, it receives a
    // context that the caller has to free; without it there is nothing to free.
    static bool Add(HCERTSTORE store, const TestCertificate& cert, DWORD disposition,
                    PCCERT_CONTEXT* added = nullptr) {
        return CertAddEncodedCertificateToStore(
                   store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.der.data(),
                   static_cast<DWORD>(cert.der.size()), disposition, added) != FALSE;
    }

    // Lists the thumbprints in the store's own order. Each find call frees the context passed in
    // as the previous one, so the loop frees nothing itself. Leaving it early would leak the
    // current context. The end must be reported as CRYPT_E_NOT_FOUND, also for an empty store.
    static std::vector<std::string> Thumbprints(HCERTSTORE store) {
        std::vector<std::string> result;
        PCCERT_CONTEXT context = nullptr;
        while ((context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY,
                                                     nullptr, context)) != nullptr) {
            BYTE hash[20];
            DWORD size = sizeof hash;
            EXPECT_TRUE(
                CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash, &size));
            result.push_back(Hex(std::vector<BYTE>(hash, hash + size)));
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return result;
    }

    // The structure borrows the container name, so the string must outlive its use; the tests pass
    // literals. Fields not set here are zero, which means no flags and no extra parameters.
    static CRYPT_KEY_PROV_INFO ProvInfo(const wchar_t* container) {
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<LPWSTR>(container);
        info.pwszProvName = const_cast<LPWSTR>(L"Provider Name");
        info.dwProvType = PROV_GOST_2012_256;
        info.dwKeySpec = AT_KEYEXCHANGE;
        return info;
    }

    static std::wstring ContainerOf(PCCERT_CONTEXT context) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                               &size)) {
            return L"<none>";
        }
        std::vector<BYTE> buffer(size);
        EXPECT_TRUE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID,
                                                      buffer.data(), &size));
        // The name points into the local buffer. Converting it to the returned string copies it
        // before the buffer is destroyed.
        return reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszContainerName;
    }
};

TEST_F(StoreTest, SystemStoreKeepsCertificatesAcrossOpens) {
    const TestCertificate a = MakeCertificate(KeyKind::rsa, "/CN=A");
    const TestCertificate b = MakeCertificate(KeyKind::gost2012_256, "/CN=B");
    {
        StoreHandle store(OpenUserStore(L"My"));
        ASSERT_NE(store.h, nullptr);
        EXPECT_TRUE(Thumbprints(store.h).empty());
        ASSERT_TRUE(Add(store.h, a, CERT_STORE_ADD_NEW));
        ASSERT_TRUE(Add(store.h, b, CERT_STORE_ADD_NEW));
    }
    // Store names are matched without regard to case, as Windows' registry keys are.
    StoreHandle store(OpenUserStore(L"MY"));
    ASSERT_NE(store.h, nullptr);
    // Added as A then B but expected in sorted order: a system store lists its certificates by
    // thumbprint, not by the time they were added.
    std::vector<std::string> expected = {a.thumbprint, b.thumbprint};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Thumbprints(store.h), expected);
    // The files are the certificates themselves, readable by openssl.
    MustRun("openssl x509 -inform DER -noout -in " + Root() + "/user/stores/my/" + a.thumbprint +
            ".cer");
}

TEST_F(StoreTest, FindsBySha1HashAndBySubjectCertificate) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_512, "/CN=A");
    const TestCertificate b = MakeCertificate(KeyKind::gost2001, "/CN=B");
    StoreHandle store(OpenUserStore(L"My"));
    ASSERT_TRUE(Add(store.h, a, CERT_STORE_ADD_NEW));
    ASSERT_TRUE(Add(store.h, b, CERT_STORE_ADD_NEW));

    // Certificates of two key kinds are in the store, so the hash has to select the right one.
    // Comparing the whole encoding shows that the bytes come back unchanged.
    ContextHandle found(FindByThumbprint(store.h, b.thumbprint));
    ASSERT_NE(found.p, nullptr);
    EXPECT_EQ(
        std::vector<BYTE>(found.p->pbCertEncoded, found.p->pbCertEncoded + found.p->cbCertEncoded),
        b.der);
    EXPECT_EQ(found.p->hCertStore, store.h);

    // The subject certificate of an issuer and serial number, as a message names a recipient.
    ContextHandle probe(CertCreateCertificateContext(X509_ASN_ENCODING, a.der.data(),
                                                     static_cast<DWORD>(a.der.size())));
    // Only the issuer and serial number from the probe's decoded information are used for the
    // match. The probe belongs to no store, so the result must be the store's own context.
    ContextHandle subject(
        CertGetSubjectCertificateFromStore(store.h, X509_ASN_ENCODING, probe.p->pCertInfo));
    ASSERT_NE(subject.p, nullptr);
    EXPECT_EQ(std::vector<BYTE>(subject.p->pbCertEncoded,
                                subject.p->pbCertEncoded + subject.p->cbCertEncoded),
              a.der);

    // Forty digits make 20 bytes, the full length of a SHA-1 hash, so this is a well-formed search
    // that simply matches nothing.
    const std::string unknown(40, '0');
    EXPECT_EQ(FindByThumbprint(store.h, unknown), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    // Cuts a real thumbprint from 40 digits to 38, which is 19 bytes. The beginning of a hash must
    // not count as a match.
    const std::string shortHash = b.thumbprint.substr(0, 38);
    EXPECT_EQ(FindByThumbprint(store.h, shortHash), nullptr);
}

TEST_F(StoreTest, FoundContextOutlivesItsStore) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256);
    // A plain pointer, because it is set inside the block and used after the store there has been
    // closed. It is freed by hand at the end.
    PCCERT_CONTEXT context = nullptr;
    {
        StoreHandle store(OpenUserStore(L"My"));
        ASSERT_TRUE(Add(store.h, a, CERT_STORE_ADD_NEW));
        context = FindByThumbprint(store.h, a.thumbprint);
        ASSERT_NE(context, nullptr);
        CRYPT_KEY_PROV_INFO info = ProvInfo(L"kept");
        ASSERT_TRUE(
            CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    EXPECT_EQ(
        std::vector<BYTE>(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded),
        a.der);
    // Reads through the decoded structure and not just the encoded bytes, as its pointers must
    // stay valid without the store as well.
    EXPECT_STREQ(context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    EXPECT_EQ(ContainerOf(context), L"kept");
    CertFreeCertificateContext(context);
}

TEST_F(StoreTest, KeyProviderPropertyIsKeptInTheStore) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256);
    {
        StoreHandle store(OpenUserStore(L"My"));
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(Add(store.h, a, CERT_STORE_ADD_NEW, &added));
        ContextHandle owner(added);
        // The comparison has to come before the error check below it, which reads the error left
        // by the failed query inside ContainerOf.
        EXPECT_EQ(ContainerOf(added), L"<none>");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        // The name holds Cyrillic letters and one backslash, escaped in the source, and must come
        // back unchanged after being written to disk and read again.
        CRYPT_KEY_PROV_INFO info = ProvInfo(L"контейнер\\1");
        // The parameter's data is counted and not terminated: the length 3 covers "xyz" without
        // its final zero. The check further down rebuilds the string from that count.
        CRYPT_KEY_PROV_PARAM param{7, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("xyz")), 3,
                                   0};
        info.cProvParam = 1;
        info.rgProvParam = &param;
        ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    StoreHandle store(OpenUserStore(L"My"));
    ContextHandle found(FindByThumbprint(store.h, a.thumbprint));
    ASSERT_NE(found.p, nullptr);

    DWORD size = 0;
    ASSERT_TRUE(
        CertGetCertificateContextProperty(found.p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // One byte too few must be refused, and the call must then put the full size needed into the
    // caller's variable.
    std::vector<BYTE> small(size - 1);
    DWORD smallSize = static_cast<DWORD>(small.size());
    EXPECT_FALSE(CertGetCertificateContextProperty(found.p, CERT_KEY_PROV_INFO_PROP_ID,
                                                   small.data(), &smallSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, size);
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(found.p, CERT_KEY_PROV_INFO_PROP_ID,
                                                  buffer.data(), &size));
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    EXPECT_STREQ(info->pwszContainerName, L"контейнер\\1");
    EXPECT_STREQ(info->pwszProvName, L"Provider Name");
    EXPECT_EQ(info->dwProvType, static_cast<DWORD>(PROV_GOST_2012_256));
    EXPECT_EQ(info->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    ASSERT_EQ(info->cProvParam, 1u);
    EXPECT_EQ(info->rgProvParam[0].dwParam, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info->rgProvParam[0].pbData),
                          info->rgProvParam[0].cbData),
              "xyz");

    // Removing the property removes it from the store too.
    ASSERT_TRUE(CertSetCertificateContextProperty(found.p, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    // The store in which the property was removed is still open here. The second handle sees the
    // removal, so changes reach the disk at once and not when the store is closed.
    StoreHandle again(OpenUserStore(L"My"));
    ContextHandle reread(FindByThumbprint(again.h, a.thumbprint));
    EXPECT_EQ(ContainerOf(reread.p), L"<none>");
}

// A link is a separate context with its own hCertStore, but it shares the properties of the
// certificate it was made from. The test sets the property from each side in turn and reads it
// from the other.
TEST_F(StoreTest, LinksInAMemoryStoreShareTheCertificatesProperties) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256, "/CN=A");
    const TestCertificate b = MakeCertificate(KeyKind::rsa, "/CN=B");
    StoreHandle system(OpenUserStore(L"My"));
    ASSERT_TRUE(Add(system.h, a, CERT_STORE_ADD_NEW));
    ASSERT_TRUE(Add(system.h, b, CERT_STORE_ADD_NEW));
    StoreHandle memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    ASSERT_NE(memory.h, nullptr);

    ContextHandle original(FindByThumbprint(system.h, a.thumbprint));
    ASSERT_TRUE(
        CertAddCertificateLinkToStore(memory.h, original.p, CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(Thumbprints(memory.h), std::vector<std::string>{a.thumbprint});

    ContextHandle link(FindByThumbprint(memory.h, a.thumbprint));
    ASSERT_NE(link.p, nullptr);
    EXPECT_EQ(link.p->hCertStore, memory.h);
    // A property set through the original is seen through the link, and back.
    CRYPT_KEY_PROV_INFO info = ProvInfo(L"through original");
    ASSERT_TRUE(
        CertSetCertificateContextProperty(original.p, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_EQ(ContainerOf(link.p), L"through original");
    info = ProvInfo(L"through link");
    ASSERT_TRUE(CertSetCertificateContextProperty(link.p, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_EQ(ContainerOf(original.p), L"through link");

    // The memory store adds nothing to the system store, and links stay out of it.
    EXPECT_EQ(Thumbprints(system.h).size(), 2u);
    EXPECT_FALSE(
        CertAddCertificateLinkToStore(system.h, original.p, CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

// Runs the same steps on a memory store and a system store. Each step relies on the one before:
// the property set on the first copy is what the inheriting replacement must carry over and the
// plain replacement must drop.
TEST_F(StoreTest, AddDispositions) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256);
    StoreHandle memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    StoreHandle system(OpenUserStore(L"Other"));
    for (HCERTSTORE store : {memory.h, system.h}) {
        SCOPED_TRACE(store == memory.h ? "memory" : "system");
        PCCERT_CONTEXT first = nullptr;
        ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_NEW, &first));
        // Keeps a reference to the first context to the end of the round, although the store
        // replaces that certificate in the meantime.
        ContextHandle firstOwner(first);
        CRYPT_KEY_PROV_INFO info = ProvInfo(L"first");
        ASSERT_TRUE(CertSetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

        EXPECT_FALSE(Add(store, a, CERT_STORE_ADD_NEW));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));

        PCCERT_CONTEXT existing = nullptr;
        ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_USE_EXISTING, &existing));
        // The same context comes back and not a copy, but with a reference of its own. That is why
        // freeing it on the next line leaves the first pointer valid.
        EXPECT_EQ(existing, first);
        CertFreeCertificateContext(existing);

        PCCERT_CONTEXT inherited = nullptr;
        ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, &inherited));
        EXPECT_EQ(ContainerOf(inherited), L"first");
        CertFreeCertificateContext(inherited);

        PCCERT_CONTEXT replaced = nullptr;
        ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_REPLACE_EXISTING, &replaced));
        EXPECT_EQ(ContainerOf(replaced), L"<none>");
        CertFreeCertificateContext(replaced);
        EXPECT_EQ(Thumbprints(store).size(), 1u);

        // A memory store takes a second copy; a store on disk has one file per certificate.
        ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_ALWAYS));
        // The system store still holds one because the file is named by thumbprint, so a second
        // copy of the same certificate has nowhere else to go.
        EXPECT_EQ(Thumbprints(store).size(), store == memory.h ? 2u : 1u);
    }
}

TEST_F(StoreTest, DeleteRemovesTheCertificateAndItsFiles) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256, "/CN=A");
    const TestCertificate b = MakeCertificate(KeyKind::gost2012_256, "/CN=B");
    {
        StoreHandle store(OpenUserStore(L"My"));
        ASSERT_TRUE(Add(store.h, a, CERT_STORE_ADD_NEW));
        ASSERT_TRUE(Add(store.h, b, CERT_STORE_ADD_NEW));
        // Held in a plain pointer because the delete call below frees it even if it fails. An
        // owning handle would free it a second time.
        PCCERT_CONTEXT found = FindByThumbprint(store.h, a.thumbprint);
        // The property is set first so that the deletion has more to remove than the certificate's
        // encoding.
        CRYPT_KEY_PROV_INFO info = ProvInfo(L"gone");
        ASSERT_TRUE(CertSetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        ASSERT_TRUE(CertDeleteCertificateFromStore(found));  // frees the context
        EXPECT_EQ(Thumbprints(store.h), std::vector<std::string>{b.thumbprint});
    }
    StoreHandle store(OpenUserStore(L"My"));
    EXPECT_EQ(Thumbprints(store.h), std::vector<std::string>{b.thumbprint});
    // The pattern covers any file named after the thumbprint, whatever its extension. The command
    // is expected to fail, since ls returns a nonzero status when nothing matches.
    EXPECT_EQ(RunCommand("ls " + Root() + "/user/stores/my/" + a.thumbprint + ".*").status == 0,
              false);
}

// The same store name in two locations means two stores. The certificate added for the machine
// must be absent from the user's store and still be there when the machine's is opened again.
TEST_F(StoreTest, LocationsAreSeparateAndUnknownOnesAreRefused) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256);
    {
        StoreHandle machine(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"My"));
        ASSERT_NE(machine.h, nullptr);
        ASSERT_TRUE(Add(machine.h, a, CERT_STORE_ADD_NEW));
    }
    StoreHandle user(OpenUserStore(L"My"));
    EXPECT_TRUE(Thumbprints(user.h).empty());
    StoreHandle machine(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"my"));
    EXPECT_EQ(Thumbprints(machine.h), std::vector<std::string>{a.thumbprint});

    // The location is held in the bits from 16 upwards. A value there other than the user's or the
    // machine's is refused, and so is the empty store name in the next check.
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 4 << 16, L"My"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L""),
              nullptr);
}

TEST_F(StoreTest, OpenFlagsForStoresThatDoNotExist) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256);
    // Any name makes a store, except when the caller wants an existing one.
    for (DWORD flags : {DWORD{CERT_STORE_OPEN_EXISTING_FLAG}, DWORD{CERT_STORE_READONLY_FLAG}}) {
        EXPECT_EQ(OpenUserStore(L"Fresh", flags), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    { StoreHandle made(OpenUserStore(L"Fresh")); }
    StoreHandle readOnly(OpenUserStore(L"Fresh", CERT_STORE_READONLY_FLAG));
    ASSERT_NE(readOnly.h, nullptr);
    // Opening read-only works once the store exists, and the refusal comes only when something is
    // added.
    EXPECT_FALSE(Add(readOnly.h, a, CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_ACCESSDENIED));
    // This flag is the opposite of the first one above: it fails because the store is already
    // there.
    EXPECT_EQ(OpenUserStore(L"Fresh", CERT_STORE_CREATE_NEW_FLAG), nullptr);
}

TEST_F(StoreTest, StoreNamesCannotLeaveTheRoot) {
    const TestCertificate a = MakeCertificate(KeyKind::gost2012_256);
    {
        // The name is accepted, not refused, so it has to be turned into something that stays
        // below the stores directory.
        StoreHandle store(OpenUserStore(L"../../escape"));
        ASSERT_NE(store.h, nullptr);
        ASSERT_TRUE(Add(store.h, a, CERT_STORE_ADD_NEW));
    }
    // Searches the fixture's whole directory and not just the root, so that a file written outside
    // the root would show up as well.
    const std::string found = MustRun("find " + Dir() + " -name '" + a.thumbprint + ".cer'");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // It looks at the first path alone; the newline count below makes sure there is no other.
    EXPECT_EQ(found.rfind(Root() + "/user/stores/", 0), 0u) << found;
    EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 1);
}

// Deletes each certificate while it is the current position of the enumeration. The next find call
// must still go on from there, without skipping one or stopping early.
TEST_F(StoreTest, EnumerationContinuesAfterADeletedPrevious) {
    StoreHandle memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    std::vector<std::string> added;
    for (const char* name : {"/CN=A", "/CN=B", "/CN=C"}) {
        const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256, name);
        ASSERT_TRUE(Add(memory.h, cert, CERT_STORE_ADD_NEW));
        added.push_back(cert.thumbprint);
    }
    PCCERT_CONTEXT context = nullptr;
    int seen = 0;
    while ((context = CertFindCertificateInStore(memory.h, X509_ASN_ENCODING, 0, CERT_FIND_ANY,
                                                 nullptr, context)) != nullptr) {
        ++seen;
        // Two calls each free a reference: the deletion frees the one passed to it, and the next
        // find frees the previous context. The duplicate supplies the second reference. Without
        // it, the find would be given a context that had already been freed.
        CertDeleteCertificateFromStore(CertDuplicateCertificateContext(context));
    }
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(Thumbprints(memory.h).empty());
}

}  // namespace
