/* The Duktape translation unit: the prepared duktape.c (prepare_duktape.cmake)
 * and helpers that read internals the public API does not offer. */
#include "duktape.c"
/* Then the helpers, which build on its internals. */
#include "service/flow/duktape/duktape_ext.h"

duk_bool_t dravik_duk_exec_timeout(void *udata) {
  struct dravik_duk_udata *u = (struct dravik_duk_udata *)udata;
  return u != NULL && u->exec_timeout != NULL && u->exec_timeout(udata);
}

duk_bool_t dravik_duk_get_date(duk_context *ctx, duk_idx_t idx, duk_double_t *time_ms) {
  duk_hthread *thr = (duk_hthread *)ctx;
  duk_hobject *h = duk_get_hobject(thr, idx);
  duk_tval *tv;
  if (h == NULL || DUK_HOBJECT_GET_CLASS_NUMBER(h) != DUK_HOBJECT_CLASS_DATE) {
    return 0;
  }
  /* The time value lives in the internal "Value" property; reading an own
   * data property neither allocates nor runs script code. */
  tv = duk_hobject_find_entry_tval_ptr_stridx(thr->heap, h, DUK_STRIDX_INT_VALUE);
  *time_ms = (tv != NULL && DUK_TVAL_IS_NUMBER(tv)) ? DUK_TVAL_GET_NUMBER(tv) : DUK_DOUBLE_NAN;
  return 1;
}

void dravik_duk_defer_first_gc(duk_context *ctx) {
#if defined(DUK_USE_VOLUNTARY_GC)
  /* About 1500 objects and strings live in a fresh heap; the collector sets
   * the counter from those counts the same way. */
  duk_hthread *thr = (duk_hthread *)ctx;
  thr->heap->ms_trigger_counter =
      (duk_int_t)((1500 / 256) * DUK_HEAP_MARK_AND_SWEEP_TRIGGER_MULT + DUK_HEAP_MARK_AND_SWEEP_TRIGGER_ADD);
#else
  (void)ctx;
#endif
}
