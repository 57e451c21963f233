# The R package's src/Makevars.in and CMakeLists.txt list the library's
# sources each; this compares the two lists, so that neither build can gain
# or lose a file the other does not. SOURCES is CMake's list (absolute
# paths, ';'-separated), MAKEVARS the file. Its BLOCKLASSO_HEADERS, on which
# every object of the package depends, must name every header of SRC.
file(READ "${MAKEVARS}" text)
# The list runs from "BLOCKLASSO_OBJECTS =" to the first empty line.
string(FIND "${text}" "BLOCKLASSO_OBJECTS =" at)
if(at LESS 0)
  message(FATAL_ERROR "${MAKEVARS} has no BLOCKLASSO_OBJECTS")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "\n\n" end)
string(SUBSTRING "${text}" 0 ${end} text)
string(REGEX MATCHALL "[A-Za-z0-9_/]+\\.o" objects "${text}")
set(from_makevars)
foreach(o ${objects})
  string(REGEX REPLACE "\\.o$" "" o "${o}")
  list(APPEND from_makevars "${o}")
endforeach()
set(from_cmake)
foreach(s ${SOURCES})
  file(RELATIVE_PATH rel "${SRC}" "${s}")
  string(REGEX REPLACE "\\.cpp$" "" rel "${rel}")
  list(APPEND from_cmake "${rel}")
endforeach()
list(SORT from_makevars)
list(SORT from_cmake)
if(NOT from_makevars STREQUAL from_cmake)
  message(FATAL_ERROR "src/Makevars.in and CMakeLists.txt list different sources:\n"
                      "  Makevars: ${from_makevars}\n  CMake:    ${from_cmake}")
endif()
list(LENGTH from_cmake n)
message(STATUS "the two builds list the same ${n} sources")

# The headers every object depends on: every .h under src/, no other.
file(READ "${MAKEVARS}" text)
string(FIND "${text}" "BLOCKLASSO_HEADERS =" at)
if(at LESS 0)
  message(FATAL_ERROR "${MAKEVARS} has no BLOCKLASSO_HEADERS")
endif()
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "\n\n" end)
string(SUBSTRING "${text}" 0 ${end} text)
string(REGEX MATCHALL "[A-Za-z0-9_/]+\\.h" listed "${text}")
file(GLOB_RECURSE on_disk RELATIVE "${SRC}" "${SRC}/*.h")
list(SORT listed)
list(SORT on_disk)
if(NOT listed STREQUAL on_disk)
  message(FATAL_ERROR "src/Makevars.in's BLOCKLASSO_HEADERS is not the headers of src/:\n"
                      "  Makevars: ${listed}\n  src/:     ${on_disk}")
endif()
list(LENGTH on_disk h)
message(STATUS "and every object depends on the ${h} headers")
