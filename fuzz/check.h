// Check: what the fuzz targets assert of the code under test.
#pragma once

#ifndef DRAVIK_TESTING
#error "fuzz/check.h is for tests only: link dravik_fuzz_support"
#endif

#include <cstdio>
#include <cstdlib>

namespace dravik::fuzz {

// A broken promise ends the run as a crash, so that libFuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace dravik::fuzz
