/*
 * Checks that an expired deadline is reported and not lengthened by a later timeout, that cancel
 * ends the contexts derived below it, and that values are found by key and by type.
 */
#include "service/context/context.h"

#include <gtest/gtest.h>

namespace dravik::service {
namespace {

TEST(ContextTest, DeadlinesCancellationAndValues) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());

  const auto past = Context::Clock::now() - std::chrono::seconds(1);
  const Context expired = bg.WithDeadline(past);
  ASSERT_TRUE(expired.Err());
  EXPECT_EQ(expired.Err()->Text(), "context deadline exceeded");
  // A later deadline below an earlier one keeps the earlier.
  EXPECT_EQ(expired.WithTimeout(std::chrono::hours(1)).Deadline(), past);

  auto [c, cancel] = bg.WithTimeout(std::chrono::hours(1)).WithCancel();
  const Context child = c.WithValue(std::string("exchange"), std::string("ex1"));
  EXPECT_FALSE(child.Done());
  // Cancelling the middle context must also end child, which was derived from it afterwards,
  // because Err walks up to the canceled node.
  cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context canceled");

  static const int private_key = 0;
  const Context v = bg.WithValue(&private_key, 7).WithValue(std::string("exchange"), 5);
  EXPECT_EQ(*v.ValueAs<int>(&private_key), 7);
  EXPECT_EQ(*v.ValueAs<int>(std::string("exchange")), 5);
  // The key exists but holds an int, so ValueAs gives null on a type mismatch.
  EXPECT_EQ(v.ValueAs<std::string>(std::string("exchange")), nullptr);  // wrong type
  EXPECT_EQ(*child.ValueAs<std::string>(std::string("exchange")), "ex1");
  EXPECT_EQ(v.Value(std::string("queue")), nullptr);
}

}  // namespace
}  // namespace dravik::service
