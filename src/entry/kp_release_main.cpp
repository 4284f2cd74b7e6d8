// kp-release: the release signing tool (see update/release_tool.h).
#include "platform/os.h"
#include "update/release_tool.h"

int main(int argc, char** argv) { return kp::release::runTool(kp::os::processArgs(argc, argv)); }
