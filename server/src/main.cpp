/*
 * Passes the command-line arguments, without the program name, to kalsrv::run and returns its
 * result.
 */
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) { return kalsrv::run(std::vector<std::string>(argv + 1, argv + argc)); }
