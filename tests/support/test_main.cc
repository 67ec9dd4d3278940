#include <gmock/gmock.h>

#include <cstdlib>

#include "support/files.h"

// Gives every test process a home of its own, so that none reads or leaves the user's files.
int main(int argc, char** argv) {
  const nexo::test::TempDir home;
  setenv("HOME", home.path().c_str(), /*overwrite=*/1);
  for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) unsetenv(name);

  setenv("no_proxy", "127.0.0.1,localhost", /*overwrite=*/1);

  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
