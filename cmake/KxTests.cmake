# kx_discover_tests(target LABEL label [PREFIX prefix] [TIMEOUT seconds] [NETNS]):
# one ctest entry per test of a GoogleTest program, found by asking the program
# itself after each build, so that a new test runs without being listed here.
# With NETNS every entry (and the listing) runs in a private network namespace
# of its own (scripts/netns.sh): GigE Vision cameras each get their own
# 127.0.0.1:3956, IOCs their own Channel Access port, and they run in parallel.
function(kx_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NETNS" "PREFIX;LABEL;TIMEOUT" "")
  if(arg_NETNS)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns.sh)
  endif()
  set(prefix "")
  if(arg_PREFIX)
    set(prefix TEST_PREFIX ${arg_PREFIX})
  endif()
  set(properties LABELS ${arg_LABEL})
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  gtest_discover_tests(${target} ${prefix} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
