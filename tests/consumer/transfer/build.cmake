# cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DCXX=<compiler> -DGENERATOR=<generator> -P ...
# Installs the library of BUILD_DIR into a fresh prefix and builds the end-to-end transfer test
# (CMakeLists.txt beside this file) against it, in BUILD_DIR/consumer-tests/transfer; the tests
# then run BUILD_DIR/consumer-tests/transfer/client/test_transfer_client.
cmake_minimum_required(VERSION 3.25)
foreach(v BUILD_DIR SOURCE_DIR CXX GENERATOR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build.cmake needs -D${v}=...")
  endif()
endforeach()
set(work "${BUILD_DIR}/consumer-tests/transfer")
file(REMOVE_RECURSE "${work}")
set(prefix "${work}/prefix")
set(tree "${work}/tree")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component Runtime)
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component Development)
# The tests' own sources, apart from the library's tree.
foreach(f tests/consumer/transfer/TransferClientTest.cpp tests/consumer/transfer/TransferChild.cpp
          tests/support/TestSupport.h tests/support/TestSupport.cpp tests/support/NginxServer.h
          tests/support/NginxServer.cpp tests/download/ScriptedHttpServer.h)
  get_filename_component(dir "${f}" DIRECTORY)
  file(COPY "${SOURCE_DIR}/${f}" DESTINATION "${tree}/${dir}")
endforeach()
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer/transfer" -B "${work}/client"
    -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_PREFIX_PATH=${prefix} -DTEST_TREE=${tree})
run(${CMAKE_COMMAND} --build "${work}/client" --parallel 4)
