# Each case of the acceptance suite is its own CTest test. The suite itself
# waits for zarn without a limit; the TIMEOUT is what turns a hung zarn into a
# failed test instead of a hung CI job.
gtest_discover_tests(auto_pick_integration
  TEST_PREFIX "auto_pick_integration."
  PROPERTIES LABELS "acceptance" TIMEOUT 60
  DISCOVERY_MODE PRE_TEST
)
