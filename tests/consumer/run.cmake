# Installs the build tree BUILD into a fresh prefix under WORK, then builds
# and runs consumers against that prefix only: one through find_package
# (C++ and C, and the path request from C), one through pkg-config.
#
#   cmake -DBUILD=<build dir> -DSOURCE=<this dir> -DWORK=<scratch dir>
#         -DCXX=<c++ compiler> -DCC=<c compiler> -DGENERATOR=<generator> -P run.cmake
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_fit program)
  run("running ${program}" ${program})
  if(NOT out STREQUAL "1.75 0.5\n")
    message(FATAL_ERROR "${program} printed '${out}'")
  endif()
  message(STATUS "${program}: ${out}")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

run("configure the consumer" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK}/build)
expect_fit(${WORK}/build/consumer_cpp)
expect_fit(${WORK}/build/consumer_c)
run("running path_request" ${WORK}/build/path_request)
file(READ ${SOURCE}/path_request.out expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "path_request printed\n${out}\ninstead of\n${expected}")
endif()
message(STATUS "path_request: as path_request.out")

find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found")
endif()
file(GLOB pc_dirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
run("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dirs}
    ${PKG_CONFIG} --cflags --libs blocklasso)
separate_arguments(flags UNIX_COMMAND "${out}")
string(REGEX MATCH "-L([^ \n]+)" libflag "${out}")
run("compile with pkg-config" ${CXX} -std=c++17 ${SOURCE}/consumer.cpp ${flags}
    -Wl,-rpath,${CMAKE_MATCH_1} -o ${WORK}/consumer_pkgconfig)
expect_fit(${WORK}/consumer_pkgconfig)
