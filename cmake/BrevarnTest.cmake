# brevarn_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <label>] [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest executable, its cases registered with CTest one by one;
# TIMEOUT bounds each case (CTest's default otherwise); SERIAL runs each case
# with no other test beside it (cases that pace a server and kill the
# launcher at a moment of its download).
find_package(GTest REQUIRED)
include(GoogleTest)

function(brevarn_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "LABELS;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(props)
    list(PREPEND props PROPERTIES)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 ${props})
endfunction()
