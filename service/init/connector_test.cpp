#include "service/init/connector.h"

#include <gtest/gtest.h>

#include <string>

namespace dravik::service::init {
namespace {

TEST(CleanupStackTest, RunsNewestFirstUnlessReleased) {
  std::string ran;
  const auto note = [&](char c) { return [&ran, c] { ran += c; }; };
  {
    CleanupStack opened;
    opened.Push(note('a'));
    opened.Push(nullptr);  // a connector without a clean-up
    opened.Push(note('b'));
  }
  EXPECT_EQ(ran, "ba");  // a later step failed: released at once, newest first

  ran.clear();
  Cleanup all;
  {
    CleanupStack opened;
    opened.Push(note('a'));
    opened.Push(note('b'));
    opened.Push(note('c'));
    all = opened.Release();
  }
  EXPECT_EQ(ran, "");  // handed over whole
  all();
  EXPECT_EQ(ran, "cba");
}

}  // namespace
}  // namespace dravik::service::init
