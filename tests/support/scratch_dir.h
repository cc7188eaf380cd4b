// A fresh temporary directory per test, removed with everything in it when
// the test ends. Paths are absolute.
#pragma once

#include <string>

namespace kxtest {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets the working directory to `dir` for its lifetime (tests of relative
// paths); restores the previous one when destroyed.
class InDir {
 public:
  explicit InDir(const std::string& dir);
  ~InDir();
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::string old_;
};

// Writes `content` to `path` (created or truncated) with `mode`.
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0600);
// The whole file, or an empty string when it cannot be read.
std::string readFile(const std::string& path);
// Number of descriptors open in this process (entries of /proc/self/fd or
// /dev/fd).
int openDescriptorCount();

}  // namespace kxtest
