/*
 * Runs the tool, reporting to standard output, and exits with its status.
 */
#include "lockswap/lockswap.h"

int main(int argc, char** argv) {
  return zw::lockswap::exitStatus(zw::lockswap::run(argc, argv, stdout));
}
