# kx_discover_tests(target PREFIX prefix LABEL label [TIMEOUT seconds] [NETNS]):
# one ctest entry per test of a GoogleTest program, found by asking the program
# itself after each build, so that a new test runs without being listed here.
# With NETNS every entry (and the listing) runs in a private network namespace
# of its own (scripts/netns.sh): GigE Vision cameras each get their own
# 127.0.0.1:3956, IOCs their own Channel Access port, and they run in parallel.
function(kx_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NETNS" "PREFIX;LABEL;TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(arg_NETNS)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns.sh)
  endif()
  gtest_discover_tests(${target} TEST_PREFIX ${arg_PREFIX} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${arg_LABEL} TIMEOUT ${arg_TIMEOUT})
endfunction()
