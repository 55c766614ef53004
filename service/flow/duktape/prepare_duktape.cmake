# Prepares Debian's single-file Duktape (duktape-dev, DUKTAPE_SOURCE_DIR) in
# DUKTAPE_OUT: duktape.h as shipped, duk_config.h with our overrides pasted at
# its override point, and duktape.c with one patch: the regexp matcher also
# asks the execution time-out hook (every 64K steps), so a catastrophic
# pattern stops at the deadline instead of running up to its 1e9-step limit.
# Files are rewritten only when their content changes.
function(duktape_write name content)
  file(WRITE ${DUKTAPE_OUT}/${name}.tmp "${content}")
  file(COPY_FILE ${DUKTAPE_OUT}/${name}.tmp ${DUKTAPE_OUT}/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${DUKTAPE_OUT}/${name}.tmp)
endfunction()

function(duktape_expect var text what)
  string(FIND "${${var}}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Duktape in ${DUKTAPE_SOURCE_DIR} is not the expected 2.7 source: ${what} not found")
  endif()
endfunction()

function(duktape_replace var from to what)
  duktape_expect(${var} "${from}" "${what}")
  string(REPLACE "${from}" "${to}" result "${${var}}")
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

function(duktape_prepare)
  foreach(f duktape.h duk_config.h duktape.c)
    if(NOT EXISTS ${DUKTAPE_SOURCE_DIR}/${f})
      message(FATAL_ERROR "${DUKTAPE_SOURCE_DIR}/${f} is missing: install duktape-dev (scripts/setup)")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DUKTAPE_SOURCE_DIR}/${f})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DUKTAPE_OVERRIDES})

  file(READ ${DUKTAPE_SOURCE_DIR}/duktape.h header)
  duktape_expect(header "#define DUK_VERSION                       20700L" "version 2.7.0")
  duktape_write(duktape.h "${header}")

  file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h config)
  file(READ ${DUKTAPE_OVERRIDES} overrides)
  duktape_replace(config "/* __OVERRIDE_DEFINES__ */" "/* __OVERRIDE_DEFINES__ */\n${overrides}" "the override point of duk_config.h")
  duktape_write(duk_config.h "${config}")

  file(READ ${DUKTAPE_SOURCE_DIR}/duktape.c source)
  duktape_replace(source
    "		if (re_ctx->steps_count >= re_ctx->steps_limit) {"
    "		if (re_ctx->steps_count >= re_ctx->steps_limit ||
		    ((re_ctx->steps_count & 0xffffUL) == 0 && DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata))) { /* dravik */"
    "the regexp step check")
  duktape_write(duktape.c "${source}")
endfunction()
