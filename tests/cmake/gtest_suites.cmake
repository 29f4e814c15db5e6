# One CTest test per GoogleTest suite: the suite's cases run in one process, one after another, and the
# suites run in parallel. Under the sanitizers a process costs about a second of CPU to start and leave
# (LeakSanitizer's scan, the registration of globals), so a process per case would spend more on that than
# on many of the cases themselves. The suites are listed when CTest starts, from the built program.
#
# Suites named in QV_LONG_SUITES start first: with few cores, a long suite started last would run on
# alone after every other test has finished.
function(qv_add_gtest_suites target)
  string(REGEX REPLACE "_tests$" "" prefix "${target}")
  cmake_parse_arguments(arg "" "" "ENVIRONMENT" ${ARGN})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(environment "${arg_ENVIRONMENT}")
  set(long_suites "${QV_LONG_SUITES}")
  file(GENERATE OUTPUT "${include_file}" CONTENT "
set(program [==[$<TARGET_FILE:${target}>]==])
set(environment [==[${environment}]==])
set(long_suites [==[${long_suites}]==])
if(NOT EXISTS \"\${program}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
execute_process(COMMAND \"\${program}\" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  add_test(${target}_CANNOT_LIST ${target}_CANNOT_LIST)
  return()
endif()
string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
foreach(line IN LISTS lines)
  if(line MATCHES \"^([^ #][^ ]*)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
    add_test(\"${prefix}.\${suite}\" \"\${program}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"${prefix}.\${suite}\" PROPERTIES ENVIRONMENT \"\${environment}\")
    list(FIND long_suites \"\${suite}\" long)
    if(NOT long EQUAL -1)
      set_tests_properties(\"${prefix}.\${suite}\" PROPERTIES COST 1000)
    endif()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
