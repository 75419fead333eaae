#include "borvane.h"

int main(int argc, char** argv) {
  return borvane::BorvaneMain(argc, argv);
}
