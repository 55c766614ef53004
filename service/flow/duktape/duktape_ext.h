/* Duktape (duktape.h, configured for dravik) and the few helpers that need
 * its internals. Each heap is used by one thread at a time; different heaps
 * may be used by different threads at once. Included from C and C++. */
#pragma once

#include "duktape.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* A heap's user data must start with this: Duktape's execution time-out
 * check calls exec_timeout(udata) and stops the script while it returns 1. */
struct dravik_duk_udata {
  duk_bool_t (*exec_timeout)(void *udata);
};

/* 1 when the value at idx is a Date object, with its time value (ms since
 * the epoch, NaN for an invalid date) in *time_ms; 0 otherwise. Never throws. */
duk_bool_t dravik_duk_get_date(duk_context *ctx, duk_idx_t idx, duk_double_t *time_ms);

/* A fresh heap collects garbage at its first allocation after creation,
 * when there is hardly any; this starts the voluntary collection counter
 * where that collection would have left it instead. */
void dravik_duk_defer_first_gc(duk_context *ctx);

#if defined(__cplusplus)
}
#endif
