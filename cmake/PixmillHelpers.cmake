# One line per codec or processing unit: pixmill_imaging_sources(DIR name...) adds name.cpp to the
# single imaging library that every deliverable, test, benchmark and fuzz target links.
function(pixmill_imaging_sources dir)
  foreach(name IN LISTS ARGN)
    target_sources(pixmill_imaging PRIVATE ${CMAKE_SOURCE_DIR}/imaging/${dir}/${name}.cpp)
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
