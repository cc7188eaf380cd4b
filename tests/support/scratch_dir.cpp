// Temporary directories and small file helpers for tests.
#include "scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kxtest {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and not empty, otherwise /tmp; mkdtemp replaces the six X's
  // of the template in place, so the modified buffer becomes the path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kx-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // Errors go into ec and are ignored throughout, so the destructor never throws even when the
  // tree is already gone.
  std::error_code ec;
  // Tests may leave read-only directories behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so chmod never follows one to a directory outside the scratch tree;
    // 0700 lets remove_all enter and empty directories a test made read-only.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

InDir::InDir(const std::string& dir) {
  char buf[4096];
  // When getcwd fails old_ stays empty, and the destructor then leaves the working directory where
  // it is.
  if (::getcwd(buf, sizeof buf)) old_ = buf;
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
}

InDir::~InDir() {
  // A failed chdir back is ignored here, since a destructor cannot report it.
  if (!old_.empty()) (void)!::chdir(old_.c_str());
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write " + path);
    }
    off += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened streams nothing, which gives the empty string the header
  // promises.
  out << in.rdbuf();
  return out.str();
}

int openDescriptorCount() {
#ifdef __linux__
  const char* dir = "/proc/self/fd";
#else
  const char* dir = "/dev/fd";
#endif
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  int count = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  // opendir holds a descriptor of its own while listing, and it shows up among the entries; -1
  // above means the directory could not be read.
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace kxtest
