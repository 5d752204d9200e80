// The terminal's own tools, for those who script it:
//   antifraud-terminal certificate   the terminal's certificate (PEM) on standard output
// The terminal is the one TESMAR_TERMINAL names, as for the module.

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "Terminal.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "certificate") != 0) {
        std::cerr << "usage: antifraud-terminal certificate\n";
        return 2;
    }
    try {
        const tesmar::antifraud::State state = tesmar::antifraud::ReadState();
        if (state.file.empty()) {
            // Without a state file the key lives only as long as a process using the module.
            std::cerr << "antifraud-terminal: TESMAR_TERMINAL names no state file\n";
            return 2;
        }
        std::cout << tesmar::antifraud::Key(state).Certificate();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "antifraud-terminal: " << e.what() << '\n';
        return 1;
    }
}
