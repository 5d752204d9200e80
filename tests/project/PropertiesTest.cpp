#include <gtest/gtest.h>

#include <fstream>

#include "ApiFixture.h"
#include "common/crypt/Csp.h"

namespace {

using testbrowser::ScopedEnv;

class Properties : public testbrowser::ApiFixture {};

TEST_F(Properties, OSVersionCodes) {
    struct Case {
        const char* version;
        const char* product;
        int code;
    } cases[] = {
        {"10.0", "workstation", 18},
        {"10.0", "server", 19},
        {"11.2", "workstation", 18},
        {"6.3", "workstation", 17},
        {"6.3", "server", 16},
        {"6.2", "workstation", 15},
        {"6.2", "domaincontroller", 14},
        {"6.1", "workstation", 13},
        {"6.1", "server", 12},
        {"6.0", "workstation", 10},
        {"6.0", "server", 11},
        {"5.2", "workstation", 7},
        {"5.1", "server", 8},
        {"5.0", "workstation", 0},
        {"5.0", "server", 0},
    };
    for (const auto& c : cases) {
        ScopedEnv version("TESMAR_OS_VERSION", c.version);
        ScopedEnv product("TESMAR_OS_PRODUCT_TYPE", c.product);
        EXPECT_EQ(api->GetProperty("OSVersion").cast<int>(), c.code)
            << c.version << " " << c.product;
    }
    EXPECT_EQ(api->GetProperty("OSVersion").cast<int>(), 18);  // the default: 10.0 workstation
}

TEST_F(Properties, IsLowPermisionsFollowsTheUsersPartOfTheRoot) {
    EXPECT_FALSE(api->GetProperty("IsLowPermisions").cast<bool>());
    // A root below a plain file can hold no key at all, whoever the user is.
    std::ofstream(path("file")) << "x";
    ScopedEnv blocked("TESMAR_PLATFORM_ROOT", path("file") + "/root");
    EXPECT_TRUE(api->GetProperty("IsLowPermisions").cast<bool>());
}

TEST_F(Properties, CspIsProbedOnceAndKept) {
    DWORD type = 0;
    std::wstring name;
    int probed = qz::Crypt::Csp::ProbeCSPInt(&type, &name);
    EXPECT_EQ(api->GetProperty("CSP").cast<int>(), probed);
    // A provider installed later is not seen by this process.
    boost::filesystem::create_directories(dir / "root");
    std::ofstream(path("root/providers.conf"))
        << "[type 75]\nname = GOST R 34.10-2001\nprovider = Crypto-Pro GOST R 34.10-2001 "
           "Cryptographic Service Provider\nalgorithms = CALG_GR3411\n";
    EXPECT_EQ(api->GetProperty("CSP").cast<int>(), probed);
}

}  // namespace
