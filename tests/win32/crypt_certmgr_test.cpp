// tesmar-certmgr: import, list and remove, and what bad input does to the store.

#include "crypt_fixture.h"

#include <algorithm>
#include <sstream>
#include <string>

namespace {

using namespace tesmar::test;

// Runs the certificate manager as a child process and checks its exit status, its text and the
// files it leaves under the platform root. What it stored is then read back in the test process
// through CryptoAPI calls. The two processes share only the directory named by
// TESMAR_PLATFORM_ROOT, which the base class sets before each test and the child inherits. Tests
// of failing commands compare a Snapshot taken before the command with one taken after it.
class CertmgrTest : public CryptTest {
protected:
    // The arguments go through a shell, so a value with blanks needs its own quotes. Standard
    // error is merged into the output, so a message is found whichever stream it was written to.
    static CommandResult Certmgr(const std::string& arguments) {
        return RunCommand(std::string(TESMAR_CERTMGR) + " " + arguments);
    }
    static std::string List(const std::string& location = "user") {
        const CommandResult result = Certmgr("list --location " + location + " --store My");
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the caller still gets the text.
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    }
    static bool HasUsableKey(const TestCertificate& cert) {
        // Opened anew on each call, so the answer reflects what the last child process wrote.
        StoreHandle store(OpenUserStore(L"My"));
        ContextHandle context(FindByThumbprint(store.h, cert.thumbprint));
        if (context.p == nullptr) return false;
        ProvHandle provider;
        DWORD keySpec = 0;
        BOOL callerFree = FALSE;
        // The compare flag makes the call fail if the container's public key differs from the
        // certificate's, so a link to a wrong key does not count as usable.
        return CryptAcquireCertificatePrivateKey(context.p, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                 &provider.h, &keySpec, &callerFree) != FALSE;
    }
    // The store's files, to see that a failure changed nothing.
    std::string Snapshot() const {
        // One checksum and path per regular file, sorted because find promises no order. A root
        // that does not exist yet gives an empty text, and -r keeps md5sum from running without
        // files. Directories do not appear here.
        return RunCommand("cd " + Root() +
                          " 2>/dev/null && find . -type f | sort | xargs -r md5sum")
            .output;
    }
};

TEST_F(CertmgrTest, ImportListAndRemoveRoundTrip) {
    std::string expected;
    std::vector<TestCertificate> certs;
    for (KeyKind kind : kAllKinds) {
        certs.push_back(MakeCertificate(kind, std::string("/O=Org/CN=") + Info(kind).name));
        const CommandResult result =
            Certmgr("import --location user --store My --cert " + certs.back().certPem + " --key " +
                    certs.back().keyPem);
        ASSERT_EQ(result.status, 0) << result.output;
        // Import prints the same line that list shows later: thumbprint, tab, subject. The subject
        // given as /O=Org/CN=rsa reads back as "O=Org, CN=rsa".
        const std::string line = certs.back().thumbprint + "\tO=Org, CN=" + Info(kind).name + "\n";
        EXPECT_EQ(result.output, line);
        expected += line;
        EXPECT_TRUE(HasUsableKey(certs.back()));
    }
    // Listed in thumbprint order.
    std::vector<std::string> lines;
    std::istringstream in(expected);
    // getline drops the newline, so it is put back to let the joined lines match the listing byte
    // for byte.
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    // Thumbprints all have 40 upper-case digits and start the line, so sorting whole lines sorts
    // by thumbprint.
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line;
    EXPECT_EQ(List(), sorted);

    // Either letter case, blanks between pairs allowed.
    std::string lower = certs[1].thumbprint;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(Certmgr("remove --location user --store My --thumbprint " + lower).status, 0);
    // The single quotes keep the blank inside one shell argument: A1B2... is passed as 'A1 B2...'.
    ASSERT_EQ(Certmgr("remove --location user --store My --thumbprint '" +
                      certs[0].thumbprint.substr(0, 2) + " " + certs[0].thumbprint.substr(2) + "'")
                  .status,
              0);
    const std::string listed = List();
    EXPECT_EQ(listed.find(certs[0].thumbprint), std::string::npos);
    EXPECT_EQ(listed.find(certs[1].thumbprint), std::string::npos);
    EXPECT_NE(listed.find(certs[2].thumbprint), std::string::npos);

    // The thumbprint is well formed but its certificate is already gone, so the status is 1, not
    // the 2 given for a malformed command line.
    const CommandResult again = Certmgr("remove --location user --store My --thumbprint " + lower);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("no certificate with thumbprint"), std::string::npos);
}

TEST_F(CertmgrTest, DerCertificateWithoutKeyAndTheMachineLocation) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256, "/CN=Der");
    ASSERT_EQ(Certmgr("import --location machine --store My --cert " + cert.certDer).status, 0);
    EXPECT_EQ(List("machine"), cert.thumbprint + "\tCN=Der\n");
    // Goes through Certmgr because List expects status 0. The machine import must not have created
    // a user store as well.
    EXPECT_EQ(Certmgr("list --location user --store My").status, 1);  // no such store yet
    StoreHandle store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"My"));
    ContextHandle context(FindByThumbprint(store.h, cert.thumbprint));
    ASSERT_NE(context.p, nullptr);
    DWORD size = 0;
    // This property links a certificate to its key container. A size query is enough to show that
    // it is absent after an import without a key.
    EXPECT_FALSE(
        CertGetCertificateContextProperty(context.p, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));

    // A key given later ties it; a machine certificate's key is a machine key.
    ASSERT_EQ(Certmgr("import --location machine --store My --cert " + cert.certPem + " --key " +
                      cert.keyPem)
                  .status,
              0);
    // A second handle, so the check does not depend on the first one noticing what another process
    // wrote.
    StoreHandle reopened(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"My"));
    ContextHandle tied(FindByThumbprint(reopened.h, cert.thumbprint));
    ProvHandle provider;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    EXPECT_TRUE(
        CryptAcquireCertificatePrivateKey(tied.p, 0, nullptr, &provider.h, &keySpec, &callerFree));
    // find exits with 0 even when nothing matches, so it is the non-empty output that proves the
    // key file exists.
    EXPECT_NE(MustRun("find " + Root() + "/machine/keys -name exchange.p8"), "");
}

TEST_F(CertmgrTest, PfxWithPassword) {
    for (KeyKind kind : {KeyKind::rsa, KeyKind::gost2012_512}) {
        SCOPED_TRACE(Info(kind).name);
        const TestCertificate cert = MakeCertificate(kind, std::string("/CN=") + Info(kind).name);
        const std::string pfx = cert.certPem + ".pfx", password = Dir() + "/password";
        // The file ends in a newline that is not part of the password: openssl encrypts with
        // s3cret alone, so the import works only if the line end is dropped.
        WriteBytes(password, "s3cret\n");
        MustRun("openssl pkcs12 -engine gost -export -in " + cert.certPem + " -inkey " +
                cert.keyPem + " -passout pass:s3cret -out " + pfx);
        WriteBytes(Dir() + "/wrong", "wrong\n");
        // Empty on the first pass, when nothing has been imported. On the second it covers the RSA
        // certificate and key, which the refused import must leave alone. The password files lie
        // outside the root and do not count.
        const std::string before = Snapshot();
        const CommandResult refused = Certmgr("import --location user --store My --pfx " + pfx +
                                              " --password-file " + Dir() + "/wrong");
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("wrong password"), std::string::npos) << refused.output;
        EXPECT_EQ(Snapshot(), before);
        const CommandResult result = Certmgr("import --location user --store My --pfx " + pfx +
                                             " --password-file " + password);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(HasUsableKey(cert));
    }
}

TEST_F(CertmgrTest, BadInputIsRefusedAndLeavesTheStoreAsItWas) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256, "/CN=Kept");
    // Same algorithm as the kept certificate, so its key can be refused only for being a different
    // key.
    const TestCertificate other = MakeCertificate(KeyKind::gost2012_256, "/CN=Other");
    ASSERT_EQ(Certmgr("import --location user --store My --cert " + cert.certPem + " --key " +
                      cert.keyPem)
                  .status,
              0);
    const std::string encrypted = Dir() + "/encrypted.key";
    // This is the right key for the certificate, which leaves the encryption as the sole reason to
    // refuse it.
    MustRun("openssl pkey -engine gost -in " + cert.keyPem + " -aes256 -passout pass:x -out " +
            encrypted);
    WriteBytes(Dir() + "/garbage", "not a certificate");
    const std::string store = "import --location user --store My ";

    // Status 2 stands for a faulty command line, including a malformed thumbprint, and 1 for input
    // files that cannot be used. The message is a fragment to be found in the output. The two
    // thumbprint rows differ in kind: ABC is too short, while forty X have the right length but
    // are not hexadecimal.
    struct Case {
        std::string arguments;
        int status;
        const char* message;
    } const cases[] = {
        {"", 2, "no command"},
        {"export --location user --store My", 2, "unknown command"},
        {"list --location desk --store My", 2, "--location must be user or machine"},
        {"list --location user", 2, "missing --store"},
        {"list --location user --store My --store Other", 2, "given twice"},
        {"list --location user --store My --colour red", 2, "unknown option"},
        {store, 2, "missing --cert or --pfx"},
        {store + "--cert " + cert.certPem + " --pfx x.pfx", 2, "--pfx replaces"},
        {store + "--cert " + Dir() + "/absent.pem", 1, "cannot be read"},
        {store + "--cert " + Dir() + "/garbage", 1, "not a certificate"},
        {store + "--cert " + cert.certPem + " --key " + Dir() + "/garbage", 1,
         "not an unencrypted private key"},
        {store + "--cert " + cert.certPem + " --key " + encrypted, 1,
         "not an unencrypted private key"},
        {store + "--cert " + cert.certPem + " --key " + other.keyPem, 1,
         "does not belong to the certificate"},
        {store + "--pfx " + Dir() + "/garbage", 1, "not a PFX"},
        {"remove --location user --store My --thumbprint ABC", 2, "40 hexadecimal digits"},
        {"remove --location user --store My --thumbprint " + std::string(40, 'X'), 2,
         "40 hexadecimal digits"},
    };
    // Taken once for all rows, with a certificate and key already stored, so there is something to
    // damage.
    const std::string before = Snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandResult result = Certmgr(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_TRUE(HasUsableKey(cert));
}

TEST_F(CertmgrTest, FailedWriteUndoesTheImport) {
    const TestCertificate kept = MakeCertificate(KeyKind::gost2012_256, "/CN=Kept");
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_512, "/CN=Blocked");
    ASSERT_EQ(Certmgr("import --location user --store My --cert " + kept.certPem + " --key " +
                      kept.keyPem)
                  .status,
              0);
    // A directory where the certificate's property file goes: the store write fails after
    // the key container was made (and even root cannot write there).
    MustRun("mkdir " + Root() + "/user/stores/my/" + cert.thumbprint + ".prop");
    const std::string before = Snapshot();
    // Snapshot sees only files, so a key container left behind as an empty directory would escape
    // it. The directories are therefore compared as well.
    const std::string containers = MustRun("find " + Root() + "/user/keys -mindepth 2 -type d");
    const CommandResult result = Certmgr("import --location user --store My --cert " +
                                         cert.certPem + " --key " + cert.keyPem);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("cannot add the certificate"), std::string::npos) << result.output;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(MustRun("find " + Root() + "/user/keys -mindepth 2 -type d"), containers);
    // The blocking directory is still in the store here and must not show up as a certificate.
    EXPECT_EQ(List(), kept.thumbprint + "\tCN=Kept\n");
    EXPECT_TRUE(HasUsableKey(kept));
}

}  // namespace
