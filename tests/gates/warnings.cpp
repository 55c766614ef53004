// Compiled by scripts/check-gates alone, never built, with the flags of the gcc build and of
// the clang pass of scripts/test (-DDRAVIK_WERROR=ON). Without GATE_CASE it compiles clean;
// each GATE_CASE holds what only a warning reports, which must stop the compile.
namespace dravik::gates {

int Sum(const int* values, int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) {
#if GATE_CASE == 1  // a local that hides another: -Wshadow, of the stricter set
    int total = values[i];
    (void)total;
#else
    total += values[i];
#endif
  }
#if GATE_CASE == 2  // a variable never used: -Wall
  int unused = 0;
#endif
  return total;
}

}  // namespace dravik::gates
