// The copies that the module and its sessions make of a PIN are wiped before they are freed,
// on the failure paths too, and no record shows a PIN, debug records included. A binary of
// its own: it replaces the global allocation functions.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FreedSecrets.h"
#include "Support.h"
#include "common/Convert.h"
#include "common/pkcs11/Pkcs11.h"

namespace {

using p11test::Failure;
using p11test::FailureOf;
using qz::Pkcs11::Pkcs11;
using Session = qz::Pkcs11::Pkcs11::Session;

// Long enough to leave the strings' own small buffers, with letters that UTF-8 writes in two
// bytes; the first group of each tells it in any record.
const std::wstring kUserPin = L"Wx93-пин-Lm2k-Tr5-Zq7u";
const std::wstring kAdminPin = L"So41-админ-Pk8v-Yn2-Hb6c";
const std::wstring kNewPin = L"Nw58-новый-Qe3r-Jd7-Vf1k";
// Longer than SoftHSM2 takes.
const std::wstring kOverlongPin = [] {
    std::wstring pin;
    for (int i = 0; i < 12; ++i) pin += kNewPin;
    return pin;
}();

class Wiping : public ::testing::Test {
protected:
    Wiping()
        : slot(hsm.InitToken("Wipe", qz::ToUtf8(kAdminPin), qz::ToUtf8(kUserPin))),
          module(qz::ToUtf16(p11test::kSoftHsmModule)) {}

    p11test::SoftHsm hsm;
    CK_SLOT_ID slot;
    Pkcs11 module;
};

// One use of PINs, and how it ends.
struct Use {
    const char* name;
    std::function<void()> run;
    Failure outcome;
};

TEST_F(Wiping, EveryCopyOfAPinIsWipedAndNoRecordShowsOne) {
    const std::string incorrect = qz::Pkcs11::GetCategory().message(CKR_PIN_INCORRECT);
    const Use uses[] = {
        {"the user's login",
         [&] {
             Session session(&module, slot, kUserPin, L"");
             session.Dispose();
         },
         {"none", 0, ""}},
        {"a wrong user PIN",
         [&] { Session session(&module, slot, kNewPin, L""); },
         {"std::system_error", CKR_PIN_INCORRECT, incorrect}},
        {"the officer's login and a new user PIN",
         [&] {
             Session session(&module, slot, kUserPin, kAdminPin);
             session.InitPIN(kNewPin);
             session.Dispose();
         },
         {"none", 0, ""}},
        {"a user PIN the token refuses",
         [&] {
             Session session(&module, slot, L"", kAdminPin);
             session.InitPIN(kOverlongPin);
         },
         {"std::system_error", CKR_PIN_LEN_RANGE,
          qz::Pkcs11::GetCategory().message(CKR_PIN_LEN_RANGE)}},
        {"the token initialised",
         [&] { module.Initialize(slot, kAdminPin, kUserPin, L"Again"); },
         {"none", 0, ""}},
        {"a wrong officer PIN for the token",
         [&] { module.Initialize(slot, kNewPin, kUserPin, L"Again"); },
         {"std::system_error", CKR_PIN_INCORRECT, incorrect}},
        {"a label too long for the token",
         [&] { module.Initialize(slot, kAdminPin, kUserPin, std::wstring(33, L'x')); },
         {"std::exception", 0, "size of src is too much"}},
    };
    const std::vector<std::wstring> pins = {kUserPin, kAdminPin, kNewPin};
    for (const Use& use : uses) {
        qztest::ShowDebugRecords debug;
        qztest::LogCapture capture;
        Failure outcome;
        std::vector<freedtest::Leak> leaks;
        {
            const freedtest::Watch watch(pins);
            outcome = FailureOf(use.run);
            leaks = watch.Leaks();
        }
        EXPECT_EQ(outcome.kind, use.outcome.kind) << use.name << ": " << outcome.what;
        EXPECT_EQ(outcome.code, use.outcome.code) << use.name;
        EXPECT_EQ(outcome.what, use.outcome.what) << use.name;
        // The token's own copies are its business.
        for (const auto& leak : leaks)
            EXPECT_NE(leak.module, freedtest::TestBinary()) << use.name << ": " << leak.where;
        EXPECT_FALSE(p11test::Records(capture).empty()) << use.name;
        for (const auto& record : p11test::Records(capture)) {
            for (const char* group : {"Wx93", "So41", "Nw58"})
                EXPECT_EQ(record.message.find(group), std::string::npos)
                    << use.name << ": " << record.message;
        }
    }
    // The PINs reached the token as the UTF-8 bytes its own tool wrote.
    EXPECT_EQ(hsm.Tool("--login --pin " + p11test::Quote(qz::ToUtf8(kUserPin)) + " --list-objects")
                  .status,
              0);
}

}  // namespace
