// A fresh platform root with a page on the test browser, and the openssl steps the
// enrolment tests share: a CA that issues certificates for requests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Members.h"
#include "crypt_fixture.h"

namespace enrolltest {

using tesmar::test::MustRun;
using tesmar::test::RunCommand;

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Base64 text in PEM armour.
inline std::string Pem(const std::string& label, const std::string& base64) {
    std::string pem = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
    return pem + "-----END " + label + "-----\n";
}

// Base64 of a PEM file's DER, as a page hands it over.
inline std::string Base64Body(const std::string& pemPath) {
    std::istringstream in(ReadText(pemPath));
    std::string line, body;
    while (std::getline(in, line))
        if (line.rfind("-----", 0) != 0) body += line;
    return body;
}

class EnrollTest : public tesmar::test::CryptTest {
protected:
    testbrowser::Answer Call(const std::string& member, const FB::VariantMap& params = {}) {
        const Member& m = Find(member);
        return enrolltest::Call(page, m, params);
    }
    // The answer's one text, after checking that it is a success.
    std::string Success(const std::string& member, const FB::VariantMap& params = {}) {
        const auto answer = Call(member, params);
        EXPECT_EQ(answer.name, "success") << member << ": " << answer.text();
        return answer.args.empty() ? std::string() : answer.text();
    }
    std::string File(const std::string& name) const { return Dir() + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(File(name), std::ios::binary) << text;
        return File(name);
    }

    // A self-signed CA; Issue signs a request (PEM file) with it.
    void MakeCa() {
        MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + File("ca.key") + " -out " +
                File("ca.pem") + " -days 30 -subj /CN=Enrolment\\ CA -sha256");
    }
    std::string Issue(const std::string& requestPem, const std::string& engine = "") {
        const std::string certificate = requestPem + ".cer";
        MustRun("openssl x509 " + engine + "-req -in " + requestPem + " -CA " + File("ca.pem") +
                " -CAkey " + File("ca.key") +
                " -CAcreateserial -days 30 -copy_extensions copy -out " + certificate);
        return certificate;
    }

    testbrowser::Page page;
};

}  // namespace enrolltest
