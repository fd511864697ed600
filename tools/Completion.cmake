# Writes one shell's completion script from the built tool's own definitions.
#
#   cmake -DTOOL=path/to/vaultclient -DSHELL=bash|zsh -DOUTPUT=file -P Completion.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v TOOL SHELL OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "Completion.cmake needs -D${v}=...")
  endif()
endforeach()
execute_process(COMMAND "${TOOL}" completion ${SHELL} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} completion ${SHELL} failed (${rc}): ${err}")
endif()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
