// Conversion of a script value into a Value (see ScriptEngine::Run). It runs
// inside a protected call, since reading properties may run getters; the
// frames keep only trivial locals (see script_internal.h).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "service/flow/script_internal.h"

namespace dravik::service::flow::script_internal {
namespace {

// Deeper values are refused: no template value nests this far, and it keeps
// the C stack small.
constexpr int kMaxDepth = 500;

void Charge(duk_context* ctx, RunState* st, size_t bytes) {
  if (bytes > st->convert_budget) {
    (void)duk_range_error(ctx, "script value too large to convert");
    return;
  }
  st->convert_budget -= bytes;
}

void ConvertNumber(double d, Value* out) {
  constexpr double kTwo63 = 9223372036854775808.0;
  const bool whole = std::trunc(d) == d && d >= -kTwo63 && d < kTwo63 && !(d == 0 && std::signbit(d));
  if (whole) {
    *out = Value(static_cast<int64_t>(d));
  } else {
    *out = Value(d);
  }
}

void ConvertString(duk_context* ctx, RunState* st, duk_idx_t idx, Value* out) {
  duk_size_t n = 0;
  const char* p = duk_get_lstring(ctx, idx, &n);
  Charge(ctx, st, n);
  *out = Value(std::string());
  AppendUtf8(*out->GetString(), std::string_view(p, n));
}

// Dates keep whole milliseconds; those outside what a Time holds (about the
// years 1678 to 2261) and invalid dates become null.
void ConvertDate(double ms, Value* out) {
  constexpr double kMaxMs = 9.2e12;
  if (!std::isfinite(ms) || std::fabs(ms) > kMaxMs) {
    *out = Value();
    return;
  }
  *out = Value(json::Time(std::chrono::milliseconds(static_cast<int64_t>(ms))));
}

void ConvertArray(duk_context* ctx, RunState* st, duk_idx_t idx, Value* out, int depth) {
  const duk_size_t n = duk_get_length(ctx, idx);
  Charge(ctx, st, n * sizeof(Value));
  *out = Value(json::Array(n));
  Value* elems = out->GetArray()->data();
  for (duk_size_t i = 0; i < n; ++i) {
    duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));
    ConvertValue(ctx, st, -1, &elems[i], depth + 1);
    duk_pop(ctx);
  }
}

void ConvertObject(duk_context* ctx, RunState* st, duk_idx_t idx, Value* out, int depth) {
  *out = Value(json::Object());
  json::Object* obj = out->GetObject();
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_SORT_ARRAY_INDICES);
  while (duk_next(ctx, -1, 1)) {
    duk_size_t n = 0;
    const char* key = duk_get_lstring(ctx, -2, &n);
    Charge(ctx, st, n + sizeof(json::Member));
    obj->AppendUnique(ToUtf8(std::string_view(key, n)), Value());
    ConvertValue(ctx, st, -1, &obj->members().back().value, depth + 1);
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
}

}  // namespace

void ConvertValue(duk_context* ctx, RunState* st, duk_idx_t idx, Value* out, int depth) {
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_BOOLEAN: *out = Value(duk_get_boolean(ctx, idx) != 0); return;
    case DUK_TYPE_NUMBER: ConvertNumber(duk_get_number(ctx, idx), out); return;
    case DUK_TYPE_STRING:
      if (duk_is_symbol(ctx, idx)) break;
      ConvertString(ctx, st, idx, out);
      return;
    case DUK_TYPE_OBJECT:
      if (duk_is_function(ctx, idx)) break;
      if (double ms = 0; dravik_duk_get_date(ctx, idx, &ms)) {
        ConvertDate(ms, out);
        return;
      }
      if (depth >= kMaxDepth) {
        (void)duk_range_error(ctx, "script value nested more than %d levels deep", kMaxDepth);
        return;
      }
      {
        const void* self = duk_get_heapptr(ctx, idx);
        if (std::find(st->converting.begin(), st->converting.end(), self) != st->converting.end()) {
          break;  // a cycle: the reference back to an enclosing object is null
        }
        duk_require_stack(ctx, 8);
        st->converting.push_back(self);
        if (duk_is_array(ctx, idx)) {
          ConvertArray(ctx, st, idx, out, depth);
        } else {
          ConvertObject(ctx, st, idx, out, depth);
        }
        st->converting.pop_back();
      }
      return;
    default:  // undefined, null, buffers, pointers, lightweight functions
      break;
  }
  *out = Value();
}

}  // namespace dravik::service::flow::script_internal
