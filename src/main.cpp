#include <cstdio>

#include "register.h"

int main(int argc, char** argv) {
  RegisterAll();
  if (argc < 1) {
    std::fputs("[FATAL] no arguments provided by OS; args[0] must be command\n", stderr);
    return 1;
  }
  std::puts("quarn " QUARN_VERSION);
  return 0;
}
