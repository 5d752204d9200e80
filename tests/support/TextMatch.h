// Checks of texts that begin with a source position, "[path:line] rest".
#pragma once

#include <cctype>
#include <string>

namespace testbrowser {

// True when text is "[" ...file ":" digits "] " followed by rest.
inline bool HasPosition(const std::string& text, const std::string& file, const std::string& rest) {
    if (text.empty() || text[0] != '[') return false;
    auto close = text.find("] ");
    if (close == std::string::npos) return false;
    std::string position = text.substr(1, close - 1);
    auto colon = position.rfind(':');
    if (colon == std::string::npos || colon + 1 == position.size()) return false;
    for (size_t i = colon + 1; i < position.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(position[i]))) return false;
    std::string path = position.substr(0, colon);
    if (path.size() < file.size() ||
        path.compare(path.size() - file.size(), file.size(), file) != 0)
        return false;
    return text.compare(close + 2, std::string::npos, rest) == 0;
}

}  // namespace testbrowser
