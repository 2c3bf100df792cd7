# Tests of the stand-in zarn.
add_executable(zarn_test zarn_test.cpp)
target_link_libraries(zarn_test PRIVATE testkit GTest::gtest_main nlohmann_json::nlohmann_json)
gtest_discover_tests(zarn_test PROPERTIES LABELS "unit" TIMEOUT 60)
