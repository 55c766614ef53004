/*
 * dravik's changes to the Duktape configuration. prepare_duktape.cmake pastes
 * this file at the override point of Debian's duk_config.h.
 */

/* A runaway script is stopped: every 256K bytecode instructions (and, see
 * the regexp patch, every 64K regexp steps) Duktape asks the heap's owner
 * whether to go on. The heap's user data starts with struct
 * dravik_duk_udata (duktape_ext.h), whose hook answers. */
#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) dravik_duk_exec_timeout((udata))
#if defined(DUK_COMPILING_DUKTAPE)
extern duk_bool_t dravik_duk_exec_timeout(void *udata);
#endif

/* Standard ECMAScript where Duktape's default deviates in ways a script
 * can see: String.fromCharCode truncates to 16 bits, and JSON.stringify
 * leaves U+2028 and U+2029 unescaped. */
#undef DUK_USE_NONSTD_STRING_FROMCHARCODE_32BIT
#undef DUK_USE_NONSTD_JSON_ESC_U2028_U2029
