/*
 * Prepares what a PKCS #11 test needs outside its own code and reads back what happened there.
 * SoftHsm and Terminal follow one pattern: a TempDir holds a generated file, and a ScopedEnv
 * points an environment variable at that file until the fixture is destroyed. Command-line tools
 * go through Run, which hands back status and text and leaves the verdict to its caller. Journal
 * queries read the file anew on each call, so they show what had been written by that moment.
 */
#include "Support.h"

#include <iconv.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "common/Dll.h"
#include "common/Convert.h"

namespace p11test {

const char* const kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/tesmar-pkcs11-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    const char* old = getenv(name);
    // Kept apart from m_old so that a variable once set to an empty string is restored as empty,
    // not removed.
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

// Reads to end of file before pclose, so a talkative child does not block on a full pipe. Status
// -1 means that the pipe could not be opened or the command did not exit normally, for example
// when a signal ended it.
Output Run(const std::string& command) {
    Output output{-1, ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, n);
    const int status = pclose(pipe);
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Inside single quotes the shell treats everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Unsigned, because a negative char would index before the digits; 0xC3 gives "C3".
    for (const unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 0xF];
    }
    return text;
}

std::string PluginDirectory() { return qz::WideToUtf8(qz::Dll::GetPath()); }

std::string TerminalModule() { return PluginDirectory() + "jcPKCS11.dll"; }

namespace {
std::string SoftHsmConf(const TempDir& dir) {
    boost::filesystem::create_directory(dir.file("tokens"));
    WriteFile(dir.file("softhsm2.conf"), "directories.tokendir = " + dir.file("tokens") +
                                             "\nobjectstore.backend = file\nlog.level = ERROR\n");
    return dir.file("softhsm2.conf");
}
}  // namespace

// m_dir is declared before m_conf, so the directory exists when the configuration is written and
// outlives the variable that names it.
SoftHsm::SoftHsm() : m_conf("SOFTHSM2_CONF", SoftHsmConf(m_dir)) {}

unsigned long SoftHsm::InitToken(const std::string& label, const std::string& soPin,
                                 const std::string& pin) {
    const Output made = Run("softhsm2-util --init-token --free --label " + Quote(label) +
                            " --so-pin " + Quote(soPin) + " --pin " + Quote(pin));
    // The slot number is read from the tool's own sentence; stoul stops at the first character
    // after the digits.
    const std::string said = "reassigned to slot ";
    const auto at = made.text.find(said);
    if (made.status != 0 || at == std::string::npos)
        throw std::runtime_error("softhsm2-util: " + made.text);
    return std::stoul(made.text.substr(at + said.size()));
}

Output SoftHsm::Tool(const std::string& arguments) const {
    return Run(std::string("pkcs11-tool --module ") + kSoftHsmModule + " " + arguments);
}

Terminal::Terminal(const std::string& state) : m_env("TESMAR_TERMINAL", m_dir.file("state")) {
    Script(state);
}

// Replaces the whole state, so keys from an earlier script are gone, while the journal path stays
// and its earlier lines are kept.
void Terminal::Script(const std::string& state) {
    WriteFile(m_dir.file("state"), "journal = " + m_dir.file("journal") + "\n" + state + "\n");
}

std::vector<std::string> Terminal::Journal() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(m_dir.file("journal")));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> Terminal::Commands(const std::string& name) const {
    std::vector<std::string> lines;
    // The trailing space keeps a name from also matching a longer one that starts with it.
    for (const auto& line : Journal())
        if (line.find("JC_Antifraud " + name + " ") == 0) lines.push_back(line);
    return lines;
}

std::string Terminal::Input(const std::string& line) {
    // The value starts four characters on, after " in=", and runs to the next space. With no later
    // space the count is huge and substr takes the rest of the line.
    const auto at = line.find(" in=");
    if (at == std::string::npos) return "<no input>";
    const auto end = line.find(' ', at + 4);
    return line.substr(at + 4, end - at - 4);
}

std::string Terminal::Certificate() const {
    const Output out = Run(std::string(ANTIFRAUD_TOOL) + " certificate");
    if (out.status != 0) throw std::runtime_error("antifraud-terminal: " + out.text);
    return out.text;
}

std::vector<Record> Records(const qztest::LogCapture& capture) {
    std::vector<Record> records;
    for (const auto& line : capture.Lines()) {
        const auto parsed = qztest::ParseLine(line);
        if (parsed.valid) records.push_back({parsed.severity, parsed.message});
    }
    return records;
}

std::vector<Record> RecordsWith(const qztest::LogCapture& capture, const std::string& text) {
    std::vector<Record> found;
    for (auto& record : Records(capture))
        if (record.message.find(text) != std::string::npos) found.push_back(record);
    return found;
}

std::string Windows1251(const std::string& utf8) {
    iconv_t cd = iconv_open("WINDOWS-1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no iconv for 1251");
    std::string in = utf8;
    // One byte of output per input byte is enough: a character takes at least one byte in UTF-8
    // and exactly one in Windows-1251. The unused tail is cut off below.
    std::string out(in.size(), '\0');
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    const size_t done = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1)) throw std::runtime_error("not convertible to 1251");
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace p11test
