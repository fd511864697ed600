# Clients of the library, built as other projects build them, with no LD_LIBRARY_PATH:
#
#   MODE=installed       install into a fresh prefix; every installed binary carries relative run
#                        paths only, no installed file names the build machine's trees, no empty
#                        folder; the installed tool runs (--version, cksum)
#   MODE=find_package    a client through find_package(VaultClient CONFIG), with a C++14 default
#                        (the package asks for C++17), and with --as-needed
#   MODE=pkg_config      a client through pkg-config, with --as-needed
#   MODE=add_subdirectory, MODE=fetchcontent
#                        the library built inside a client project, without the test tools
#   MODE=static          a static build of the library, installed, used through find_package and
#                        pkg-config
#
# Each mode works in its own folder under BUILD_DIR, so that the modes can run side by side.
cmake_minimum_required(VERSION 3.25)
foreach(v MODE BUILD_DIR SOURCE_DIR CXX GENERATOR VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run.cmake needs -D${v}=...")
  endif()
endforeach()
set(work "${BUILD_DIR}/consumer-tests/${MODE}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
set(prefix "${work}/prefix")
set(client "${SOURCE_DIR}/tests/consumer/client")
set(jobs 4)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect condition_text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${condition_text}")
  endif()
endfunction()

# The DT_NEEDED entries of an ELF file, into the variable named by out.
function(needed file out)
  run(readelf -d "${file}")
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" entries "${last_output}")
  list(TRANSFORM entries REPLACE "Shared library: \\[([^]]*)\\]" "\\1")
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# Builds the project in dir. A system file (one outside BUILD_DIR and SOURCE_DIR) that the
# build tool finds missing is being replaced by the package manager meanwhile (a package
# installed beside the tests, which removes the file before it unpacks the new one): the build
# is run again once, saying so; a file of the trees that is missing fails at once.
function(build dir)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}" --parallel ${jobs}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 AND "${out}${err}" MATCHES "'(/[^']*)', needed by '[^']*', missing and no known rule")
    set(missing "${CMAKE_MATCH_1}")
    cmake_path(IS_PREFIX BUILD_DIR "${missing}" in_build)
    cmake_path(IS_PREFIX SOURCE_DIR "${missing}" in_source)
    if(NOT in_build AND NOT in_source)
      message(STATUS "${missing} was missing during the build (a package being installed?): "
                     "building again")
      execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}" --parallel ${jobs}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    endif()
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${CMAKE_COMMAND} --build ${dir}\n${out}\n${err}")
  endif()
endfunction()

# A client project configured, built and its programs run.
function(build_client dir)
  run(${CMAKE_COMMAND} -S "${client}" -B "${dir}" -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX}
      -DVAULTCLIENT_EXPECTED_VERSION=${VERSION} ${ARGN})
  build("${dir}")
  foreach(program consumer platform_free message_user lazy_reader)
    run("${dir}/${program}")
    message(STATUS "${dir}/${program}: ${last_output}")
  endforeach()
endfunction()

# A client through pkg-config, with --as-needed: it records libVaultClient alone.
function(build_pkg_config_client pc_flags)
  file(GLOB pc_dirs "${prefix}/lib*/pkgconfig")
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dirs} pkg-config ${pc_flags} vaultclient)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(exe "${work}/pkgconfig-platform-free")
  run(${CXX} -std=c++17 -Wall -Wextra -Werror -DEXPECTED_VERSION="${VERSION}"
      "${client}/platform_free.cpp" -o "${exe}" -Wl,--as-needed ${flags}
      "-Wl,-rpath,${prefix}/lib")
  run("${exe}")
  message(STATUS "pkg-config client: ${last_output}")
  set(pkg_config_client "${exe}" PARENT_SCOPE)
  # the message readers, on the same one link line, without --as-needed for the whole line
  foreach(program message_user lazy_reader)
    run(${CXX} -std=c++17 -Wall -Wextra -Werror "${client}/${program}.cpp"
        -o "${work}/pkgconfig-${program}" -Wl,--no-as-needed ${flags} "-Wl,-rpath,${prefix}/lib")
    run("${work}/pkgconfig-${program}")
    message(STATUS "pkg-config ${program}: ${last_output}")
  endforeach()
  set(pkg_config_readers "${work}/pkgconfig-message_user" "${work}/pkgconfig-lazy_reader"
      PARENT_SCOPE)
endfunction()

# The message readers' records: the one that names the parser has the module and Xerces-C, the
# one that does not has neither (it loads them on its first message).
function(check_readers message_user lazy_reader)
  needed("${message_user}" libs)
  expect("a program naming VaultHandler records ${libs}"
         libs MATCHES "libVaultClientXml\\.so" AND libs MATCHES "libxerces-c")
  needed("${lazy_reader}" libs)
  expect("a program naming nothing of the parser records ${libs}"
         NOT libs MATCHES "VaultClientXml|xerces|icu")
endfunction()

# Configures a client project that builds the library inside it, with every package of the
# tests, benchmarks and tool switched off: the configure fails if any of them is looked for.
set(no_test_tools -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_pugixml=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON)
function(check_embedded dir)
  file(READ "${dir}/CMakeCache.txt" cache)
  expect("the embedded build looked for cpp-httplib" NOT cache MATCHES "HTTPLIB")
  foreach(option TESTS BENCH TOOLS DOCS)
    expect("VAULTCLIENT_${option} is on in an embedded build"
           cache MATCHES "VAULTCLIENT_${option}:BOOL=OFF")
  endforeach()
endfunction()

if(MODE STREQUAL "installed")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  file(GLOB_RECURSE installed LIST_DIRECTORIES true "${prefix}/*")
  set(elf_count 0)
  foreach(f IN LISTS installed)
    if(IS_DIRECTORY "${f}")
      file(GLOB content "${f}/*")
      expect("empty folder installed: ${f}" content)
      continue()
    endif()
    if(IS_SYMLINK "${f}")
      continue()
    endif()
    foreach(tree "${SOURCE_DIR}" "${BUILD_DIR}")
      string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" tree_regex "${tree}")
      file(STRINGS "${f}" hits REGEX "${tree_regex}")
      expect("${f} names ${tree}" NOT hits)
    endforeach()
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      math(EXPR elf_count "${elf_count} + 1")
      run(readelf -d "${f}")
      string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" paths "${last_output}")
      expect("${f} has no run path" paths)
      foreach(p IN LISTS paths)
        string(REGEX REPLACE ".*\\[(.*)\\].*" "\\1" p "${p}")
        string(REPLACE ":" ";" entries "${p}")
        foreach(e IN LISTS entries)
          expect("${f} has a run path that is not relative: ${e}" e MATCHES "^\\$ORIGIN(/|$)")
        endforeach()
        message(STATUS "${f}: run path ${p}")
      endforeach()
    endif()
  endforeach()
  expect("no binary installed" elf_count GREATER_EQUAL 3)
  file(GLOB man "${prefix}/share/man/man1/vaultclient.1")
  expect("no manual page in share/man/man1" man)

  set(tool "${prefix}/bin/vaultclient")
  run("${tool}" --version)
  expect("vaultclient --version printed ${last_output}" last_output MATCHES "${VERSION}")
  set(doc "${work}/a document.txt")
  file(WRITE "${doc}" "The installed tool checksums this.\n")
  run("${tool}" cksum "${doc}")
  set(tool_line "${last_output}")
  run(cksum "${doc}")
  expect("vaultclient cksum: ${tool_line}, cksum: ${last_output}" tool_line STREQUAL last_output)

elseif(MODE STREQUAL "find_package")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component Runtime)
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component Development)
  # An older default language level: the package's cxx_std_17 must lift it.
  build_client("${work}/plain" -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_FLAGS=-std=c++14)
  build_client("${work}/as-needed" -DCMAKE_PREFIX_PATH=${prefix}
               -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed)
  needed("${work}/as-needed/platform_free" libs)
  expect("the --as-needed client records ${libs}" NOT libs MATCHES "VaultClientPlatform")
  # Without --as-needed for the whole line, a program that names nothing of the XML parser still
  # records neither the parser's module nor Xerces-C; one that names them records both.
  build_client("${work}/no-as-needed" -DCMAKE_PREFIX_PATH=${prefix}
               -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed)
  check_readers("${work}/no-as-needed/message_user" "${work}/no-as-needed/lazy_reader")

elseif(MODE STREQUAL "pkg_config")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  build_pkg_config_client("--cflags;--libs")
  check_readers(${pkg_config_readers})
  needed("${pkg_config_client}" libs)
  expect("the --as-needed client records ${libs}" libs MATCHES "libVaultClient\\.so")
  expect("the --as-needed client records ${libs}" NOT libs MATCHES "VaultClientPlatform")

elseif(MODE STREQUAL "add_subdirectory")
  build_client("${work}/client" -DVAULTCLIENT_FROM=subdirectory
               -DVAULTCLIENT_SOURCE=${SOURCE_DIR} ${no_test_tools})
  check_embedded("${work}/client")

elseif(MODE STREQUAL "fetchcontent")
  # A source archive of the library, as a release would ship it.
  set(archive "${work}/vaultclient-src.tar.gz")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${archive}" -- CMakeLists.txt cmake
                          vaultclient tools docs examples README.md LICENSE
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc)
  expect("cannot pack the sources" rc EQUAL 0)
  build_client("${work}/client" -DVAULTCLIENT_FROM=fetchcontent -DVAULTCLIENT_ARCHIVE=${archive}
               ${no_test_tools})
  check_embedded("${work}/client")

elseif(MODE STREQUAL "static")
  set(lib_build "${work}/library")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${lib_build}" -G "${GENERATOR}"
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug -DBUILD_SHARED_LIBS=OFF
      -DVAULTCLIENT_TESTS=OFF -DVAULTCLIENT_BENCH=OFF -DVAULTCLIENT_TOOLS=OFF -DVAULTCLIENT_DOCS=OFF)
  build("${lib_build}")
  run(${CMAKE_COMMAND} --install "${lib_build}" --prefix "${prefix}")
  file(GLOB shared "${prefix}/lib*/*.so*")
  expect("a static build installed ${shared}" NOT shared)
  build_client("${work}/client" -DCMAKE_PREFIX_PATH=${prefix})
  needed("${work}/client/platform_free" libs)
  expect("the static client records ${libs}" NOT libs MATCHES "VaultClient")
  build_pkg_config_client("--cflags;--libs")
  needed("${pkg_config_client}" libs)
  expect("the static pkg-config client records ${libs}" NOT libs MATCHES "VaultClient")

else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
