# Tests that prove the acceptance suite bites: the real suite against a
# scripted zarn, and the suite's own pieces built without its entry point.
add_executable(scripted_zarn scripted_zarn.cpp)

add_executable(suite_scenarios_test suite_scenarios_test.cpp)
target_compile_definitions(suite_scenarios_test PRIVATE
  "AUTO_PICK_SUITE_PATH=\"$<TARGET_FILE:auto_pick_integration>\""
  "SCRIPTED_ZARN_PATH=\"$<TARGET_FILE:scripted_zarn>\""
)
target_link_libraries(suite_scenarios_test PRIVATE
  testkit nlohmann_json::nlohmann_json GTest::gtest_main GTest::gmock)
add_dependencies(suite_scenarios_test auto_pick_integration scripted_zarn)
gtest_discover_tests(suite_scenarios_test
  PROPERTIES LABELS "unit" TIMEOUT 120
  DISCOVERY_MODE PRE_TEST
)

add_executable(suite_internals_test suite_internals_test.cpp)
target_compile_definitions(suite_internals_test PRIVATE
  AUTO_PICK_INTEGRATION_NO_MAIN
  "SCRIPTED_ZARN_PATH=\"$<TARGET_FILE:scripted_zarn>\""
)
target_include_directories(suite_internals_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(suite_internals_test PRIVATE
  testkit nlohmann_json::nlohmann_json GTest::gtest_main GTest::gmock)
add_dependencies(suite_internals_test scripted_zarn)
gtest_discover_tests(suite_internals_test
  PROPERTIES LABELS "unit" TIMEOUT 120
  DISCOVERY_MODE PRE_TEST
)
