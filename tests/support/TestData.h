// Data the suites make and look at: bytes to feed, files to hand to other tools, the code a
// call fails with, wide texts of test names.
#pragma once

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "common/Convert.h"

namespace qztest {

// The Win32 code or HRESULT of the boost::system::system_error that f throws; 0 when nothing
// is thrown.
inline DWORD ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const boost::system::system_error& e) {
        return static_cast<DWORD>(e.code().value());
    }
    return 0;
}

// Bytes that repeat no block, the same for the same size and seed.
inline std::vector<BYTE> Pattern(std::size_t size, unsigned seed = 1) {
    std::vector<BYTE> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (BYTE& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return data;
}

// Each byte as one character.
inline std::string AsText(const std::vector<BYTE>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Writes the bytes to the file of that name in the directory; its path.
inline std::string Save(const std::string& directory, const std::string& name,
                        const std::vector<BYTE>& bytes) {
    const std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary) << AsText(bytes);
    return path;
}

// UTF-8 text, such as a path or a label, as the wide text the system takes.
inline std::wstring Wide(const std::string& text) { return qz::ToUtf16(text); }

}  // namespace qztest
