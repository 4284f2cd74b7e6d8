#include "base/fs.h"

#include <fstream>
#include <sstream>

namespace kp {

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = std::move(ss).str();
  return true;
}

}  // namespace kp
