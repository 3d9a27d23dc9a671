// quorvel: database maintenance and the page's advised commands from the command line (see cli.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    quorvel::platform::ensure_standard_descriptors();
    std::vector<std::string> args(argv + 1, argv + argc);
    quorvel::cli::Console console;
    console.input = &std::cin;
    console.input_is_terminal = ::isatty(STDIN_FILENO) == 1;
    console.progress = ::isatty(STDERR_FILENO) == 1;
    return quorvel::cli::run(args, console, std::cout, std::cerr);
}
