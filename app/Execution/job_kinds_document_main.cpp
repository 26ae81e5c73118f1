// Writes the per-family list of the job kinds to the file it is given
// (docs/job-kinds.md), or to standard output.
#include <fstream>
#include <iostream>

#include "app/Execution/job_kinds_document.h"

int main(int argc, char** argv) {
  const std::string document = tolvane::job_kinds::familiesDocument();
  if (argc < 2) {
    std::cout << document;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << document;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
