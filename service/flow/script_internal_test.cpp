/*
 * Exercises the internal pieces the script engine rests on: the size-limited Arena allocator, the
 * UTF-8 normaliser ToUtf8, the Guarded wrapper and CreateHeap. The Arena tests check alignment,
 * reuse of freed blocks, Realloc keeping content, and that no request pushes the footprint past
 * the limit. The Guarded tests check that a fatal interpreter error comes back as a false return,
 * with the message in fatal_text. Each test builds its own Arena or RunState, so the tests share
 * no state.
 */
#include "service/flow/script_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace dravik::service::flow::script_internal {
namespace {

// The sizes include zero and values on either side of 16 and 1024. Every returned pointer, even
// the one for zero bytes, must be non-null and 16-byte aligned.
TEST(ArenaTest, AllocationsAreAlignedAndKeepTheirBytes) {
  Arena arena(size_t{8} << 20);
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (size_t n : {0, 1, 15, 16, 17, 100, 1000, 1024, 1025, 5000, 100000}) {
    auto* p = static_cast<unsigned char*>(arena.Alloc(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    // Each block is filled with the low byte of its size, for example 1025 gives 0x01 and 1000
    // gives 0xE8. A block that overlapped another would then show the wrong byte when all blocks
    // are checked afterwards.
    std::memset(p, static_cast<int>(n & 0xFF), n);
    blocks.emplace_back(p, n);
  }
  for (auto [p, n] : blocks) {
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(n & 0xFF)) << n;
    arena.Free(p);
  }
  // Free must accept a null pointer.
  arena.Free(nullptr);
}

TEST(ArenaTest, FreedBlocksAreReused) {
  Arena arena(size_t{1} << 20);
  void* p = arena.Alloc(40);
  arena.Free(p);
  EXPECT_EQ(arena.Alloc(48), p);  // the same 48-byte class
  void* big = arena.Alloc(50000);
  // A 50000-byte block must be given back on Free rather than kept for reuse, because the
  // footprint has to drop below its value while the block was live.
  const size_t with_big = arena.footprint();
  arena.Free(big);
  EXPECT_LT(arena.footprint(), with_big);
}

TEST(ArenaTest, ReallocKeepsTheContent) {
  struct Case {
    const char* name;
    size_t from, to;
  };
  const Case cases[] = {
      {"small to small", 20, 200},    {"small to large", 200, 20000}, {"large to large", 2000, 200000},
      {"large to small", 20000, 100}, {"shrink in place", 500, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena(size_t{8} << 20);
    // Realloc from null acts as Alloc.
    auto* p = static_cast<unsigned char*>(arena.Realloc(nullptr, c.from));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7);
    auto* q = static_cast<unsigned char*>(arena.Realloc(p, c.to));
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < std::min(c.from, c.to); ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << i;
    // Realloc to zero bytes frees the block and returns null.
    EXPECT_EQ(arena.Realloc(q, 0), nullptr);
  }
}

TEST(ArenaTest, TheLimitIsNeverExceeded) {
  const size_t limit = size_t{2} << 20;
  Arena arena(limit);
  size_t got = 0;
  while (arena.Alloc(700) != nullptr) got += 700;
  EXPECT_TRUE(arena.refused());
  EXPECT_LE(arena.footprint(), limit);
  // More than half of the limit must reach the caller as usable bytes, so per-block overhead stays
  // below that.
  EXPECT_GT(got, limit / 2);

  // A second arena checks refusal of a block that is too large, with half of the limit already in
  // use.
  Arena large(limit);
  void* p = large.Alloc(limit / 2);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, limit / 2);
  EXPECT_EQ(large.Realloc(p, limit * 2), nullptr);  // refused; p stays as it was
  EXPECT_EQ(static_cast<unsigned char*>(p)[limit / 2 - 1], 1);
  // A request for the whole limit fails while half of it is still held.
  EXPECT_EQ(large.Alloc(limit), nullptr);
  EXPECT_LE(large.footprint(), limit);
}

TEST(AppendUtf8Test, JoinsSurrogatePairsAndReplacesWhatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"two and three bytes", "\xC3\xA9\xE8\xB5\x84", "\xC3\xA9\xE8\xB5\x84"},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
      {"four bytes kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone high surrogate",
       "a\xED\xA0\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", "\xED\xB8\x80", "\xEF\xBF\xBD"},
      {"two high surrogates", "\xED\xA0\xBD\xED\xA0\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"stray continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated", "a\xE8\xB5", "a\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD"},
      {"extended form",
       "\xF8\x88\x80\x80\x80"
       "x",
       "\xEF\xBF\xBDx"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToUtf8(c.in), c.want);
  }
}

// The fatal guard: an error that no protected call catches would make
// Duktape abort; it comes back as false and the process goes on.
TEST(GuardedTest, FatalErrorsComeBackInsteadOfAborting) {
  struct Case {
    const char* name;
    void (*body)(RunState*);
    const char* want;
  };
  const Case cases[] = {
      {"uncaught throw",
       [](RunState* st) {
         // CreateHeap builds a heap whose memory comes from the RunState's arena. A throw with no
         // protected call around it reaches the fatal path that Guarded intercepts.
         duk_context* ctx = CreateHeap(st);
         duk_push_string(ctx, "thrown outside");
         (void)duk_throw(ctx);
       },
       "thrown outside"},
      {"explicit fatal",
       [](RunState* st) {
         duk_context* ctx = CreateHeap(st);
         duk_fatal(ctx, "fatal on purpose");
       },
       "fatal on purpose"},
  };
  const EngineData data;
  const Context background = Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState st(data, background, size_t{8} << 20);
    // Guarded returns false, and the text that was thrown or passed to duk_fatal must appear
    // somewhere in fatal_text.
    EXPECT_FALSE(Guarded(&st, c.body));
    EXPECT_NE(st.fatal_text.find(c.want), std::string::npos) << st.fatal_text;
  }
  RunState fine(data, background, size_t{8} << 20);
  // A body that ends normally makes Guarded return true. failed carries the in-heap check out of
  // the lambda, because the lambda returns nothing.
  EXPECT_TRUE(Guarded(&fine, [](RunState* st) {
    duk_context* ctx = CreateHeap(st);
    duk_push_int(ctx, 1);
    st->failed = duk_get_int(ctx, -1) != 1;
  }));
  EXPECT_FALSE(fine.failed);
}

TEST(CreateHeapTest, TooSmallALimitGivesNoHeap) {
  const EngineData data;
  const Context background = Context::Background();
  RunState st(data, background, 4096);
  // 4096 bytes cannot hold a heap. CreateHeap returns null, so failed stays false, and Guarded
  // still returns true because nothing fatal happened.
  EXPECT_TRUE(Guarded(&st, [](RunState* s) { s->failed = CreateHeap(s) != nullptr; }));
  EXPECT_FALSE(st.failed);
  EXPECT_TRUE(st.arena.refused());
}

}  // namespace
}  // namespace dravik::service::flow::script_internal
