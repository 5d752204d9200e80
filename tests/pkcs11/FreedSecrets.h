// Looks into every block the process frees for copies of secrets, and tells which code freed
// those that still held one. It replaces the global operator new and delete, and, through the
// linker's --wrap=malloc --wrap=free, the malloc and free calls of the code linked into the
// binary (the platform's BSTRs): it belongs in a test binary of its own. New blocks start
// zeroed, so that a block only holds what was written into it while it lived.
#pragma once

#include <string>
#include <vector>

namespace freedtest {

// A block that still held a secret when it was freed.
struct Leak {
    std::string module;  // the file of the code that freed it (libstdc++ and libc skipped)
    std::string where;   // that module and the offsets of the freeing frames, for addr2line
};

// Watches the frees while it exists. Not nested; the secrets are looked for as UTF-8 bytes
// and as wide text (wchar_t). The caller's own copies count too: keep them until it ends.
class Watch {
public:
    explicit Watch(const std::vector<std::wstring>& secrets);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    // In the order of freeing; at most a few dozen are kept.
    std::vector<Leak> Leaks() const;
};

// The module name a Leak gives for code of this test binary, and for code of the library that
// holds the function.
std::string TestBinary();
std::string ModuleOf(const void* function);

}  // namespace freedtest
