#include <gtest/gtest.h>

#include "register.h"

int main(int argc, char** argv) {
  // Tests see the same registries the program does.
  RegisterAll();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
