// The control tool's entry point: everything is in ctl::run.
#include <string>
#include <vector>

#include "ctl/run.h"

int main(int argc, char** argv) { return ctl::run(std::vector<std::string>(argv + 1, argv + argc)); }
