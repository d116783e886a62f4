#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "register.h"

int main(int argc, char** argv) {
  // A configuration without "admin" gets an administration server on the default address;
  // point that at a socket of this process so tests never contend for a shared TCP port.
  const std::string admin = "unix//tmp/quarn-unit-" + std::to_string(::getpid()) + ".sock";
  ::setenv("QUARN_ADMIN", admin.c_str(), 0);
  // Tests see the same registries the program does.
  RegisterAll();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  ::unlink(admin.substr(5).c_str());
  return rc;
}
