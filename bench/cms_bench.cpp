// Signing, hashing and enveloping of one large buffer through qz::Crypt, against the openssl
// command line doing the same work on the same data and keys.
//   cms_bench [MiB]          (256 by default)
// For each operation: our throughput, openssl's, their ratio, and our peak memory: the
// process's peak resident size during the call, above what it held before (the input),
// with the size of the result beside it.

#include <windows.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/crypt/Crypt.h"
#include "common/crypt/CryptAlgorithmIdentifier.h"
#include "common/crypt/Encrypt.h"
#include "common/crypt/Hash.h"
#include "common/crypt/Sign.h"

#include "common/crypt/CryptMsg.h"

// Measures each operation twice, once in this process through qz::Crypt and once as an openssl
// command, and prints both side by side. main sets up a temporary directory and platform root,
// starts the Runner while the process is still small, and hands over to Bench. Bench makes the
// keys, fills the input buffer and runs the cases for each key. Commands whose time or memory
// counts go through the Runner's child by way of g_runner, while this process's own peak is read
// from /proc around each call.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so differences stay valid.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs the openssl commands from a process forked while this one was still small: a
// child's peak resident size counts the memory of the process it was forked from.
class Runner {
public:
    // Two pipes join the parent and the forked child: one line with a command goes out, one line
    // with its result comes back. If a pipe cannot be made, the streams stay null and Run returns
    // false.
    Runner() {
        int requests[2], answers[2];
        if (::pipe(requests) != 0 || ::pipe(answers) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(requests[1]);
            ::close(answers[0]);
            // The child has closed its copy of the writing end of requests above; holding it, it
            // would never see the end of input and Serve would not return.
            Serve(requests[0], answers[1]);
            ::_exit(0);
        }
        ::close(requests[0]);
        ::close(answers[1]);
        to_ = ::fdopen(requests[1], "w");
        from_ = ::fdopen(answers[0], "r");
    }
    ~Runner() {
        // Closing the request stream comes first: it ends the child's fgets loop, and only then
        // can waitpid return.
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // false when the command fails; its peak resident size in KiB into maxKib.
    bool Run(const std::string& command, long* maxKib = nullptr) {
        if (!to_ || !from_) return false;
        // The protocol is one command to a line, so a command must hold no newline and must fit
        // the 8192-byte buffer in Serve.
        std::fprintf(to_, "%s\n", command.c_str());
        // Without the flush the command could stay in the buffer while both sides wait for each
        // other.
        std::fflush(to_);
        int ok = 0;
        long kib = 0;
        // An answer such as "1 51200" means the command exited with 0 and peaked at 51200 KiB. The
        // size is passed on for a failed command too.
        if (std::fscanf(from_, "%d %ld", &ok, &kib) != 2) return false;
        if (maxKib) *maxKib = kib;
        return ok != 0;
    }

private:
    static void Serve(int in, int out) {
        FILE* requests = ::fdopen(in, "r");
        FILE* answers = ::fdopen(out, "w");
        char line[8192];
        while (std::fgets(line, sizeof line, requests)) {
            // Cuts the newline that fgets keeps; strcspn gives the full length when there is none,
            // so the write is harmless then.
            line[std::strcspn(line, "\n")] = 0;
            pid_t pid = 0;
            // A shell runs the line because the commands use redirections.
            const char* argv[] = {"/bin/sh", "-c", line, nullptr};
            int status = 0;
            rusage usage{};
            // wait4 rather than waitpid, as it also returns the resource usage of this one child.
            // On Linux ru_maxrss is in KiB and covers the largest of the shell and the processes
            // it waited for.
            const bool started = posix_spawn(&pid, "/bin/sh", nullptr, nullptr,
                                             const_cast<char**>(argv), environ) == 0 &&
                                 wait4(pid, &status, 0, &usage) == pid;
            std::fprintf(answers, "%d %ld\n",
                         started && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0,
                         usage.ru_maxrss);
            std::fflush(answers);
        }
    }

    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Points at the Runner on main's stack; it must be set before the first call of the free Run
// below.
Runner* g_runner = nullptr;

bool Run(const std::string& command, long* maxKib = nullptr) {
    return g_runner->Run(command, maxKib);
}

// The field is given with its colon. From "VmHWM:   51200 kB" stol skips the blanks and stops at
// the unit, giving 51200; -1 means that no line starts with the field.
long StatusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// The peak resident size starts again from the current one.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The flush makes the kernel see the write now, so a refusal shows in the result and not
    // unnoticed in the destructor.
    return static_cast<bool>(clear.flush());
}

// The five literals come from the table in Bench and are pasted into openssl command lines, so
// newkey may carry further options and engine may be empty. MakeKey fills in the three strings.
struct Key {
    const char* name;
    const char* newkey;
    const char* digest;
    const char* engine;
    const char* cipher;
    std::string cert, key, thumbprint;
};

// Goes through popen in this process, not the Runner, because it needs the command's output and
// not its memory. The result is empty when the command cannot be started.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool MakeKey(const std::string& dir, Key& key) {
    key.cert = dir + "/" + key.name + ".pem";
    key.key = dir + "/" + key.name + ".key";
    // The key is written without a passphrase, so no later command stops to ask for one. The
    // import then puts the same pair in the user's My store, where Bench looks it up by
    // thumbprint.
    if (!Run(std::string("openssl req ") + key.engine + " -x509 -newkey " + key.newkey +
             " -nodes -keyout " + key.key + " -out " + key.cert + " -days 2 -subj /CN=" + key.name +
             " 2>/dev/null") ||
        !Run(std::string(TESMAR_CERTMGR) + " import --location user --store My --cert " + key.cert +
             " --key " + key.key + " >/dev/null")) {
        return false;
    }
    const std::string fingerprint =
        Output("openssl x509 -noout -fingerprint -sha1 -in " + key.cert);
    // A line like "sha1 Fingerprint=AB:CD" gives ABCD. The part up to '=' has to go first, since
    // letters in the label such as a, F and e are hex digits too.
    for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) key.thumbprint.push_back(c);
    }
    return !key.thumbprint.empty();
}

void Report(const char* operation, const Key& key, double mib, double ours, double theirs,
            long extraKib, std::size_t resultSize, long theirKib) {
    std::printf(
        "%-16s %-13s ours %7.1f MiB/s  openssl %7.1f MiB/s  ratio %5.2f  "
        "our peak +%6.1f MiB (result %6.1f MiB)  openssl peak %6.1f MiB\n",
        operation, key.name, mib / ours, mib / theirs, theirs / ours, extraKib / 1024.0,
        resultSize / 1048576.0, theirKib / 1024.0);
    std::fflush(stdout);
}

// The platform's streaming signer with output that goes nowhere: what it holds while the
// content goes through, apart from the input and the output.
std::vector<BYTE> SignToNowhere(const std::vector<BYTE>& data,
                                const std::vector<qz::Crypt::X509Certificate>& certificates,
                                bool detached) {
    // Only the first certificate signs.
    PCCERT_CONTEXT certificate = certificates.front().Get();
    qz::Crypt::CryptProv provider;
    DWORD keySpec = 0;
    // Has to come before the signer is filled in, which takes both the provider's handle and the
    // key spec from here.
    provider.Initialize(certificate, 0, &keySpec);
    const qz::Crypt::CryptAlgorithmIdentifier algorithm(certificate, CRYPT_HASH_ALG_OID_GROUP_ID);
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = certificate->pCertInfo;
    signer.hCryptProv = provider.m_hProv;
    signer.dwKeySpec = keySpec;
    signer.HashAlgorithm = algorithm;
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    std::size_t total = 0;
    // With an indefinite length the content's size is not declared up front, so output can flow as
    // input arrives. The callback only adds up the sizes; total is reached through the last member
    // and must live as long as the message.
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH,
                            [](const void* arg, BYTE*, DWORD size, BOOL) -> BOOL {
                                *static_cast<std::size_t*>(const_cast<void*>(arg)) += size;
                                return TRUE;
                            },
                            &total};
    qz::Crypt::CryptMsg message;
    message.MsgOpenToEncode(detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info, &stream);
    for (std::size_t at = 0; at < data.size(); at += qz::Crypt::BlockSize) {
        const std::size_t n = std::min<std::size_t>(qz::Crypt::BlockSize, data.size() - at);
        // The last argument marks the final block: for two blocks and one byte more, n is a full
        // block twice and then 1, and only the third call passes true.
        if (!CryptMsgUpdate(message.Get(), data.data() + at, static_cast<DWORD>(n),
                            at + n == data.size())) {
            std::fprintf(stderr, "update failed: 0x%08X\n", GetLastError());
            std::exit(1);
        }
    }
    if (total < data.size()) std::exit(1);
    // Empty on purpose, so the report shows a result of 0 MiB and the peak is the signer's own.
    return {};
}

}  // namespace

int Bench(std::size_t mib, const std::string& dir);

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    char pattern[] = "/tmp/cms-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    // A platform root of its own, for this process and the commands it runs.
    ::setenv("TESMAR_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
    // Built after setenv, so the child and its commands inherit the platform root, and before
    // Bench allocates the data, so the child stays small.
    Runner runner;
    g_runner = &runner;
    // Stays 1 when Bench throws, so an exception also ends in a failing exit status.
    int status = 1;
    try {
        status = Bench(mib, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    // Runs on success and failure alike, and needs the Runner still alive. The directory holds the
    // keys, the data file and the platform root.
    Run("rm -rf '" + dir + "'");
    return status;
}

int Bench(std::size_t mib, const std::string& dir) {
    Key keys[] = {
        {"rsa-sha256", "rsa:2048", "-sha256", "", "-aes256", {}, {}, {}},
        {"gost2012-256",
         "gost2012_256 -pkeyopt paramset:A",
         "-md_gost12_256",
         "-engine gost",
         "-gost89",
         {},
         {},
         {}},
    };
    for (Key& key : keys) {
        if (!MakeKey(dir, key)) {
            std::fprintf(stderr, "cannot make the %s key\n", key.name);
            return 1;
        }
    }

    // The shift turns MiB into bytes: 256 << 20 is 268435456.
    std::vector<BYTE> data(mib << 20);
    // A fixed seed gives the same bytes on every run. Bits 16 to 23 are taken because the low bits
    // of such a generator repeat after short cycles; the first byte is 220.
    uint32_t x = 12345;
    for (BYTE& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    const std::string file = dir + "/data.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    Run("cat " + file + " >/dev/null");  // in the page cache for openssl
    // The calls take a 32-bit size, so the argument must stay below 4096 MiB.
    const auto size = static_cast<DWORD>(data.size());
    const double megabytes = static_cast<double>(mib);
    std::printf("%zu MiB of data; peak memory measured with %s\n", mib,
                ResetPeak() ? "/proc/self/clear_refs" : "nothing (clear_refs failed)");

    const auto progress = [](int) { return true; };
    for (const Key& key : keys) {
        std::vector<qz::Crypt::X509Certificate> certificates;
        // Widening character by character is enough, since MakeKey keeps only hex digits.
        certificates.push_back(qz::Crypt::FindCertificateByThumbprint(
            CERT_SYSTEM_STORE_CURRENT_USER, L"My",
            std::wstring(key.thumbprint.begin(), key.thumbprint.end())));
        const qz::Crypt::CryptAlgorithmIdentifier hashAlgorithm(certificates[0].Get(),
                                                                CRYPT_HASH_ALG_OID_GROUP_ID);
        const std::string engine = std::string(key.engine) + " ";
        const std::string signer = " -signer " + key.cert + " -inkey " + key.key;

        // Each case pairs a call with the command for the same job. The lambdas capture by
        // reference and run within this pass of the loop. The + 1 on digest drops the dash, as -md
        // wants sha256 where dgst takes -sha256.
        struct Case {
            const char* name;
            std::function<std::vector<BYTE>()> ours;
            std::string theirs;
        } const cases[] = {
            {"sign attached",
             [&] { return qz::Crypt::Sign(data.data(), size, certificates, false, progress); },
             "openssl cms -sign -binary -nodetach -noattr " + engine + "-md " + (key.digest + 1) +
                 signer + " -in " + file + " -outform DER -out /dev/null"},
            {"sign detached",
             [&] { return qz::Crypt::Sign(data.data(), size, certificates, true, progress); },
             "openssl cms -sign -binary -noattr " + engine + "-md " + (key.digest + 1) + signer +
                 " -in " + file + " -outform DER -out /dev/null"},
            {"sign streamed", [&] { return SignToNowhere(data, certificates, false); },
             "openssl cms -sign -binary -nodetach -noattr -stream " + engine + "-md " +
                 (key.digest + 1) + signer + " -in " + file + " -outform DER -out /dev/null"},
            {"hash",
             [&] { return qz::Crypt::Hash(data.data(), size, hashAlgorithm.Oid(), progress); },
             "openssl dgst " + engine + key.digest + " " + file + " >/dev/null"},
            {"encrypt",
             [&] { return qz::Crypt::Encrypt(data.data(), size, certificates, progress); },
             "openssl cms -encrypt -binary " + engine + key.cipher + " -in " + file +
                 " -outform DER -out /dev/null " + key.cert},
        };
        for (const Case& c : cases) {
            ResetPeak();
            // Right after the reset the peak equals the current resident size, input buffer
            // included, so this is the baseline to subtract.
            const long before = StatusKib("VmHWM:");
            Clock::time_point start = Clock::now();
            std::size_t resultSize = 0;
            {
                // The block frees the result before the clock is read, so its release counts in
                // our time; the peak is a high-water mark and keeps it.
                const std::vector<BYTE> result = c.ours();
                resultSize = result.size();
            }
            const double ours = Seconds(start);
            const long peak = StatusKib("VmHWM:");
            long theirKib = 0;
            start = Clock::now();
            // This time includes starting the shell and openssl and reading the file, while our
            // call finds its input in memory.
            if (!Run(c.theirs + " 2>/dev/null", &theirKib)) {
                std::fprintf(stderr, "failed: %s\n", c.theirs.c_str());
                return 1;
            }
            const double theirs = Seconds(start);
            Report(c.name, key, megabytes, ours, theirs, peak - before, resultSize, theirKib);
        }
    }
    return 0;
}
