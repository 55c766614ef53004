// Checked by scripts/check-gates alone, never built: it runs scripts/check on a scratch tree
// that holds this file with the tree's .clang-format and .clang-tidy. Without GATE_CASE the
// file is laid out and clang-tidy finds nothing; with GATE_CASE 1 it copies a string it only
// reads, which clang-tidy must report as an error.
#include <cstddef>
#include <string>

namespace dravik::gates {

#if GATE_CASE == 1
std::size_t Length(std::string text) { return text.size(); }
#else
std::size_t Length(const std::string& text) { return text.size(); }
#endif

}  // namespace dravik::gates
