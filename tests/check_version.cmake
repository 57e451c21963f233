# One version everywhere: the R package's DESCRIPTION, the first heading of
# NEWS.md ("# blocklasso X.Y.Z ...") and CMake's project version (VERSION,
# given on the command line) must agree.
file(STRINGS "${DESCRIPTION}" line REGEX "^Version:")
string(REGEX REPLACE "^Version: *([^ ]+).*$" "\\1" package "${line}")
file(STRINGS "${NEWS}" headings REGEX "^# blocklasso ")
list(GET headings 0 first)
string(REGEX REPLACE "^# blocklasso ([0-9.]+).*$" "\\1" news "${first}")
if(NOT package STREQUAL VERSION OR NOT news STREQUAL VERSION)
  message(FATAL_ERROR "versions differ: CMakeLists.txt ${VERSION}, DESCRIPTION ${package}, "
                      "NEWS.md ${news}")
endif()
