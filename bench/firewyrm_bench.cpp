// Times the FireWyrm host as the extension drives it: the round trip of a small call, and a
// 64 MiB text from page to host and from host to page, in the frames the page client and the
// host use.
//   firewyrm_bench [calls] [MiB]
#include "BenchHost.h"

namespace {

using namespace bench;

// Starts one host and drives it through three measurements in turn: many small calls, one large
// text sent in, and the same text fetched back. The last depends on the one before, since it reads
// the attribute just set and compares it with the original. Any exception, from a closed pipe to a
// changed text, ends the run with status 1.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    // With the signal ignored, writing to a host that has died fails with an error that Host turns
    // into an exception, so its destructor still removes the directory.
    signal(SIGPIPE, SIG_IGN);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    try {
        Host host;
        uint32_t spawn = host.start();
        // Host::start used id 1, and call picks out its answer by id, so each later call takes a
        // fresh one.
        uint32_t id = 2;

        Json::Value getVersion(Json::arrayValue);
        getVersion.append("GetP");
        getVersion.append(spawn);
        getVersion.append(0);
        getVersion.append("Version");
        std::vector<double> trips;
        for (int i = 0; i < calls; ++i) {
            auto start = Clock::now();
            host.call(id++, getVersion);
            trips.push_back(Seconds(Clock::now() - start) * 1e6);
        }
        // Sorted so that percentiles are plain indexes: of 2000 trips, 1000 is the median and 1800
        // the 90% mark. At least one call is needed.
        std::sort(trips.begin(), trips.end());
        std::printf("small call (GetP Version), %d round trips: median %.1f us, 90%% %.1f us\n",
                    calls, trips[trips.size() / 2], trips[trips.size() * 9 / 10]);

        // Base64-like text, as page data travels.
        std::string text(mib * 1024 * 1024, 'A');
        // 7 and 64 share no factor, so all 64 characters come up before the pattern repeats: A, H,
        // O, V, c.
        for (size_t i = 0; i < text.size(); ++i)
            text[i] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
        // Decimal megabytes: 64 MiB count as 67.1 MB.
        const double megabytes = static_cast<double>(text.size()) / 1e6;

        Json::Value set(Json::arrayValue);
        set.append("Invoke");
        set.append(spawn);
        set.append(0);
        set.append("setAttribute");
        Json::Value args(Json::arrayValue);
        args.append("big");
        args.append(text);
        set.append(args);
        auto start = Clock::now();
        host.call(id++, set);
        double up = Seconds(Clock::now() - start);
        std::printf("%zu MiB text page to host: %.2f s, %.0f MB/s\n", mib, up, megabytes / up);

        Json::Value get(Json::arrayValue);
        get.append("Invoke");
        get.append(spawn);
        get.append(0);
        get.append("getAttribute");
        Json::Value key(Json::arrayValue);
        key.append("big");
        get.append(key);
        start = Clock::now();
        std::string answer = host.call(id++, get);
        // Taken before the answer is parsed and compared, so only the transfer and the joining of
        // its pieces are timed.
        double down = Seconds(Clock::now() - start);
        if (Parse(answer)[1].asString() != text)
            throw std::runtime_error("the text came back changed");
        std::printf("%zu MiB text host to page: %.2f s, %.0f MB/s\n", mib, down, megabytes / down);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "firewyrm_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
