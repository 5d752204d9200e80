// Fixtures of the PKCS #11 suites: temporary directories, tools run as a shell would, a
// SoftHSM2 token directory of its own per test, and a scripted antifraud terminal.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "LogCapture.h"

namespace p11test {

// Removed with everything in it.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets a variable while it exists, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string m_name;
    bool m_had;
    std::string m_old;
};

struct Output {
    int status;
    std::string text;  // standard output and standard error
};
Output Run(const std::string& command);
std::string Quote(const std::string& text);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::string Hex(const std::string& bytes);

// Where the modules lie.
extern const char* const kSoftHsmModule;
std::string PluginDirectory();  // where the plug-in's code runs from: the suite's directory
std::string TerminalModule();   // jcPKCS11.dll there

// A SoftHSM2 of its own: a token directory and the configuration that names it.
class SoftHsm {
public:
    SoftHsm();
    // A token made by SoftHSM2's own tool; its slot.
    unsigned long InitToken(const std::string& label, const std::string& soPin,
                            const std::string& pin);
    // pkcs11-tool on this SoftHSM2 with the arguments given.
    Output Tool(const std::string& arguments) const;

private:
    TempDir m_dir;
    ScopedEnv m_conf;
};

// The terminal's state file, given as "key = value" lines.
class Terminal {
public:
    explicit Terminal(const std::string& state = "");
    void Script(const std::string& state);
    // The journal's lines, and those of one command ("AFT_SWYX_START" ...).
    std::vector<std::string> Journal() const;
    std::vector<std::string> Commands(const std::string& name) const;
    // The "in=" bytes of a journal line, as hexadecimal text.
    static std::string Input(const std::string& line);
    std::string Certificate() const;  // the terminal's certificate, PEM
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

// Record messages as written, each with its severity.
struct Record {
    std::string severity, message;
};
std::vector<Record> Records(const qztest::LogCapture& capture);
// The messages that contain the text.
std::vector<Record> RecordsWith(const qztest::LogCapture& capture, const std::string& text);

// UTF-8 to Windows-1251 with the C library's iconv: the table's bytes, checked by a converter
// no one here wrote.
std::string Windows1251(const std::string& utf8);

// What a call threw: its kind, code and text; kind "none" when it returned.
struct Failure {
    std::string kind;
    int code = 0;
    std::string what;
};

inline Failure FailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const boost::system::system_error& e) {
        return {"boost::system::system_error", e.code().value(), e.what()};
    } catch (const std::system_error& e) {
        return {"std::system_error", e.code().value(), e.what()};
    } catch (const std::exception& e) {
        return {"std::exception", 0, e.what()};
    }
    return {"none", 0, ""};
}

}  // namespace p11test
