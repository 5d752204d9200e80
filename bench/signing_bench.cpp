// The members that carry large data, through the FireWyrm host as a portal page calls them
// (the data as base64, the page's callback object answering every progress report), beside
// the openssl command line doing the same work on the same data with the same keys:
// SignData attached and detached, HashData, EncryptData and DecryptMessage (of the host's
// own enveloped message), for an RSA and a GOST R 34.10-2012 256 key.
//
//   build/bin/signing_bench [MiB ...]           (1 16 100 by default)
//   SIGNING_BENCH_PHASES=1 build/bin/signing_bench 100     (when each call's phases ended)
//
// Each call runs in a fresh host, started and given its plug-in object before the clock
// starts; its time runs from the command's first frame to the last frame of the page's
// success call. The host's peak resident size (VmHWM) is read after that, before it exits,
// and is shown beside its ratio to the data size. openssl's time is its command's run.
//
// Then 100 small HashData calls are sent at once on one host, the driver answering every
// page call at once: the progress reports delivered against those one call alone gets, and
// how many calls were answered exactly once.
#include <cctype>
#include <iterator>
#include <map>

#include "BenchHost.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error(command + " failed:\n" + output);
    return output;
}

double TimeRun(const std::string& command) {
    const auto start = Clock::now();
    Run(command);
    return Seconds(Clock::now() - start);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Signer {
    std::string name, cert, key, engine, digest;
    std::string cipher;  // the content cipher the host takes for the key
    std::string thumbprint;
};

Signer MakeSigner(const std::string& dir, const std::string& name, const std::string& newkey,
                  const std::string& digest, const std::string& cipher, const std::string& engine) {
    Signer s{name, dir + "/" + name + ".pem", dir + "/" + name + ".key", engine, digest, cipher,
             ""};
    Run("openssl req " + engine + " -x509 -newkey " + newkey + " -nodes -keyout " + s.key +
        " -out " + s.cert + " -days 30 -" + digest + " -subj /CN=" + name);
    Run(std::string(TESMAR_CERTMGR) + " import --location user --store My --cert " + s.cert +
        " --key " + s.key);
    std::string fingerprint = Run("openssl x509 -noout -fingerprint -sha1 -in " + s.cert);
    for (char c : fingerprint.substr(fingerprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) s.thumbprint += c;
    return s;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& data) {
    const char* k = kAlphabet;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (i + 1 == data.size()) {
        uint32_t v = uint8_t(data[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

std::string FromBase64(const std::string& text) {
    int value[256];
    std::fill(std::begin(value), std::end(value), -1);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value[static_cast<unsigned char>(c)];
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += {char(bits >> 16), char(bits >> 8), char(bits)};
            bits = 0;
            count = 0;
        }
    }
    if (count == 3) out += {char(bits >> 10), char(bits >> 2)};
    if (count == 2) out += char(bits >> 4);
    return out;
}

// What the page's callback object says to the host: its member names, and success to
// every call of it.
std::string PageAnswer(const Json::Value& command) {
    Json::Value answer(Json::arrayValue);
    answer.append("success");
    if (command[0] == "Enum") {
        Json::Value names;
        names["$type"] = "json";
        names["data"].append("success");
        names["data"].append("error");
        names["data"].append("progress");
        answer.append(names);
    } else {
        answer.append(Json::Value());
    }
    return Text(answer);
}

Json::Value Invoke(uint32_t spawn, const std::string& member, const Json::Value& params,
                   uint32_t callbackId) {
    Json::Value byValue;
    byValue["$type"] = "json";
    byValue["data"] = params;
    Json::Value callback;
    callback["$type"] = "ref";
    callback["data"].append(spawn);
    callback["data"].append(callbackId);
    Json::Value invoke(Json::arrayValue);
    invoke.append("Invoke");
    invoke.append(spawn);
    invoke.append(0);
    invoke.append(member);
    Json::Value args(Json::arrayValue);
    args.append(byValue);
    args.append(callback);
    invoke.append(args);
    return invoke;
}

struct Outcome {
    double seconds = 0;
    long peakKib = 0;
    std::string value;  // what the page's success got
    size_t progress = 0;
};

// One member call in a fresh host, the driver playing the page.
Outcome CallInFreshHost(const std::string& member, const Json::Value& params) {
    Host host;
    const uint32_t spawn = host.start();
    const std::string text = Text(Invoke(spawn, member, params, 7));
    Outcome outcome;
    const auto start = Clock::now();
    host.send(2, "cmd", text);
    const double sent = Seconds(Clock::now() - start);
    double firstProgress = -1, lastProgress = -1;
    for (;;) {
        Host::Message m = host.receive();
        const double at = Seconds(Clock::now() - start);
        if (!m.isCommand) continue;
        Json::Value command = Parse(m.text);
        m.text.clear();
        host.send(m.cmdId, "resp", PageAnswer(command));
        if (command[0] != "Invoke") continue;
        const std::string name = command[3].asString();
        if (name == "progress") {
            if (firstProgress < 0) firstProgress = at;
            lastProgress = at;
            ++outcome.progress;
        } else if (name == "success" || name == "error") {
            if (name == "error")
                throw std::runtime_error(member + " failed: " + command[4][0].asString());
            outcome.seconds = at;
            outcome.peakKib = host.peakKib();
            outcome.value = command[4][0].asString();
            if (getenv("SIGNING_BENCH_PHASES"))
                std::printf(
                    "    sent %.2f s, first progress %.2f s, last progress %.2f s, success "
                    "%.2f s (%zu progress reports)\n",
                    sent, firstProgress, lastProgress, at, outcome.progress);
            return outcome;
        }
    }
}

void Row(size_t mib, const Signer& s, const char* operation, const Outcome& host, double openssl) {
    const double dataKib = static_cast<double>(mib) * 1024;
    std::printf(
        "%4zu MiB %-8s %-18s host %7.2f s  openssl %6.2f s  host/openssl %6.2fx  host peak "
        "RSS %6.0f MiB (%5.1fx the data)\n",
        mib, s.name.c_str(), operation, host.seconds, openssl, host.seconds / openssl,
        host.peakKib / 1024.0, host.peakKib / dataKib);
    std::fflush(stdout);
}

void Compare(size_t mib, const Signer& s, const std::string& dir, const std::string& data,
             const std::string& data64) {
    const std::string dataFile = dir + "/data.bin";
    const std::string out = dir + "/out";
    const std::string engine = s.engine.empty() ? "" : s.engine + " ";
    Json::Value store;
    store["storeLocation"] = 65536;  // the current user's stores
    store["storeName"] = "My";

    for (bool detached : {false, true}) {
        Json::Value params = store;
        params["thumbprints"].append(s.thumbprint);
        params["data64"] = data64;
        params["detached"] = detached;
        const Outcome host = CallInFreshHost("SignData", params);
        const double openssl =
            TimeRun("openssl cms -sign -binary " + engine + (detached ? "" : "-nodetach ") +
                    "-md " + s.digest + " -signer " + s.cert + " -inkey " + s.key + " -in " +
                    dataFile + " -outform DER -out " + out);
        Row(mib, s, detached ? "SignData detached" : "SignData attached", host, openssl);
    }
    {
        Json::Value params = store;
        params["data64"] = data64;
        params["algorithm"] = "";  // the certificate's own digest
        params["thumbprint"] = s.thumbprint;
        const Outcome host = CallInFreshHost("HashData", params);
        const double openssl = TimeRun("openssl dgst " + engine + "-" + s.digest +
                                       " -binary -out " + out + " " + dataFile);
        if (FromBase64(host.value) != ReadFile(out))
            throw std::runtime_error("HashData and openssl dgst differ for " + s.name);
        Row(mib, s, "HashData", host, openssl);
    }
    std::string message64;
    {
        Json::Value params = store;
        params["thumbprints"].append(s.thumbprint);
        params["data64"] = data64;
        const Outcome host = CallInFreshHost("EncryptData", params);
        message64 = host.value;
        std::ofstream(dir + "/message.der", std::ios::binary) << FromBase64(message64);
        const double openssl =
            TimeRun("openssl cms -encrypt -binary " + engine + "-" + s.cipher + " -in " + dataFile +
                    " -outform DER -out " + out + " " + s.cert);
        Row(mib, s, "EncryptData", host, openssl);
    }
    {
        Json::Value params = store;
        params["message64"] = std::move(message64);
        const Outcome host = CallInFreshHost("DecryptMessage", params);
        const double openssl =
            TimeRun("openssl cms -decrypt -binary " + engine + "-inform DER -in " + dir +
                    "/message.der -recip " + s.cert + " -inkey " + s.key + " -out " + out);
        if (host.value != data64 || ReadFile(out) != data)
            throw std::runtime_error("DecryptMessage or openssl cms -decrypt lost the data");
        Row(mib, s, "DecryptMessage", host, openssl);
    }
}

// Many small calls at once on one host, each with a callback object of its own; every page
// call answered at once.
void InFlight(size_t calls) {
    Json::Value params;
    params["storeLocation"] = 65536;
    params["storeName"] = "My";
    params["data64"] = Base64(std::string(1024, 'h'));
    params["algorithm"] = "2.16.840.1.101.3.4.2.1";
    const size_t alone = CallInFreshHost("HashData", params).progress;

    Host host(true);
    const uint32_t spawn = host.start();
    const uint32_t firstCallback = 100;
    for (uint32_t k = 0; k < calls; ++k)
        host.send(2 + k, "cmd", Text(Invoke(spawn, "HashData", params, firstCallback + k)));
    std::map<uint32_t, size_t> answers;  // callback -> success and error calls
    std::vector<uint32_t> order;
    size_t progress = 0, errors = 0;
    // Once every call is answered, a last small call: what the host sent before its answer
    // is counted too.
    const uint32_t last = 2 + static_cast<uint32_t>(calls);
    bool lastSent = false;
    while (host.readable(60000)) {
        Host::Message m = host.receive();
        if (!m.isCommand) {
            if (m.cmdId == last) break;
            continue;
        }
        Json::Value command = Parse(m.text);
        host.send(m.cmdId, "resp", PageAnswer(command));
        if (command[0] != "Invoke") continue;
        const std::string name = command[3].asString();
        if (name == "progress") ++progress;
        if (name == "success" || name == "error") {
            ++answers[command[2].asUInt()];
            order.push_back(command[2].asUInt());
            if (name == "error") ++errors;
        }
        if (answers.size() == calls && !lastSent) {
            Json::Value getVersion(Json::arrayValue);
            getVersion.append("GetP");
            getVersion.append(spawn);
            getVersion.append(0);
            getVersion.append("Version");
            host.send(last, "cmd", Text(getVersion));
            lastSent = true;
        }
    }
    size_t once = 0, more = 0;
    for (const auto& a : answers) (a.second == 1 ? once : more) += 1;
    std::printf(
        "%zu HashData calls of 1 KiB in flight: progress reports delivered %zu of %zu (%zu for "
        "one call alone); calls answered once %zu of %zu (more than once %zu, never %zu, through "
        "error %zu); answers in call order: %s\n",
        calls, progress, alone * calls, alone, once, calls, more, calls - answers.size(), errors,
        std::is_sorted(order.begin(), order.end()) ? "yes" : "no");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1, 16, 100};
    char pattern[] = "/tmp/signbench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    setenv("TESMAR_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
    int status = 0;
    try {
        std::vector<Signer> signers{
            MakeSigner(dir, "rsa", "rsa:2048", "sha256", "aes256", ""),
            MakeSigner(dir, "gost256", "gost2012_256 -pkeyopt paramset:A", "md_gost12_256",
                       "gost89", "-engine gost"),
        };
        for (size_t mib : sizes) {
            std::string data(mib * 1024 * 1024, '\0');
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>((i * 2654435761u) >> 13);
            std::ofstream(dir + "/data.bin", std::ios::binary) << data;
            const std::string data64 = Base64(data);
            for (const Signer& s : signers) Compare(mib, s, dir, data, data64);
        }
        InFlight(100);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "signing_bench: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
