// quorvel: database maintenance from the command line (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quorvel::cli::run(args, std::cout, std::cerr);
}
