#pragma once
// Test support for the CryptoAPI stand-in: a fresh platform root per test, and keys and
// certificates made by the openssl command line at test time.

#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tesmar::test {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs a command that must succeed and returns its output.
inline std::string MustRun(const std::string& command) {
    const CommandResult result = RunCommand(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

inline std::vector<BYTE> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Hex(const std::vector<BYTE>& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

inline std::vector<BYTE> FromHex(const std::string& hex) {
    std::vector<BYTE> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The key algorithms the stand-in serves, with the openssl arguments that make them.
enum class KeyKind { rsa, gost2012_256, gost2012_512, gost2001 };

struct KeyKindInfo {
    KeyKind kind;
    const char* name;
    const char* newkey;  // openssl req -newkey ... (with -pkeyopt where needed)
    const char* digest;  // openssl's digest option for this key
    const char* engine;  // "-engine gost " or ""
    const char* keyOid;
};

inline const KeyKindInfo& Info(KeyKind kind) {
    static const KeyKindInfo kInfos[] = {
        {KeyKind::rsa, "rsa", "rsa:2048", "-sha256", "", "1.2.840.113549.1.1.1"},
        {KeyKind::gost2012_256, "gost2012_256", "gost2012_256 -pkeyopt paramset:A",
         "-md_gost12_256", "-engine gost ", "1.2.643.7.1.1.1.1"},
        {KeyKind::gost2012_512, "gost2012_512", "gost2012_512 -pkeyopt paramset:A",
         "-md_gost12_512", "-engine gost ", "1.2.643.7.1.1.1.2"},
        {KeyKind::gost2001, "gost2001", "gost2001 -pkeyopt paramset:A", "-md_gost94",
         "-engine gost ", "1.2.643.2.2.19"},
    };
    for (const KeyKindInfo& info : kInfos) {
        if (info.kind == kind) return info;
    }
    return kInfos[0];
}

inline const KeyKind kAllKinds[] = {KeyKind::rsa, KeyKind::gost2012_256, KeyKind::gost2012_512,
                                    KeyKind::gost2001};

struct TestCertificate {
    std::string certPem, keyPem, certDer;
    std::vector<BYTE> der;
    std::string thumbprint;  // SHA-1 as openssl prints it, upper case without colons
};

// A fresh temporary directory that is the platform root for the test's lifetime. Keys
// and certificates made through it live in a directory of their own beside it.
class CryptTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tesmar-crypt-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        root_ = dir_ + "/root";
        ::setenv("TESMAR_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TESMAR_PLATFORM_ROOT");
        RunCommand("rm -rf '" + dir_ + "'");
    }

    const std::string& Dir() const { return dir_; }
    const std::string& Root() const { return root_; }

    // A self-signed certificate with a new key. extra: more openssl req arguments.
    TestCertificate MakeCertificate(KeyKind kind, const std::string& subject = "/CN=Test",
                                    const std::string& extra = "") {
        const KeyKindInfo& info = Info(kind);
        const std::string base = dir_ + "/" + info.name + std::to_string(++count_);
        TestCertificate cert;
        cert.certPem = base + ".pem";
        cert.keyPem = base + ".key";
        cert.certDer = base + ".der";
        MustRun(std::string("openssl req ") + info.engine + "-x509 -newkey " + info.newkey +
                " -nodes -keyout " + cert.keyPem + " -out " + cert.certPem + " -days 30 " +
                info.digest + " -utf8 -subj '" + subject + "' " + extra);
        MustRun("openssl x509 " + std::string(info.engine) + "-in " + cert.certPem +
                " -outform DER -out " + cert.certDer);
        cert.der = ReadBytes(cert.certDer);
        std::string fingerprint =
            MustRun("openssl x509 -noout -fingerprint -sha1 -in " + cert.certPem);
        fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
        for (char c : fingerprint) {
            if (std::isxdigit(static_cast<unsigned char>(c))) cert.thumbprint.push_back(c);
        }
        return cert;
    }

    // Imports through the certificate manager, as a user would.
    void Import(const TestCertificate& cert, const std::string& store = "My",
                const std::string& location = "user", bool withKey = true) {
        MustRun(std::string(TESMAR_CERTMGR) + " import --location " + location + " --store " +
                store + " --cert " + cert.certPem + (withKey ? " --key " + cert.keyPem : ""));
    }

    // Replaces the provider table of the root.
    void WriteProviderTable(const std::string& text) {
        ::mkdir(root_.c_str(), 0700);
        WriteBytes(root_ + "/providers.conf", text);
    }

private:
    std::string dir_, root_;
    int count_ = 0;
};

// Owners that keep the tests' cleanup out of the way.
struct StoreHandle {
    HCERTSTORE h = nullptr;
    explicit StoreHandle(HCERTSTORE store) : h(store) {}
    ~StoreHandle() {
        if (h) CertCloseStore(h, 0);
    }
    StoreHandle(const StoreHandle&) = delete;
    StoreHandle& operator=(const StoreHandle&) = delete;
};

struct ContextHandle {
    PCCERT_CONTEXT p = nullptr;
    ContextHandle() = default;
    explicit ContextHandle(PCCERT_CONTEXT context) : p(context) {}
    ~ContextHandle() { CertFreeCertificateContext(p); }
    ContextHandle(const ContextHandle&) = delete;
    ContextHandle& operator=(const ContextHandle&) = delete;
};

struct ProvHandle {
    HCRYPTPROV h = 0;
    ~ProvHandle() {
        if (h) CryptReleaseContext(h, 0);
    }
};

inline HCERTSTORE OpenUserStore(const wchar_t* name, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | flags,
                         name);
}

inline PCCERT_CONTEXT FindByThumbprint(HCERTSTORE store, const std::string& hex) {
    std::vector<BYTE> hash = FromHex(hex);
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    return CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                      CERT_FIND_SHA1_HASH, &blob, nullptr);
}

}  // namespace tesmar::test
