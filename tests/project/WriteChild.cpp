// A writer to be killed in the middle of a write: it writes size bytes into the file with
// the plug-in's own WriteFile code, under a file size limit below size. Once the write passes
// the limit, the kernel's signal stops it there; it says so with one byte on its standard
// output and waits to be killed.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/Convert.h"
#include "common/IO.h"

namespace {

void Stopped(int) {
    const char byte = 1;
    if (write(STDOUT_FILENO, &byte, 1) != 1) _exit(3);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::vector<BYTE> content(std::strtoull(argv[2], nullptr, 10), 'x');
    const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
    const rlimit size{limit, limit};
    signal(SIGXFSZ, Stopped);
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 2;
    try {
        qz::IO::WriteWholeFile(qz::ToUtf16(argv[1]), content);
    } catch (...) {
        return 1;
    }
    return 0;
}
