// The heap side of the script engine: arena, time-out check, fatal guard,
// and the CESU-8 to UTF-8 conversion.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "service/flow/script_internal.h"

namespace dravik::service::flow::script_internal {
namespace {

// Cap on chunk size. Chunks start at next_chunk_ (256 KiB) and double per new chunk: 256K, 512K,
// 1M, 2M, then 4M from then on.
constexpr size_t kMaxChunk = size_t{4} << 20;

// Every block handed out has its size in the size_t just before it: the last 8 bytes of the
// 16-byte kHeader. For a large block, that header follows the Large links.
size_t& SizeOf(void* p) { return *reinterpret_cast<size_t*>(static_cast<char*>(p) - sizeof(size_t)); }

// Duktape's allocator callbacks find the run's arena through the heap user data that CreateHeap
// passes in.
void* ArenaAlloc(void* udata, duk_size_t n) { return static_cast<RunState::Udata*>(udata)->state->arena.Alloc(n); }
void* ArenaRealloc(void* udata, void* p, duk_size_t n) {
  return static_cast<RunState::Udata*>(udata)->state->arena.Realloc(p, n);
}
void ArenaFree(void* udata, void* p) { static_cast<RunState::Udata*>(udata)->state->arena.Free(p); }

// Called by Duktape every 256K instructions and 64K regexp steps; once it
// has said stop it keeps saying so until the script is out of Duktape.
duk_bool_t ExecTimeout(void* udata) noexcept {
  RunState* st = static_cast<RunState::Udata*>(udata)->state;
  // The stop is sticky, so every later check also returns 1 while Duktape unwinds.
  if (st->stopped) return 1;
  // An unset deadline skips the clock read, but the context's own error is still polled.
  if (st->deadline && Clock::now() >= *st->deadline) {
    st->stopped = ErrDeadlineExceeded();
  } else if (auto err = st->ctx->Err()) {
    st->stopped = std::move(err);
  }
  return st->stopped ? 1 : 0;
}

// Duktape calls this for an error no protected call catches and aborts if
// it returns. Every heap use runs inside Guarded, so leave by longjmp.
void OnFatal(void* udata, const char* msg) noexcept {
  RunState* st = static_cast<RunState::Udata*>(udata)->state;
  // The message is copied before the jump, since Duktape's buffer may be gone once the heap is
  // abandoned.
  st->fatal_text = msg != nullptr ? msg : "fatal error";
  // Lands in Guarded's setjmp with 1, which makes Guarded return false.
  std::longjmp(st->fatal_jmp, 1);
}

// U+FFFD encoded as UTF-8.
void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Arena::Arena(size_t limit) : limit_(limit) {}

// Frees each chunk by following the link kept in its first bytes, then each large block, whether
// or not Duktape freed its blocks.
Arena::~Arena() {
  while (chunks_ != nullptr) {
    void* prev = *static_cast<void**>(chunks_);
    std::free(chunks_);
    chunks_ = prev;
  }
  while (large_ != nullptr) {
    Large* next = large_->next;
    std::free(large_);
    large_ = next;
  }
}

bool Arena::Reserve(size_t bytes) noexcept {
  // Written as a subtraction so it cannot overflow; footprint_ never exceeds limit_. With a 64 MiB
  // limit and 63 MiB used, a 2 MiB request is refused.
  if (bytes > limit_ - footprint_) {
    refused_ = true;
    return false;
  }
  footprint_ += bytes;
  return true;
}

// Bump allocation. When a new chunk is taken, the unused tail of the current one is abandoned.
void* Arena::Carve(size_t block) noexcept {
  if (static_cast<size_t>(end_ - cur_) < block) {
    // A new chunk, doubling up to 4 MiB and cut down to what the limit leaves.
    size_t size = std::min(std::max(next_chunk_, block + kGrain), limit_ - std::min(limit_, footprint_));
    // For example, the first small request under a 64 MiB limit gives min(max(256K, 48), 64M) =
    // 256K.
    if (size < block + kGrain || !Reserve(size)) {
      refused_ = true;
      return nullptr;
    }
    void* chunk = std::malloc(size);
    if (chunk == nullptr) {
      // A malloc failure gives back the reservation but does not set refused_, because the limit
      // was not the cause.
      footprint_ -= size;
      return nullptr;
    }
    *static_cast<void**>(chunk) = chunks_;
    chunks_ = chunk;
    // Skips the link slot; kGrain keeps the blocks 16-aligned.
    cur_ = static_cast<char*>(chunk) + kGrain;
    end_ = static_cast<char*>(chunk) + size;
    next_chunk_ = std::min(next_chunk_ * 2, kMaxChunk);
  }
  void* p = cur_ + kHeader;
  cur_ += block;
  return p;
}

void* Arena::AllocLarge(size_t n) noexcept {
  // Rounded up to 16 bytes: n = 1025 reserves 1040 plus the 32-byte kLargeHeader.
  const size_t rounded = (n + kGrain - 1) / kGrain * kGrain;
  if (rounded > limit_ || !Reserve(rounded + kLargeHeader)) {
    refused_ = true;
    return nullptr;
  }
  auto* node = static_cast<Large*>(std::malloc(rounded + kLargeHeader));
  if (node == nullptr) {
    footprint_ -= rounded + kLargeHeader;
    return nullptr;
  }
  node->prev = nullptr;
  // Pushed at the head of a doubly linked list so Free can unlink in constant time.
  node->next = large_;
  if (large_ != nullptr) large_->prev = node;
  large_ = node;
  void* p = reinterpret_cast<char*>(node) + kLargeHeader;
  SizeOf(p) = rounded;
  return p;
}

void* Arena::Alloc(size_t n) noexcept {
  if (n > kSmallMax) return AllocLarge(n);
  // n = 0 still gets class 1. n = 100 gives class 7: 112 usable bytes plus a 16-byte header
  // carved.
  const size_t cls = std::max<size_t>(1, (n + kGrain - 1) / kGrain);
  // A freed block of the same class is reused first, by popping the head of its free list.
  void* p = free_[cls];
  if (p != nullptr) {
    free_[cls] = *static_cast<void**>(p);
    return p;
  }
  p = Carve(kHeader + cls * kGrain);
  if (p != nullptr) SizeOf(p) = cls * kGrain;
  return p;
}

void Arena::Free(void* p) noexcept {
  if (p == nullptr) return;
  const size_t size = SizeOf(p);
  // Any size up to kSmallMax is a class size; large blocks are at least 1040 bytes. A small block
  // returns to its free list and keeps its chunk's footprint.
  if (size <= kSmallMax) {
    *static_cast<void**>(p) = free_[size / kGrain];
    free_[size / kGrain] = p;
    return;
  }
  auto* node = reinterpret_cast<Large*>(static_cast<char*>(p) - kLargeHeader);
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    large_ = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  footprint_ -= size + kLargeHeader;
  std::free(node);
}

void* Arena::Realloc(void* p, size_t n) noexcept {
  if (p == nullptr) return Alloc(n);
  if (n == 0) {
    Free(p);
    return nullptr;
  }
  const size_t old = SizeOf(p);
  // Shrinking keeps the block, unless a large one would hold a small value.
  if (n <= old && (old <= kSmallMax || n > kSmallMax / 2)) return p;
  if (old > kSmallMax && n > kSmallMax) {
    const size_t rounded = (n + kGrain - 1) / kGrain * kGrain;
    // Only growth is reserved. Shrinking is credited after realloc succeeds.
    if (rounded > old && (rounded > limit_ || !Reserve(rounded - old))) {
      refused_ = true;
      return nullptr;
    }
    auto* node = reinterpret_cast<Large*>(static_cast<char*>(p) - kLargeHeader);
    // realloc may move the node, so the neighbours' links and large_ are repointed below. On
    // failure the old block stays valid.
    auto* moved = static_cast<Large*>(std::realloc(node, rounded + kLargeHeader));
    if (moved == nullptr) {
      if (rounded > old) footprint_ -= rounded - old;
      return nullptr;
    }
    if (rounded < old) footprint_ -= old - rounded;
    if (moved->prev != nullptr)
      moved->prev->next = moved;
    else
      large_ = moved;
    if (moved->next != nullptr) moved->next->prev = moved;
    void* q = reinterpret_cast<char*>(moved) + kLargeHeader;
    SizeOf(q) = rounded;
    return q;
  }
  // Covers the small-to-large, large-to-small and small-growth cases. Only min(old, n) bytes are
  // copied, and p survives a failure.
  void* q = Alloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(old, n));
  Free(p);
  return q;
}

RunState::RunState(const EngineData& engine_data, const Context& context, size_t memory_limit)
    : arena(memory_limit), engine(&engine_data), ctx(&context), deadline(context.Deadline()) {
  udata.hook.exec_timeout = &ExecTimeout;
  // The heap keeps &udata, so the RunState must not move while its heap lives.
  udata.state = this;
}

RunState* StateOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  // Recovers the run from the user data given to duk_create_heap.
  return static_cast<RunState::Udata*>(funcs.udata)->state;
}

bool Guarded(RunState* st, void (*body)(RunState*)) {
  if (setjmp(st->fatal_jmp) != 0) return false;
  body(st);
  return true;
}

// The heap pointer is stored in st before it is returned.
duk_context* CreateHeap(RunState* st) {
  st->heap = duk_create_heap(&ArenaAlloc, &ArenaRealloc, &ArenaFree, &st->udata, &OnFatal);
  if (st->heap != nullptr) dravik_duk_defer_first_gc(st->heap);
  return st->heap;
}

void AppendUtf8(std::string& out, std::string_view duk) {
  const auto* p = reinterpret_cast<const unsigned char*>(duk.data());
  const auto* end = p + duk.size();
  out.reserve(out.size() + duk.size());
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      // A run of ASCII bytes is copied in one append.
      const auto* run = p;
      while (p < end && *p < 0x80) ++p;
      out.append(reinterpret_cast<const char*>(run), p - run);
      continue;
    }
    // The sequence length by the lead byte; Duktape's extended forms (5 to
    // 7 bytes, code points past U+10FFFF) become one replacement character.
    const size_t len = c >= 0xF0 ? (c >= 0xF8 ? 7 : 4) : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    size_t have = 1;
    while (have < len && p + have < end && IsContinuation(p[have])) ++have;
    // A truncated sequence becomes one replacement character, skipping the lead byte and the
    // continuation bytes already seen.
    if (len == 1 || have < len || len == 7) {
      AppendReplacement(out);
      p += std::max<size_t>(have, 1);
      continue;
    }
    // 0xED followed by 0xA0 or above encodes U+D800..U+DFFF.
    if (len == 3 && c == 0xED && p[1] >= 0xA0) {
      // A surrogate: a high one followed by a low one is one character.
      const unsigned hi = 0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      // For example, ED A0 BD ED B8 80 gives hi 0xD83D and lo 0xDE00, so cp = 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      if (hi < 0xDC00 && end - p >= 6 && p[3] == 0xED && p[4] >= 0xB0 && p[4] <= 0xBF && IsContinuation(p[5])) {
        const unsigned lo = 0xD000 | ((p[4] & 0x3F) << 6) | (p[5] & 0x3F);
        const unsigned cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        p += 6;
      } else {
        AppendReplacement(out);
        p += 3;
      }
      continue;
    }
    // These are three- and four-byte forms of code points that a shorter form would hold.
    const bool overlong = (c == 0xE0 && p[1] < 0xA0) || (c == 0xF0 && p[1] < 0x90);
    // F4 90 and higher start code points past U+10FFFF; leads F5 to F7 also end here.
    const bool too_big = c > 0xF4 || (c == 0xF4 && p[1] >= 0x90);
    if (overlong || too_big) {
      AppendReplacement(out);
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
}

std::string ToUtf8(std::string_view duk) {
  std::string out;
  AppendUtf8(out, duk);
  return out;
}

}  // namespace dravik::service::flow::script_internal
