# Installs the build into a fresh prefix, then builds and runs a client program against it:
# once with find_package(VaultClient CONFIG), once with pkg-config.
set(work "${BUILD_DIR}/consumer-test")
file(REMOVE_RECURSE "${work}")
set(prefix "${work}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer/client" -B "${work}/cmake-build"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_RPATH=${prefix}/lib)
run(${CMAKE_COMMAND} --build "${work}/cmake-build")
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib "${work}/cmake-build/consumer")
message(STATUS "find_package client: ${last_output}")

file(GLOB pc_dirs "${prefix}/lib*/pkgconfig")
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dirs} pkg-config --cflags --libs vaultclient)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 -Wall -Wextra -Werror "${SOURCE_DIR}/tests/consumer/client/main.cpp" ${flags}
    -o "${work}/pkgconfig-consumer")
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib "${work}/pkgconfig-consumer")
message(STATUS "pkg-config client: ${last_output}")
