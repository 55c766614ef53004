/*
 * Tests FdWriter on a pipe drained by a reader thread, including a line bigger than the pipe
 * holds, its error text for a bad descriptor, and that Stdout and Stderr each return one shared
 * writer.
 */
#include "service/logger/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace dravik::service::logger {
namespace {

std::string ReadAll(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(FdWriter, WritesLinesLargerThanThePipe) {
  struct Case {
    const char* name;
    size_t size;
  };
  // A pipe holds 64 KiB, so the large line takes several partial writes.
  const Case cases[] = {{"short", 10}, {"large", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    // The reader must drain at the same time; with no reader, a write larger than the pipe's room
    // would block forever.
    std::thread reader([&] { got = ReadAll(fds[0]); });
    std::string line(c.size - 1, 'x');
    line += '\n';
    {
      FdWriter w(fds[1], "pipe");
      auto r = w.Write(line);
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, line);
  }
}

TEST(FdWriter, FailureNamesTheDescriptor) {
  FdWriter w(-1, "/dev/closed");
  auto r = w.Write("x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write /dev/closed: Bad file descriptor");
}

TEST(FdWriter, StandardWritersAreShared) {
  EXPECT_EQ(Stdout(), Stdout());
  EXPECT_EQ(Stderr(), Stderr());
  EXPECT_NE(Stdout(), Stderr());
}

}  // namespace
}  // namespace dravik::service::logger
