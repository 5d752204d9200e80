#pragma once
// Runs the chooser program behind the system dialogs.

#include <optional>
#include <string>
#include <vector>

namespace tesmar::win32::detail {

struct ChooserResult {
    bool ran = false;    // false: no chooser could be started
    std::string output;  // what it printed
};

// The program and its arguments for a dialog: TESMAR_DIALOG with the kind as its argument,
// or, when zenity is given and a display is there, zenity with those arguments. Empty when
// neither is available.
std::vector<std::string> ChooserCommand(const std::string& kind,
                                        const std::vector<std::string>& zenityArguments);

// Runs argv directly (no shell), feeds input to its standard input and collects its
// standard output until it exits.
ChooserResult RunChooser(const std::vector<std::string>& argv, const std::string& input);

}  // namespace tesmar::win32::detail
