// Reading the README's tables.
#include "support/readme.h"

#include <sstream>

#include "support/scratch_dir.h"

namespace kxtest {
namespace {

std::string trimmed(const std::string& s) {
  const std::size_t begin = s.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

// The cells of a table row "| a | b |". A cell holds no "|" of its own in
// the tables these tests read.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::size_t at = 1;
  for (std::size_t bar; (bar = row.find('|', at)) != std::string::npos; at = bar + 1) {
    out.push_back(trimmed(row.substr(at, bar - at)));
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> readmeTable(const std::string& heading) {
  std::istringstream in(readFile(std::string(KX_SOURCE_DIR) + "/README.md"));
  std::string line;
  while (std::getline(in, line) && line != heading) {
  }
  std::vector<std::vector<std::string>> rows;
  bool inTable = false;
  int headerRows = 0;
  while (std::getline(in, line)) {
    const bool row = !line.empty() && line.front() == '|';
    if (!row) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    if (headerRows < 2) {  // the header and the |---| separator
      ++headerRows;
      continue;
    }
    rows.push_back(cells(line));
  }
  return rows;
}

std::string unquoted(const std::string& cell) {
  const std::size_t open = cell.find('`');
  const std::size_t close = open == std::string::npos ? open : cell.find('`', open + 1);
  if (close == std::string::npos) return cell;
  return cell.substr(open + 1, close - open - 1);
}

}  // namespace kxtest
