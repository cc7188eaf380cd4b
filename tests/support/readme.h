// The project's README as the tests read it: the rows of a table under a
// heading, so that what the README documents can be held to what the code
// does.
#pragma once

#include <string>
#include <vector>

namespace kxtest {

// The body rows of the first Markdown table after the line `heading` (for
// example "### The error kinds"), each as its cells with surrounding blanks
// removed; the header row and the separator row are left out. Empty when
// the README or the heading is missing.
std::vector<std::vector<std::string>> readmeTable(const std::string& heading);

// The text between the first pair of backticks in `cell`, or `cell` itself
// when it holds none.
std::string unquoted(const std::string& cell);

}  // namespace kxtest
