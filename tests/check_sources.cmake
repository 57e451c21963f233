# The R package's src/Makevars.in and CMakeLists.txt list the library's
# sources each; this compares the two lists, so that neither build can gain
# or lose a file the other does not. SOURCES is CMake's list (absolute
# paths, ';'-separated), MAKEVARS the file.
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
