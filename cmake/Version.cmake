# The version of the program, the batch command, the About box and the package, from one place: the
# project version, refined by git when built from a clone (cmake/WriteVersion.cmake). Targets that show
# it link pixmill_version and include "pixmill_version.h".
set(PIXMILL_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${PIXMILL_VERSION_DIR})
add_custom_target(pixmill_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DPROJECT_VERSION=${PROJECT_VERSION}
          -DOUTPUT_DIR=${PIXMILL_VERSION_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${PIXMILL_VERSION_DIR}/pixmill_version.h ${PIXMILL_VERSION_DIR}/version.txt
  COMMENT "Version of this build" VERBATIM)
add_library(pixmill_version INTERFACE)
target_include_directories(pixmill_version INTERFACE ${PIXMILL_VERSION_DIR})
add_dependencies(pixmill_version pixmill_version_header)
