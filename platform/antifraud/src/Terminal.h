#pragma once
// The simulated antifraud terminal: what its user does and what it shows come from a state
// file, so that a test scripts the user; its own GOST R 34.10-2012 256 key signs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tesmar::antifraud {

using Bytes = std::vector<uint8_t>;

// The state file named by TESMAR_TERMINAL, "key = value" lines, '#' starts a comment:
//   slots = 0 1               slot ids the module lists (default 0)
//   terminals = 1             the slots with a terminal (default: every slot; empty: none)
//   faults = 1:0x30 2:0xE0    slots whose every terminal command fails with that code
//   user = confirm | cancel   what the user presses (default confirm)
//   pin = 1234                the PIN the user types; card_pin = the one that is right
//   pin_answer = text         the terminal's answer to a verified PIN
//   display_type, lcd_max_characters, lcd_max_lines, graphic_max_width, graphic_max_height,
//   graphic_color_depth, max_virtual_size = numbers
//   os_version, application_version = up to four characters
//   document = hex            the document the session returns, instead of the one it builds
//   stop_answer = hex         the whole answer to the end of a session, unsigned
//   stop_length = n           the length the end of a session reports, whatever it wrote
//                             (a faulty module)
//   journal = path            every command is appended there as a line
// Without the variable: one idle terminal whose user confirms.
struct State {
    std::vector<unsigned long> slots{0};
    std::vector<unsigned long> terminals{0};
    std::map<unsigned long, unsigned long> faults;  // slot to CK_RV
    bool userConfirms = true;
    std::string pin = "1234";
    std::string cardPin = "1234";
    std::string pinAnswer = "PIN verified";
    uint8_t displayType = 1;
    uint32_t lcdMaxCharacters = 20;
    uint32_t lcdMaxLines = 4;
    uint32_t graphicMaxWidth = 240;
    uint32_t graphicMaxHeight = 128;
    uint8_t graphicColorDepth = 16;
    uint32_t maxVirtualSize = 4096;
    std::string osVersion = "1.0";
    std::string applicationVersion = "2.3";
    bool hasDocument = false;
    Bytes document;
    bool hasStopAnswer = false;
    Bytes stopAnswer;
    bool hasStopLength = false;
    unsigned long stopLength = 0;
    std::string journal;
    std::string file;  // the state file itself, empty without one

    bool HasSlot(unsigned long slot) const;
    bool HasTerminal(unsigned long slot) const;
};

// Read afresh on every call, so that a test may change the user's mind between commands.
// Throws std::runtime_error for a file that cannot be read or a line that does not parse.
State ReadState();

void Journal(const State& state, const std::string& line);

std::string ToHex(const uint8_t* data, size_t size);

// The terminal's key: kept beside the state file (made there on first use), or made for the
// process when there is none.
class Key {
public:
    explicit Key(const State& state);
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    // 64 bytes over Streebog-256 of the data.
    Bytes Sign(const Bytes& data) const;
    // A self-signed certificate of the key, PEM.
    std::string Certificate() const;

private:
    void* m_key;  // EVP_PKEY
};

}  // namespace tesmar::antifraud
