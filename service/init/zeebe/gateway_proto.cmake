# cmake -DIN=zeebe.proto -DOUT=... -P gateway_proto.cmake
# Copies the gateway protocol with two changes, neither of which changes a
# byte on the wire:
# - The activated job's variables and custom headers are bytes instead of
#   string. A string field that is not UTF-8 makes the whole activation
#   response unreadable; as bytes the job still arrives and its JSON decoding
#   fails it with a message, instead of it waiting for the engine's time-out.
# - The code is generated for protobuf's lite runtime: no descriptors or
#   reflection, which nothing here uses, and a third of the code.
file(READ ${IN} proto)
set(package "package gateway_protocol;
")
string(FIND "${proto}" "${package}" at)
if(at LESS 0)
  message(FATAL_ERROR "${IN}: no ${package}")
endif()
string(REPLACE "${package}" "${package}option optimize_for = LITE_RUNTIME;
" proto "${proto}")
string(FIND "${proto}" "message ActivatedJob {" begin)
if(begin LESS 0)
  message(FATAL_ERROR "${IN}: no message ActivatedJob")
endif()
string(SUBSTRING "${proto}" ${begin} -1 rest)
string(FIND "${rest}" "\n}" length)
string(SUBSTRING "${rest}" 0 ${length} job)
set(patched "${job}")
foreach(field "customHeaders = 9" "variables = 13")
  string(REPLACE "string ${field};" "bytes ${field};" patched "${patched}")
endforeach()
string(REGEX MATCHALL "bytes (customHeaders|variables) = " found "${patched}")
list(LENGTH found n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "${IN}: ActivatedJob's customHeaders and variables are not the string fields 9 and 13")
endif()
string(REPLACE "${job}" "${patched}" proto "${proto}")
file(WRITE ${OUT} "${proto}")
