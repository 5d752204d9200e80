// The browser starts the host in its install directory, beside the module and the origins
// file: the page's relative file names must not resolve there.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "HostProcess.h"

namespace {

namespace fs = std::filesystem;
using fwtest::Array;
using fwtest::ByValue;
using fwtest::HostProcess;
using fwtest::Message;
using fwtest::Ref;
using fwtest::ToJson;

// Given to the host process when it starts and again when a test opens a session with start().
const char kOrigin[] = "http://127.0.0.1:8080";
// The id under which the page side offers its callback object; it goes into each call as a
// reference.
const int kCallback = 7;

// Sets HOME (or removes it) for the hosts started meanwhile.
class ScopedHome {
public:
    // The environment belongs to the whole process and is inherited when a child starts, so an
    // instance has to live just around the start of the host. No value means HOME is removed.
    explicit ScopedHome(const std::optional<std::string>& home) {
        // Copied into a string, since the pointer from getenv need not stay valid once the
        // variable is changed.
        if (const char* old = std::getenv("HOME")) m_old = old;
        if (home)
            setenv("HOME", home->c_str(), 1);
        else
            unsetenv("HOME");
    }
    ~ScopedHome() {
        if (m_old)
            setenv("HOME", m_old->c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    std::optional<std::string> m_old;
};

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/fwhome-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TemporaryDirectory() {
        // With an error code the removal does not throw, which a destructor must not do.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Asked after an answer of the host, when it is past its start-up.
std::string WorkingDirectory(const HostProcess& host) {
    // The link gives the resolved path, so the expected directories are made canonical before they
    // are compared with it.
    return fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/cwd").string();
}

// The home directory the user database gives, where the host goes without a usable HOME.
std::string PasswdHome() {
    const passwd* user = getpwuid(getuid());
    std::error_code ec;
    // The error code makes a missing or unreadable directory count as none instead of throwing.
    if (user && user->pw_dir && fs::is_directory(user->pw_dir, ec))
        return fs::canonical(user->pw_dir).string();
    return "/";
}

enum class Home { Fresh, Unset, Relative, Missing };

struct HomeCase {
    const char* name;
    Home home;
};

class HostHomeTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HostHomeTest, HostWorksInTheHomeDirectoryNotTheInstallDirectory) {
    // Made in every case: Fresh uses it as HOME, and Missing uses a name inside it that does not
    // exist.
    TemporaryDirectory fresh;
    std::optional<std::string> home;
    switch (GetParam().home) {
        case Home::Fresh:
            home = fresh.path();
            break;
        case Home::Unset:
            break;
        case Home::Relative:
            // A relative HOME would depend on where the host was started, so the user database is
            // expected to decide instead.
            home = ".";
            break;
        case Home::Missing:
            home = fresh.path() + "/gone";
            break;
    }
    // Optional, so that the host can be started inside the block where HOME is changed and still
    // be used after HOME is restored.
    std::optional<HostProcess> host;
    {
        ScopedHome scoped(home);
        host.emplace(std::vector<std::string>{kOrigin});
    }
    Json::Value list(Json::objectValue);
    list["cmd"] = "list";
    // An answer proves that the host is past its start-up; asked earlier, the working directory
    // might still be the one it was started in.
    ASSERT_EQ(host->control(list)["status"], "success");
    std::string cwd = WorkingDirectory(*host);
    EXPECT_NE(cwd, fs::canonical(host->directory()).string());
    EXPECT_EQ(cwd,
              GetParam().home == Home::Fresh ? fs::canonical(fresh.path()).string() : PasswdHome());
}

// The names become part of the test names, for which GoogleTest allows letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Homes, HostHomeTest,
                         ::testing::Values(HomeCase{"FromHome", Home::Fresh},
                                           HomeCase{"UnsetFromPasswd", Home::Unset},
                                           HomeCase{"RelativeFromPasswd", Home::Relative},
                                           HomeCase{"MissingFromPasswd", Home::Missing}),
                         [](const auto& info) { return std::string(info.param.name); });

// nobody's home in the user database does not exist: the host goes to "/" rather than stay.
TEST(HostHomeFallbackTest, WithoutAnyHomeTheHostWorksInTheRoot) {
    if (getuid() != 0) GTEST_SKIP() << "changing the user needs root";
    std::optional<HostProcess> host;
    {
        ScopedHome scoped(std::nullopt);
        // setpriv changes to user and group 65534 and then runs the host, so the host looks up
        // that user's home and not the tester's.
        host.emplace(std::vector<std::string>{kOrigin}, FIREWYRM_MODULE_PATH,
                     std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"});
    }
    Json::Value list(Json::objectValue);
    list["cmd"] = "list";
    ASSERT_EQ(host->control(list)["status"], "success");
    EXPECT_EQ(WorkingDirectory(*host), "/");
}

// What the page's callback object received from a member.
Json::Value CallMember(HostProcess& host, uint32_t cmdId, int spawn, const std::string& member,
                       const Json::Value& params) {
    // Sends the call and then plays the page until the member reports its end. Returns a pair: the
    // name of the callback method invoked and its arguments.
    host.send(cmdId, false,
              Array({"Invoke", spawn, 0, member, Array({ByValue(params), Ref(spawn, kCallback)})}));
    for (;;) {
        Message m = host.readMessage();
        // Responses, including the one to the call itself, and other requests are passed over; the
        // result arrives as an Invoke of the callback.
        if (m.isResponse || m.body[0] != "Invoke") continue;
        // Each report is acknowledged, progress too, since a worker may wait for the page's answer
        // before it goes on.
        host.send(m.cmdId, true, Array({"success", Json::Value()}));
        // Progress keeps the loop going; another method name, such as success or error, ends it.
        if (m.body[3] != "progress") return Array({m.body[3], m.body[4]});
    }
}

TEST(HostRelativeNameTest, ResolvesInTheHomeDirectory) {
    TemporaryDirectory home;
    std::optional<HostProcess> host;
    {
        ScopedHome scoped(home.path());
        host.emplace(std::vector<std::string>{kOrigin});
    }
    int spawn = host->start(kOrigin);

    Json::Value write(Json::objectValue);
    write["fileName"] = "relative.txt";
    write["data64"] = "d3JpdHRlbg==";
    Json::Value written = CallMember(*host, 2, spawn, "WriteFile", write);
    EXPECT_EQ(written[0], "success") << ToJson(written);
    // Checked apart from the content below: the file must not turn up in the install directory
    // either.
    EXPECT_FALSE(fs::exists(host->directory() + "/relative.txt"));
    std::ifstream file(home.path() + "/relative.txt");
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file holds the decoded bytes, not the base64 text that was sent.
    EXPECT_EQ(content, "written");

    // The origins file beside the host is out of reach of a relative name.
    Json::Value read(Json::objectValue);
    read["fileName"] = "TesmarBrowserPluginHost.origins";
    EXPECT_EQ(CallMember(*host, 3, spawn, "ReadFile", read)[0], "error");
}

}  // namespace
