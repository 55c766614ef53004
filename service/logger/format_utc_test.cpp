// The entry time in a process whose zone is UTC (TZ=UTC for the whole binary,
// so the zone is in place before anything reads it).
#include <gtest/gtest.h>

#include "service/logger/format.h"
#include "tests/mocks/logger/logger_testing.h"

namespace dravik::service::logger {
namespace {

TEST(FormatTimeUTC, OffsetZeroIsZ) { EXPECT_EQ(FormatTime(TestInstant()), "2021-06-01T00:17:05Z"); }

TEST(FormatTimeUTC, TextLineQuotesTheTime) {
  EXPECT_EQ(TextLine(Line{TestInstant(), InfoLevel, "m", nullptr}), "time=\"2021-06-01T00:17:05Z\" level=info msg=m\n");
}

}  // namespace
}  // namespace dravik::service::logger
