# Builds tools/ on its own against an installed prefix, with warnings as errors, and runs the
# tool it built: the tool needs no header or symbol that the package does not install or export.
#
#   cmake -DSOURCE_DIR=repo -DPREFIX=installed -DWORK=folder -DCXX=g++ -DGENERATOR=Ninja
#         -P BuildAgainstTheInstall.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v SOURCE_DIR PREFIX WORK CXX GENERATOR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "BuildAgainstTheInstall.cmake needs -D${v}=...")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()
step(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tools" -B "${WORK}" -G "${GENERATOR}"
     "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${PREFIX}" -DVAULTCLIENT_WERROR=ON)
step(${CMAKE_COMMAND} --build "${WORK}" -j 2)
execute_process(COMMAND "${WORK}/vaultclient" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^vaultclient ")
  message(FATAL_ERROR "the tool built against ${PREFIX} does not run (${rc}): ${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
