/*
 * Runs RegisterAll, then hands the command line to quarncmd::Main.
 */
#include "cmd/command.h"
#include "register.h"

int main(int argc, char** argv) {
  RegisterAll();
  quarncmd::Main(argc, argv);
  return 0;
}
