/*
 * Checks each block on its way back to the allocator against a small table of byte patterns, and
 * keeps a raw backtrace for every early hit. Watch fills the table and then raises g_watching;
 * from then on the delete operators and __wrap_free go through Freeing, which writes only into
 * fixed global arrays. File names and offsets are worked out later, in Watch::Leaks, so the
 * freeing path builds no strings. The count and the flag are stored with release and loaded with
 * acquire, so a freeing thread that sees them also sees the finished patterns.
 */
#include "FreedSecrets.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
// Under --wrap these names reach the real allocator; a plain malloc call here would come back
// through __wrap_malloc and recurse.
void* __real_malloc(size_t size);
void __real_free(void* block);
}

namespace freedtest {

namespace {

// Each secret takes two patterns, UTF-8 and wide, so 16 patterns serve eight secrets.
constexpr size_t kMaxPatterns = 16;
constexpr size_t kMaxPatternSize = 1024;
constexpr size_t kMaxLeaks = 32;
constexpr int kMaxFrames = 24;

struct Pattern {
    unsigned char bytes[kMaxPatternSize];
    size_t size;
};

// The caller is kept beside the frames so that Leaks can tell where the hook's own frames end.
struct LeakRecord {
    void* caller;
    void* frames[kMaxFrames];
    int count;
};

// Plain storage: the hooks run before and after any constructor of this file.
Pattern g_patterns[kMaxPatterns];
std::atomic<size_t> g_patternCount{0};
std::atomic<bool> g_watching{false};
LeakRecord g_leaks[kMaxLeaks];
// Counts every hit, stored or not, so it can pass kMaxLeaks.
std::atomic<size_t> g_leakCount{0};
thread_local bool t_recording = false;  // backtrace may allocate and free

bool Holds(const void* block, size_t size) {
    const size_t patterns = g_patternCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < patterns; ++i) {
        const Pattern& pattern = g_patterns[i];
        // memmem finds the pattern at any offset, but only whole: a block with part of a secret is
        // no hit.
        if (pattern.size && memmem(block, size, pattern.bytes, pattern.size)) return true;
    }
    return false;
}

// caller: the return address in the code that called the freeing function.
void Freeing(void* block, void* caller) {
    if (!block || !g_watching.load(std::memory_order_acquire) || t_recording) return;
    // The usable size may exceed the requested one; Allocate zeroed that same range, so the tail
    // holds nothing from an earlier owner.
    if (!Holds(block, malloc_usable_size(block))) return;
    t_recording = true;
    // fetch_add gives each freeing thread a slot of its own. The 33rd hit gets index 32 and is
    // counted but not stored.
    const size_t index = g_leakCount.fetch_add(1);
    if (index < kMaxLeaks) {
        LeakRecord& leak = g_leaks[index];
        leak.caller = caller;
        leak.count = backtrace(leak.frames, kMaxFrames);
    }
    t_recording = false;
}

void* Allocate(size_t size) {
    // malloc(0) may return null, which AllocateOrThrow would take for exhausted memory.
    void* block = __real_malloc(size ? size : 1);
    if (block) std::memset(block, 0, malloc_usable_size(block));
    return block;
}

void* AllocateOrThrow(size_t size) {
    void* block = Allocate(size);
    if (!block) throw std::bad_alloc();
    return block;
}

// On a failed lookup base stays as the caller set it, so callers initialise it first.
std::string FileOf(const void* address, uintptr_t* base = nullptr) {
    Dl_info info{};
    if (!dladdr(address, &info)) return "?";
    if (base) *base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    return info.dli_fname ? info.dli_fname : "?";
}

// The runtime's own code, which frees on behalf of its callers.
bool IsRuntime(const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    for (const char* runtime : {"libstdc++.so", "libc.so", "libgcc_s.so", "libasan.so",
                                "libubsan.so", "libtsan.so", "ld-linux"}) {
        // A prefix test on the bare file name: "libc.so.6" matches "libc.so", "libcrypto.so.3"
        // does not.
        if (name.rfind(runtime, 0) == 0) return true;
    }
    return false;
}

void AddPattern(const void* bytes, size_t size) {
    const size_t index = g_patternCount.load();
    if (index >= kMaxPatterns || size > kMaxPatternSize || !size)
        throw std::invalid_argument("secret too long or too many");
    std::memcpy(g_patterns[index].bytes, bytes, size);
    g_patterns[index].size = size;
    // The count goes up last, once the bytes and size of the new entry are in place.
    g_patternCount.store(index + 1, std::memory_order_release);
}

std::string Utf8(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        const auto u = static_cast<uint32_t>(c);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            // U+20BD becomes E2 82 BD: 0x20BD >> 12 is 2, the middle six bits are 0x02, the low
            // six 0x3D.
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

}  // namespace

Watch::Watch(const std::vector<std::wstring>& secrets) {
    // Thrown before any shared state changes, so the running watch keeps its patterns.
    if (g_watching.load()) throw std::logic_error("a watch is on already");
    // The unwinder loads on first use; not while a block is being looked at.
    void* frames[2];
    backtrace(frames, 2);
    g_patternCount.store(0);
    for (const std::wstring& secret : secrets) {
        // This copy is freed at the end of each pass, before g_watching goes up, so it is not
        // reported as a leak.
        const std::string utf8 = Utf8(secret);
        AddPattern(utf8.data(), utf8.size());
        AddPattern(secret.data(), secret.size() * sizeof(wchar_t));
    }
    g_leakCount.store(0);
    g_watching.store(true, std::memory_order_release);
}

Watch::~Watch() {
    g_watching.store(false, std::memory_order_release);
    g_patternCount.store(0);
}

std::vector<Leak> Watch::Leaks() const {
    std::vector<Leak> leaks;
    const size_t count = std::min(g_leakCount.load(), kMaxLeaks);
    for (size_t i = 0; i < count; ++i) {
        const LeakRecord& record = g_leaks[i];
        // From the freeing function's caller on; past the runtime's own frames.
        int first = 0;
        while (first < record.count && record.frames[first] != record.caller) ++first;
        Leak leak;
        // The backtrace does not contain the caller, so its single address is all there is to
        // report.
        if (first == record.count) {
            leak.module = FileOf(record.caller);
            leak.where = leak.module + " (caller only)";
            leaks.push_back(leak);
            continue;
        }
        for (int frame = first; frame < record.count; ++frame) {
            uintptr_t base = 0;
            const std::string file = FileOf(record.frames[frame], &base);
            char offset[32];
            // A return address points past the call; one less lies inside it, so addr2line names
            // the calling line. Base 0x1000 and frame 0x1235 give +0x234.
            std::snprintf(
                offset, sizeof offset, "+0x%zx",
                static_cast<size_t>(reinterpret_cast<uintptr_t>(record.frames[frame]) - base - 1));
            leak.where += (leak.where.empty() ? "" : " < ") + file + offset;
            // The first frame outside the runtime names the module; later ones only extend where.
            if (leak.module.empty() && !IsRuntime(file)) leak.module = file;
        }
        leaks.push_back(leak);
    }
    return leaks;
}

// Uses the same lookup as Leaks, so the two names compare equal.
std::string TestBinary() { return FileOf(reinterpret_cast<const void*>(&TestBinary)); }

std::string ModuleOf(const void* function) { return FileOf(function); }

}  // namespace freedtest

// The replacements. Each passes its own caller: the freeing code.

void* operator new(size_t size) { return freedtest::AllocateOrThrow(size); }
void* operator new[](size_t size) { return freedtest::AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return freedtest::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return freedtest::Allocate(size);
}

// A macro, because __builtin_return_address(0) must be evaluated in the replaced function itself;
// inside a helper it could name the operator instead. Freeing comes first, while the block may
// still be read.
#define FREEDTEST_RELEASE(block)                                \
    do {                                                        \
        freedtest::Freeing(block, __builtin_return_address(0)); \
        __real_free(block);                                     \
    } while (false)

void operator delete(void* block) noexcept { FREEDTEST_RELEASE(block); }
void operator delete[](void* block) noexcept { FREEDTEST_RELEASE(block); }
// The size passed in is not needed: Freeing asks the allocator.
void operator delete(void* block, size_t) noexcept { FREEDTEST_RELEASE(block); }
void operator delete[](void* block, size_t) noexcept { FREEDTEST_RELEASE(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { FREEDTEST_RELEASE(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { FREEDTEST_RELEASE(block); }

extern "C" {

void* __wrap_malloc(size_t size) { return freedtest::Allocate(size); }

void __wrap_free(void* block) { FREEDTEST_RELEASE(block); }

}  // extern "C"
