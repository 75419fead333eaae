// The entry on POSIX systems: the arguments arrive as a list.
#include "borvane.h"

int main(int argc, char** argv) {
  return borvane::BorvaneMain(
      [&] { return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc); });
}
