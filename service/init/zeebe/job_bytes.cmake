# cmake -DIN=zeebe.proto -DOUT=... -P job_bytes.cmake
# Copies the gateway protocol with the activated job's variables and custom
# headers declared as bytes instead of string. Both encode alike on the wire,
# but a string field that is not UTF-8 makes the whole activation response
# unreadable; as bytes the job still arrives and its JSON decoding fails it
# with a message, instead of it waiting for the engine's time-out.
file(READ ${IN} proto)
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
