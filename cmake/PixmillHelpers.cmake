# One line per codec or processing unit: pixmill_imaging_sources(DIR name...) adds imaging/DIR/name.cpp
# to that folder's layer library (io is pixmill_imaging itself, which every deliverable, test,
# benchmark and fuzz target links).
function(pixmill_imaging_sources dir)
  if(dir STREQUAL "io")
    set(target pixmill_imaging)
  else()
    set(target pixmill_imaging_${dir})
  endif()
  foreach(name IN LISTS ARGN)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/imaging/${dir}/${name}.cpp)
  endforeach()
endfunction()

# pixmill_test(name source...) builds one GoogleTest executable and registers its cases with CTest.
function(pixmill_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE pixmill_testsupport GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;PIXMILL_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/data")
endfunction()

# pixmill_fuzzer(name source) builds one libFuzzer target.
function(pixmill_fuzzer name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE pixmill_imaging)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
