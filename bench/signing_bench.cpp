// Signs data through the FireWyrm host as a portal page does (SignData with the data as
// base64, the page's callback object answering progress reports), and signs the same data
// with the same keys with `openssl cms -sign`, printing the throughput of both and the
// host's peak resident memory (each call in a fresh host).
//   signing_bench [MiB]
#include "BenchHost.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The command goes through the shell, so callers can pass several options in one string. Error
// output is merged into the result, which lets the exception carry the tool's own message.
std::string Run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // A non-zero value covers both a command that failed and a pclose that could not get its
    // status.
    if (pclose(pipe) != 0) throw std::runtime_error(command + " failed:\n" + output);
    return output;
}

// cert and key are file paths; engine is a piece of openssl command line, empty where no engine is
// needed.
struct Signer {
    std::string name, cert, key, engine, thumbprint;
};

Signer MakeSigner(const std::string& dir, const std::string& name, const std::string& newkey,
                  const std::string& digest, const std::string& engine) {
    Signer s{name, dir + "/" + name + ".pem", dir + "/" + name + ".key", engine, ""};
    // -nodes leaves the key unencrypted, so neither the import nor the later signing stops for a
    // passphrase.
    Run("openssl req " + engine + " -x509 -newkey " + newkey + " -nodes -keyout " + s.key +
        " -out " + s.cert + " -days 30 " + digest + " -subj /CN=" + name);
    Run(std::string(TESMAR_CERTMGR) + " import --location user --store My --cert " + s.cert +
        " --key " + s.key);
    std::string fingerprint = Run("openssl x509 -noout -fingerprint -sha1 -in " + s.cert);
    // openssl prints a label, '=', then pairs split by colons: "AB:CD" becomes "ABCD". The label
    // must be cut off first, since its own letters a to f would pass as hex digits.
    for (char c : fingerprint.substr(fingerprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) s.thumbprint += c;
    return s;
}

// Three bytes become four characters and a short tail is padded: "Man" gives "TWFu", "M" alone
// gives "TQ==". Empty input gives an empty string.
std::string Base64(const std::string& data) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // The uint8_t casts keep a negative char from spreading its sign bits over v; v stays
        // below 2^24, so v >> 18 needs no mask.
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

// One SignData call through the host; the seconds until the page's success arrives.
double SignThroughHost(Host& host, uint32_t spawn, uint32_t& id, const Signer& signer,
                       const std::string& data64, size_t& signatureSize) {
    Json::Value params;
    params["thumbprints"].append(signer.thumbprint);
    params["data64"] = data64;
    params["detached"] = false;
    params["storeLocation"] = 65536;
    params["storeName"] = "My";
    Json::Value byValue;
    byValue["$type"] = "json";
    byValue["data"] = params;
    // The callback travels as a reference, the spawn id and an object number, while the parameters
    // travel by value. The loop below answers calls to it without checking that number.
    Json::Value callback;
    callback["$type"] = "ref";
    callback["data"].append(spawn);
    callback["data"].append(7);
    Json::Value invoke(Json::arrayValue);
    invoke.append("Invoke");
    invoke.append(spawn);
    invoke.append(0);
    invoke.append("SignData");
    Json::Value args(Json::arrayValue);
    args.append(byValue);
    args.append(callback);
    invoke.append(args);

    // The clock starts before the request is turned into text, so that cost counts; building the
    // Json values and the base64 does not.
    auto start = Clock::now();
    std::string text = Text(invoke);
    auto built = Clock::now();
    host.send(id++, "cmd", text);
    auto sent = Clock::now();
    double firstProgress = -1, lastProgress = 0;
    for (;;) {
        Host::Message m = host.receive();
        // Responses are skipped, the one to SignData included: the outcome arrives as a command to
        // the callback.
        if (!m.isCommand) continue;
        Json::Value command = Parse(m.text);
        const std::string verb = command[0].asString();
        Json::Value answer(Json::arrayValue);
        answer.append("success");
        if (verb == "Enum") {
            Json::Value names;
            names["$type"] = "json";
            names["data"].append("success");
            names["data"].append("error");
            names["data"].append("progress");
            answer.append(names);
        } else {
            answer.append(Json::Value());
        }
        // Everything but RelObj is answered, under the host's own command id, before the verb is
        // acted on, so even the final success or error call gets its response.
        if (verb != "RelObj") host.send(m.cmdId, "resp", Text(answer));
        if (verb == "Invoke" && command[3] == "progress") {
            if (firstProgress < 0) firstProgress = Seconds(Clock::now() - start);
            lastProgress = Seconds(Clock::now() - start);
        }
        if (verb == "Invoke" && command[3] == "success") {
            double seconds = Seconds(Clock::now() - start);
            if (getenv("SIGNING_BENCH_PHASES"))
                std::printf(
                    "  json %.2f s, sent %.2f s, first progress %.2f s, last %.2f s, success %.2f "
                    "s\n",
                    Seconds(built - start), Seconds(sent - start), firstProgress, lastProgress,
                    seconds);
            // Takes the text as base64; padding is counted too, so the size can be up to two bytes
            // high.
            signatureSize = command[4][0].asString().size() * 3 / 4;
            return seconds;
        }
        if (verb == "Invoke" && command[3] == "error")
            throw std::runtime_error("SignData failed: " + command[4][0].asString());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a host that has exited then returns an error instead of killing this process
    // before its directory is removed.
    signal(SIGPIPE, SIG_IGN);
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    char pattern[] = "/tmp/signbench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    // Child processes inherit this, so it must be set before the first import and the first host
    // start.
    setenv("TESMAR_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
    int status = 0;
    try {
        std::vector<Signer> signers{
            MakeSigner(dir, "rsa", "rsa:2048", "-sha256", ""),
            MakeSigner(dir, "gost256", "gost2012_256 -pkeyopt paramset:A", "-md_gost12_256",
                       "-engine gost"),
        };
        std::string data(mib * 1024 * 1024, '\0');
        // The bytes are the same in each run: byte 0 is 0, byte 1 is 0xBB, and the pattern repeats
        // every 2 MiB.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 2654435761u) >> 13);
        const std::string dataFile = dir + "/data.bin";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // openssl reads it.
        std::ofstream(dataFile, std::ios::binary) << data;
        const std::string data64 = Base64(data);
        const double megabytes = static_cast<double>(data.size()) / 1e6;

        for (const Signer& s : signers) {
            // A peak never falls, so a host shared by both signers would carry the first one's
            // peak into the second's figure.
            Host host;
            uint32_t spawn = host.start();
            uint32_t id = 2;
            size_t size = 0;
            double ours = SignThroughHost(host, spawn, id, s, data64, size);
            const double peak = static_cast<double>(host.peakMemory()) / (1024 * 1024);
            auto start = Clock::now();
            // -nodetach matches detached = false above, and -binary keeps openssl from converting
            // line ends. The time includes starting the process and its file access, whereas the
            // host was started before its clock.
            Run("openssl cms -sign -binary " + s.engine + " -in " + dataFile + " -signer " +
                s.cert + " -inkey " + s.key + " -nodetach -outform DER -out " + dir + "/o.p7s");
            double theirs = Seconds(Clock::now() - start);
            // Throughput is in units of 10^6 bytes, memory in MiB. A ratio above 1 means the host
            // was faster: 2 s against 4 s prints 2.00.
            std::printf(
                "%-8s %zu MiB attached: through the host %.2f s (%.0f MB/s), openssl cms "
                "-sign %.2f s (%.0f MB/s), ratio %.2f; host peak RSS %.0f MiB (%.1fx the "
                "data); message %zu bytes\n",
                s.name.c_str(), mib, ours, megabytes / ours, theirs, megabytes / theirs,
                theirs / ours, peak, peak / static_cast<double>(mib), size);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "signing_bench: %s\n", e.what());
        status = 1;
    }
    // Reached after a caught failure as well, so the generated keys and the data file go either
    // way.
    fs::remove_all(dir);
    return status;
}
