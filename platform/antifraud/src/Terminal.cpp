#define OPENSSL_SUPPRESS_DEPRECATED
#include "Terminal.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tesmar::antifraud {

namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

[[noreturn]] void Bad(const State& state, const std::string& line) {
    throw std::runtime_error(state.file + ": cannot read \"" + line + "\"");
}

unsigned long Number(const State& state, const std::string& line, const std::string& value,
                     unsigned long max) {
    try {
        size_t used = 0;
        const unsigned long number = std::stoul(value, &used, 0);
        if (used == value.size() && number <= max) return number;
    } catch (const std::exception&) {
    }
    Bad(state, line);
}

std::vector<unsigned long> Numbers(const State& state, const std::string& line,
                                   const std::string& value) {
    std::vector<unsigned long> numbers;
    std::istringstream words(value);
    std::string word;
    while (words >> word) numbers.push_back(Number(state, line, word, 0xFFFFFFFFUL));
    return numbers;
}

Bytes Hex(const State& state, const std::string& line, const std::string& value) {
    std::string digits;
    for (const char c : value) {
        if (c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) Bad(state, line);
        digits += c;
    }
    if (digits.size() % 2) Bad(state, line);
    Bytes bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Loads the GOST engine once and makes it the default for its algorithms, without which its
// keys do not decode.
void UseGostEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        ENGINE* engine = ENGINE_by_id("gost");
        if (!engine) throw std::runtime_error("the GOST engine is not installed");
        if (!ENGINE_init(engine) || !ENGINE_set_default(engine, ENGINE_METHOD_ALL)) {
            ENGINE_free(engine);
            throw std::runtime_error("the GOST engine does not start");
        }
        ENGINE_free(engine);  // the functional reference of ENGINE_init stays
    });
}

const EVP_MD* Streebog256() {
    const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
    if (!md) throw std::runtime_error("no Streebog-256 digest");
    return md;
}

EVP_PKEY* NewKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr);
    EVP_PKEY* key = nullptr;
    const bool made = context && EVP_PKEY_keygen_init(context) > 0 &&
                      EVP_PKEY_CTX_ctrl_str(context, "paramset", "A") > 0 &&
                      EVP_PKEY_keygen(context, &key) > 0;
    EVP_PKEY_CTX_free(context);
    if (!made) throw std::runtime_error("cannot make a GOST R 34.10-2012 256 key");
    return key;
}

EVP_PKEY* ReadKey(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) throw std::runtime_error(path + ": not a private key");
    return key;
}

// The first process to get there makes the key; the others read that one.
EVP_PKEY* KeptKey(const std::string& path) {
    if (EVP_PKEY* key = ReadKey(path)) return key;
    EVP_PKEY* key = NewKey();
    const std::string temporary = path + "." + std::to_string(getpid()) + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    const bool written =
        file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (file) std::fclose(file);
    const bool linked = written && link(temporary.c_str(), path.c_str()) == 0;
    const int linkError = errno;
    std::remove(temporary.c_str());
    if (linked) return key;
    EVP_PKEY_free(key);
    if (written && linkError == EEXIST) {
        if (EVP_PKEY* theirs = ReadKey(path)) return theirs;
    }
    throw std::runtime_error(path + ": cannot keep the terminal's key");
}

}  // namespace

bool State::HasSlot(unsigned long slot) const {
    for (const auto s : slots)
        if (s == slot) return true;
    return false;
}

bool State::HasTerminal(unsigned long slot) const {
    if (!HasSlot(slot)) return false;
    for (const auto s : terminals)
        if (s == slot) return true;
    return false;
}

State ReadState() {
    State state;
    const char* path = std::getenv("TESMAR_TERMINAL");
    if (!path || !*path) return state;
    state.file = path;
    std::ifstream in(path);
    if (!in) throw std::runtime_error(state.file + ": cannot open the terminal's state");
    bool terminalsGiven = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = Trim(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos) Bad(state, line);
        const std::string key = Trim(text.substr(0, equals));
        const std::string value = Trim(text.substr(equals + 1));
        if (key == "slots") {
            state.slots = Numbers(state, line, value);
        } else if (key == "terminals") {
            state.terminals = Numbers(state, line, value);
            terminalsGiven = true;
        } else if (key == "faults") {
            std::istringstream words(value);
            std::string word;
            while (words >> word) {
                const auto colon = word.find(':');
                if (colon == std::string::npos) Bad(state, line);
                state.faults[Number(state, line, word.substr(0, colon), 0xFFFFFFFFUL)] =
                    Number(state, line, word.substr(colon + 1), 0xFFFFFFFFUL);
            }
        } else if (key == "user") {
            if (value != "confirm" && value != "cancel") Bad(state, line);
            state.userConfirms = value == "confirm";
        } else if (key == "pin") {
            state.pin = value;
        } else if (key == "card_pin") {
            state.cardPin = value;
        } else if (key == "pin_answer") {
            if (value.size() > 32) Bad(state, line);
            state.pinAnswer = value;
        } else if (key == "display_type") {
            state.displayType = static_cast<uint8_t>(Number(state, line, value, 0xFF));
        } else if (key == "lcd_max_characters") {
            state.lcdMaxCharacters = Number(state, line, value, 0xFFFFFFFFUL);
        } else if (key == "lcd_max_lines") {
            state.lcdMaxLines = Number(state, line, value, 0xFFFFFFFFUL);
        } else if (key == "graphic_max_width") {
            state.graphicMaxWidth = Number(state, line, value, 0xFFFFFFFFUL);
        } else if (key == "graphic_max_height") {
            state.graphicMaxHeight = Number(state, line, value, 0xFFFFFFFFUL);
        } else if (key == "graphic_color_depth") {
            state.graphicColorDepth = static_cast<uint8_t>(Number(state, line, value, 0xFF));
        } else if (key == "max_virtual_size") {
            state.maxVirtualSize = Number(state, line, value, 0xFFFFFFFFUL);
        } else if (key == "os_version" || key == "application_version") {
            if (value.size() > 4) Bad(state, line);
            (key == "os_version" ? state.osVersion : state.applicationVersion) = value;
        } else if (key == "document") {
            state.document = Hex(state, line, value);
            state.hasDocument = true;
        } else if (key == "stop_answer") {
            state.stopAnswer = Hex(state, line, value);
            state.hasStopAnswer = true;
        } else if (key == "stop_length") {
            state.stopLength = Number(state, line, value, 0xFFFFFFFFUL);
            state.hasStopLength = true;
        } else if (key == "journal") {
            state.journal = value;
        } else {
            Bad(state, line);
        }
    }
    if (!terminalsGiven) state.terminals = state.slots;
    return state;
}

void Journal(const State& state, const std::string& line) {
    if (state.journal.empty()) return;
    std::ofstream out(state.journal, std::ios::app);
    out << line << '\n';
}

std::string ToHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

Key::Key(const State& state) : m_key(nullptr) {
    UseGostEngine();
    m_key = state.file.empty() ? NewKey() : KeptKey(state.file + ".key.pem");
}

Key::~Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key)); }

Bytes Key::Sign(const Bytes& data) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Bytes signature(80, 0);
    size_t length = signature.size();
    const bool signed_ = context &&
                         EVP_DigestSignInit(context, nullptr, Streebog256(), nullptr,
                                            static_cast<EVP_PKEY*>(m_key)) > 0 &&
                         EVP_DigestSignUpdate(context, data.data(), data.size()) > 0 &&
                         EVP_DigestSignFinal(context, signature.data(), &length) > 0;
    EVP_MD_CTX_free(context);
    if (!signed_ || length != 64) throw std::runtime_error("the terminal cannot sign");
    signature.resize(length);
    return signature;
}

std::string Key::Certificate() const {
    auto* key = static_cast<EVP_PKEY*>(m_key);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    X509* x = certificate.get();
    bool made =
        x && out && X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) &&
        X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600) && X509_set_pubkey(x, key);
    X509_NAME* name = made ? X509_get_subject_name(x) : nullptr;
    made = made && name &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>("Antifraud terminal"),
                                      -1, -1, 0) &&
           X509_set_issuer_name(x, name) && X509_sign(x, key, Streebog256()) > 0 &&
           PEM_write_bio_X509(out.get(), x);
    if (!made) throw std::runtime_error("cannot make the terminal's certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace tesmar::antifraud
