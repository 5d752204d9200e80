// Hashes against openssl dgst and published vectors; signatures of hash values verified
// by openssl.

#include "crypt_fixture.h"

#include <algorithm>
#include <random>
#include <string>

namespace {

using namespace tesmar::test;

// Compares the CryptoAPI hash and signature calls with the openssl command line and with published
// values. The hash tests feed the same bytes to a hash handle and to openssl dgst. The signature
// tests import a certificate with the certificate manager, sign in this process with the key found
// through the store, and let openssl verify the reversed result. Both groups use one table that
// ties each algorithm to its provider type, openssl option and size.
struct HashCase {
    ALG_ID algorithm;
    DWORD type;  // a default provider type that offers it
    // Digest option for openssl dgst, used both to compute a hash and to verify a signature.
    const char* openssl;
    // Length of the hash value in bytes.
    DWORD size;
};

// The SHA algorithms share one provider type, while each GOST hash needs its own. The signature
// test searches this table by algorithm, so an algorithm it signs with must have a row here.
const HashCase kHashes[] = {
    {CALG_SHA1, PROV_RSA_AES, "-sha1", 20},
    {CALG_SHA_256, PROV_RSA_AES, "-sha256", 32},
    {CALG_SHA_384, PROV_RSA_AES, "-sha384", 48},
    {CALG_SHA_512, PROV_RSA_AES, "-sha512", 64},
    {CALG_GR3411, PROV_GOST_2001_DH, "-md_gost94", 32},
    {CALG_GR3411_2012_256, PROV_GOST_2012_256, "-md_gost12_256", 32},
    {CALG_GR3411_2012_512, PROV_GOST_2012_512, "-md_gost12_512", 64},
};

// Declared after its provider in the tests, so it is destroyed before the provider is released. A
// test that destroys the hash itself has to set h to 0.
struct HashHandle {
    HCRYPTHASH h = 0;
    ~HashHandle() {
        if (h) CryptDestroyHash(h);
    }
};

// Asks for the size first, then for the value. The second call finishes the hash, so no more data
// can be added after this.
std::vector<BYTE> Value(HCRYPTHASH hash) {
    DWORD size = 0;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
    std::vector<BYTE> value(size);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0));
    value.resize(size);
    return value;
}

std::vector<BYTE> HashOf(DWORD type, ALG_ID algorithm, const std::string& data) {
    ProvHandle provider;
    // A verify context needs no key container, which is enough for hashing.
    EXPECT_TRUE(CryptAcquireContextW(&provider.h, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT));
    HashHandle hash;
    EXPECT_TRUE(CryptCreateHash(provider.h, algorithm, 0, 0, &hash.h));
    EXPECT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    return Value(hash.h);
}

std::string OpensslDigest(const std::string& option, const std::string& path) {
    // "MD_GOST12_256(file)= 9d15..." or "SHA256(file)= ..."
    std::string line = MustRun("openssl dgst -engine gost " + option + " " + path);
    // Takes what follows the last "= ", so the digest name, the path and any message printed
    // earlier fall away.
    line = line.substr(line.rfind("= ") + 2);
    // Drops the newline at the end, then the digits are raised to upper case to match what Hex
    // produces.
    while (!line.empty() && !std::isxdigit(static_cast<unsigned char>(line.back())))
        line.pop_back();
    std::transform(line.begin(), line.end(), line.begin(), ::toupper);
    return line;
}

class HashTest : public CryptTest {};

TEST_F(HashTest, ValuesEqualOpensslDgstWhateverTheBlocks) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Not a multiple of 64 or 128 bytes (300001 leaves 33 and 97), so the hashes also have to deal
    // with an incomplete last block.
    std::string data(300001, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string path = Dir() + "/data.bin";
    WriteBytes(path, data);
    for (const HashCase& c : kHashes) {
        SCOPED_TRACE(c.openssl);
        ProvHandle provider;
        ASSERT_TRUE(
            CryptAcquireContextW(&provider.h, nullptr, nullptr, c.type, CRYPT_VERIFYCONTEXT));
        HashHandle hash;
        ASSERT_TRUE(CryptCreateHash(provider.h, c.algorithm, 0, 0, &hash.h));
        // Uneven blocks, an empty one among them.
        std::size_t position = 0;
        // The single first byte puts the later pieces out of step with the hash's own blocks.
        // These pieces add up to 66314 bytes, and the call after the loop adds the remaining
        // 233687.
        for (std::size_t block :
             {std::size_t{1}, std::size_t{0}, std::size_t{65536}, std::size_t{777}}) {
            ASSERT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()) + position,
                                      static_cast<DWORD>(block), 0));
            position += block;
        }
        ASSERT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()) + position,
                                  static_cast<DWORD>(data.size() - position), 0));
        const std::vector<BYTE> value = Value(hash.h);
        EXPECT_EQ(value.size(), c.size);
        EXPECT_EQ(Hex(value), OpensslDigest(c.openssl, path));
    }
}

TEST_F(HashTest, PublishedVectors) {
    // RFC 6986, example 1: the 63 digits "0123...012"; the RFC writes message and hash as
    // numbers, most significant byte first, so the byte strings are their reverses.
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    std::vector<BYTE> h256 =
        FromHex("00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d");
    std::vector<BYTE> h512 = FromHex(
        "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00fa1fbae42b1285c0352f2275"
        "24bc9ab16254288dd6863dccd5b9f54a1ad0541b");
    // Only the hashes are turned round, since m1 is already in byte order. The last byte written
    // above, 9d, becomes the first one compared.
    std::reverse(h256.begin(), h256.end());
    std::reverse(h512.begin(), h512.end());
    EXPECT_EQ(HashOf(PROV_GOST_2012_256, CALG_GR3411_2012_256, m1), h256);
    EXPECT_EQ(HashOf(PROV_GOST_2012_512, CALG_GR3411_2012_512, m1), h512);
    // FIPS 180-2.
    EXPECT_EQ(Hex(HashOf(PROV_RSA_AES, CALG_SHA_256, "abc")),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(Hex(HashOf(PROV_RSA_AES, CALG_SHA1, "abc")),
              "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST_F(HashTest, ReadingTheValueFinishesTheHash) {
    ProvHandle provider;
    ASSERT_TRUE(CryptAcquireContextW(&provider.h, nullptr, nullptr, PROV_GOST_2012_256,
                                     CRYPT_VERIFYCONTEXT));
    HashHandle hash;
    ASSERT_TRUE(CryptCreateHash(provider.h, CALG_GR3411_2012_256, 0, 0, &hash.h));
    const BYTE a = 'a';
    ASSERT_TRUE(CryptHashData(hash.h, &a, 1, 0));
    DWORD value = 0, size = sizeof value;
    ASSERT_TRUE(CryptGetHashParam(hash.h, HP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, static_cast<DWORD>(CALG_GR3411_2012_256));
    // size still holds 4 from the previous query, which is what this DWORD needs too.
    ASSERT_TRUE(CryptGetHashParam(hash.h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, 32u);
    // Size queries and a short buffer leave it open.
    size = 0;
    ASSERT_TRUE(CryptGetHashParam(hash.h, HP_HASHVAL, nullptr, &size, 0));
    EXPECT_EQ(size, 32u);
    // One byte less than the 32 needed.
    BYTE small[31];
    size = sizeof small;
    EXPECT_FALSE(CryptGetHashParam(hash.h, HP_HASHVAL, small, &size, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 32u);
    // Accepted only because none of the queries above finished the hash. Its input is now "aa".
    ASSERT_TRUE(CryptHashData(hash.h, &a, 1, 0));
    EXPECT_EQ(Value(hash.h), HashOf(PROV_GOST_2012_256, CALG_GR3411_2012_256, "aa"));
    // A second read has to return the stored value and not finish the hash again.
    EXPECT_EQ(Value(hash.h), HashOf(PROV_GOST_2012_256, CALG_GR3411_2012_256, "aa"));
    EXPECT_FALSE(CryptHashData(hash.h, &a, 1, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));

    ASSERT_TRUE(CryptDestroyHash(hash.h));
    // The handle is stale now, and using it must give an error each time.
    EXPECT_FALSE(CryptDestroyHash(hash.h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    EXPECT_FALSE(CryptHashData(hash.h, &a, 1, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    // Keeps the HashHandle destructor from destroying the hash once more.
    hash.h = 0;
}

TEST_F(HashTest, OnlyAlgorithmsOfTheProvidersTypeAreHashed) {
    ProvHandle rsa;
    ASSERT_TRUE(CryptAcquireContextW(&rsa.h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HashHandle hash;
    // A GOST hash that belongs to another provider type, a cipher, and an id that is not in
    // kHashes.
    for (ALG_ID algorithm : {ALG_ID{CALG_GR3411_2012_256}, ALG_ID{CALG_AES_256}, ALG_ID{0x8099}}) {
        EXPECT_FALSE(CryptCreateHash(rsa.h, algorithm, 0, 0, &hash.h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    }
    // The algorithm is a valid one, so the made-up provider handle is the only thing wrong, and
    // the error code differs from the one above.
    EXPECT_FALSE(CryptCreateHash(4242, CALG_SHA1, 0, 0, &hash.h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    // The hash keeps its provider alive.
    ASSERT_TRUE(CryptCreateHash(rsa.h, CALG_SHA_256, 0, 0, &hash.h));
    ASSERT_TRUE(CryptReleaseContext(rsa.h, 0));
    // Already released, so the ProvHandle destructor must not do it again.
    rsa.h = 0;
    // No data was added, so this is the SHA-256 of empty input. It is computed after the provider
    // handle was released.
    EXPECT_EQ(Hex(Value(hash.h)),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST_F(HashTest, CertificateHashIsTheThumbprint) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256);
    // An algorithm of 0 selects SHA-1, so both passes must give the thumbprint openssl printed for
    // the same DER bytes.
    for (ALG_ID algorithm : {ALG_ID{0}, ALG_ID{CALG_SHA1}}) {
        DWORD size = 0;
        ASSERT_TRUE(CryptHashCertificate(0, algorithm, 0, cert.der.data(),
                                         static_cast<DWORD>(cert.der.size()), nullptr, &size));
        std::vector<BYTE> hash(size);
        ASSERT_TRUE(CryptHashCertificate(0, algorithm, 0, cert.der.data(),
                                         static_cast<DWORD>(cert.der.size()), hash.data(), &size));
        EXPECT_EQ(Hex(hash), cert.thumbprint);
    }
}

// A certificate must be imported with its key before Sign is called, because Sign finds it by
// thumbprint in the user's My store.
class SignatureTest : public CryptTest {
protected:
    // Signs the hash of data with the certificate's key; returns the signature as
    // CryptSignHashW gives it.
    std::vector<BYTE> Sign(const TestCertificate& cert, ALG_ID algorithm, const std::string& data,
                           bool setValue = false, DWORD* error = nullptr) {
        StoreHandle store(OpenUserStore(L"My"));
        ContextHandle context(FindByThumbprint(store.h, cert.thumbprint));
        EXPECT_NE(context.p, nullptr);
        ProvHandle provider;
        DWORD keySpec = 0;
        BOOL callerFree = FALSE;
        EXPECT_TRUE(CryptAcquireCertificatePrivateKey(context.p, 0, nullptr, &provider.h, &keySpec,
                                                      &callerFree));
        HashHandle hash;
        EXPECT_TRUE(CryptCreateHash(provider.h, algorithm, 0, 0, &hash.h));
        if (setValue) {
            DWORD type = 0, size = sizeof type;
            // Asks the key's own provider for its type, so that HashOf computes the value through
            // a separate provider of the same type.
            CryptGetProvParam(provider.h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0);
            const std::vector<BYTE> value = HashOf(type, algorithm, data);
            // The finished value takes the place of hashing the data in this handle.
            EXPECT_TRUE(CryptSetHashParam(hash.h, HP_HASHVAL, value.data(), 0));
        } else {
            EXPECT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()),
                                      static_cast<DWORD>(data.size()), 0));
        }
        DWORD size = 0;
        // The size query is expected to succeed even where the signing that follows is refused, as
        // in GostKeySignsOnlyWithItsOwnHash.
        EXPECT_TRUE(CryptSignHashW(hash.h, keySpec, nullptr, 0, nullptr, &size));
        std::vector<BYTE> signature(size);
        if (!CryptSignHashW(hash.h, keySpec, nullptr, 0, signature.data(), &size)) {
            // Read before the return, since the destructors make further API calls that could
            // change the last error.
            if (error) *error = GetLastError();
            return {};
        }
        signature.resize(size);
        return signature;
    }

    // openssl dgst -verify over the data with the certificate's public key.
    bool OpensslVerifies(const TestCertificate& cert, const std::string& digest,
                         std::vector<BYTE> signature, const std::string& data) {
        // CryptSignHashW returns the bytes in the reverse of the order openssl expects. The
        // parameter is a copy, so the caller's signature stays as it was.
        std::reverse(signature.begin(), signature.end());
        const std::string dataPath = Dir() + "/signed.bin", signaturePath = Dir() + "/sig.bin";
        const std::string keyPath = cert.certPem + ".pub";
        WriteBytes(dataPath, data);
        WriteBytes(signaturePath, std::string(signature.begin(), signature.end()));
        // RunCommand adds 2>&1 after this redirection, so messages go into the key file too. That
        // does no harm, as PEM readers skip text outside the BEGIN and END lines.
        MustRun("openssl x509 -engine gost -pubkey -noout -in " + cert.certPem + " > " + keyPath);
        // Not MustRun, because a failed verification is an expected answer for changed data or an
        // unreversed signature.
        const CommandResult result =
            RunCommand("openssl dgst -engine gost " + digest + " -verify " + keyPath +
                       " -signature " + signaturePath + " " + dataPath);
        return result.status == 0 && result.output.find("Verified OK") != std::string::npos;
    }
};

TEST_F(SignatureTest, ReversedSignatureVerifiesWithOpenssl) {
    struct Case {
        KeyKind kind;
        ALG_ID algorithm;
        // Signature length in bytes: a 2048-bit RSA key gives 256, and a GOST signature is two
        // numbers of the key's size, so 2 * 32 = 64 or 2 * 64 = 128.
        DWORD size;
    } const cases[] = {
        {KeyKind::rsa, CALG_SHA_256, 256},
        {KeyKind::rsa, CALG_SHA1, 256},
        {KeyKind::gost2012_256, CALG_GR3411_2012_256, 64},
        {KeyKind::gost2012_512, CALG_GR3411_2012_512, 128},
        {KeyKind::gost2001, CALG_GR3411, 64},
    };
    const std::string data = "data to be signed";
    for (const Case& c : cases) {
        SCOPED_TRACE(Info(c.kind).name);
        const TestCertificate cert = MakeCertificate(c.kind);
        Import(cert);
        const std::vector<BYTE> signature = Sign(cert, c.algorithm, data);
        EXPECT_EQ(signature.size(), c.size);
        std::string digest;
        for (const HashCase& h : kHashes) {
            if (h.algorithm == c.algorithm) digest = h.openssl;
        }
        EXPECT_TRUE(OpensslVerifies(cert, digest, signature, data));
        EXPECT_FALSE(OpensslVerifies(cert, digest, signature, data + "!"));
        // Unreversed, it is not the signature openssl knows.
        std::vector<BYTE> unreversed = signature;
        std::reverse(unreversed.begin(), unreversed.end());
        EXPECT_FALSE(OpensslVerifies(cert, digest, unreversed, data));
        // A value computed elsewhere signs the same way.
        EXPECT_TRUE(OpensslVerifies(cert, digest, Sign(cert, c.algorithm, data, true), data));
    }
}

TEST_F(SignatureTest, GostKeySignsOnlyWithItsOwnHash) {
    const TestCertificate cert = MakeCertificate(KeyKind::gost2012_256);
    Import(cert);
    DWORD error = 0;
    // Sign expects the 512-bit hash to be created and filled without error, so the refusal has to
    // come from the signing call itself. An empty result marks it.
    EXPECT_TRUE(Sign(cert, CALG_GR3411_2012_512, "data", false, &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_ALGID));
}

TEST_F(SignatureTest, NoKeyNoSignature) {
    ProvHandle verify, empty;
    ASSERT_TRUE(
        CryptAcquireContextW(&verify.h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    // CRYPT_NEWKEYSET creates the container but no key in it, so this provider has a container and
    // the other has none. Both must give the same error.
    ASSERT_TRUE(
        CryptAcquireContextW(&empty.h, L"empty", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    for (HCRYPTPROV provider : {verify.h, empty.h}) {
        HashHandle hash;
        ASSERT_TRUE(CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash.h));
        DWORD size = 0;
        // With no key there is no signature length to report, so even the size query fails.
        EXPECT_FALSE(CryptSignHashW(hash.h, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    }
}

}  // namespace
