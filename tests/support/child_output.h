#pragma once
// What a child program the test started wrote to a file (its standard error, usually), cut to the
// end, for a failure message: the child's own report (a sanitizer's, a crash's) names the cause.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string ChildOutputTail(const std::filesystem::path& file, std::size_t maxBytes = 16 * 1024) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "(the child's output file " + file.string() + " could not be read)";
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  std::string head = "the child's output (" + file.filename().string() + ")";
  if (all.size() > maxBytes) {
    head += ", its last " + std::to_string(maxBytes) + " of " + std::to_string(all.size()) + " bytes";
    all.erase(0, all.size() - maxBytes);
  }
  return head + ":\n" + all;
}

}  // namespace testsupport
