// qv6-manpage OUTPUT: writes the manual page qv6-setup(8), generated from
// the command tree, to OUTPUT. A build tool; never shipped.
#include <cstdio>
#include <fstream>

#include "cmd/command_tree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv6-manpage OUTPUT\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << qv6::manualPage();
  out.close();
  if (!out) {
    std::fprintf(stderr, "qv6-manpage: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
