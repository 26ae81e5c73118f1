// A stand-in program for the entry's process tests: the entry as installed,
// with an app that only announces it started.
#include <iostream>

#include "app/program_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return tolvane::ProgramEntry::run(arguments, [] {
    std::cout << "app started\n";
    return 0;
  });
}
