# Tests of the testkit facilities, one file per facility.
add_executable(testkit_test
  testkit/build_executable_test.cpp
  testkit/bytes_test.cpp
  testkit/environment_test.cpp
  testkit/files_test.cpp
  testkit/lock_test.cpp
  testkit/run_test.cpp
  testkit/temp_dir_test.cpp
  testkit/text_test.cpp
)
target_link_libraries(testkit_test PRIVATE testkit GTest::gtest_main GTest::gmock nlohmann_json::nlohmann_json)
gtest_discover_tests(testkit_test PROPERTIES LABELS "unit" TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
