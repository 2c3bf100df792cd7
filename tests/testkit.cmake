# Tests of the testkit facilities, one file per facility.
add_executable(testkit_test
  testkit/text_test.cpp
)
target_link_libraries(testkit_test PRIVATE testkit GTest::gtest_main GTest::gmock nlohmann_json::nlohmann_json)
gtest_discover_tests(testkit_test PROPERTIES LABELS "unit" TIMEOUT 120)
