#include "entry/entry.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  return kp::runMain(kp::os::processArgs(argc, argv));
}
