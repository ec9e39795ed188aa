// Entry point: hands the process arguments to the command tree.
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  return fq::cmd::Execute(argc, argv);
}
