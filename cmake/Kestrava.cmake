# Helpers shared by every folder's CMakeLists.

# kv_library(NAME [DEPS ...]): a static library made of every .cpp/.h in the calling
# folder (not its subfolders unless listed with SUBDIRS). Each folder owns one library.
function(kv_library name)
  cmake_parse_arguments(KV "" "" "DEPS;SUBDIRS;EXCLUDE" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  foreach(sub ${KV_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.h)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  foreach(ex ${KV_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX ".*/${ex}$")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${KV_DEPS})
endfunction()

# kv_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK name]): one
# GoogleTest executable, registered with CTest, run with a private HOME and XDG folders (see
# tests/run_isolated.sh). Tests that measure time against the wall clock (delays, lag, pacing,
# pictures per second, streams end to end, other processes) take RESOURCE_LOCK realtime, so
# that `ctest -j` never runs two of them at once on a small machine.
function(kv_test name)
  cmake_parse_arguments(KV "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KV_TIMEOUT)
    set(KV_TIMEOUT 300)
  endif()
  add_executable(${name} ${KV_SOURCES})
  target_link_libraries(${name} PRIVATE ${KV_LIBS} kv_testsupport GTest::gtest GTest::gmock)
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/run_isolated.sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${KV_TIMEOUT} LABELS "${KV_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KV_BUILD_DIR=${PROJECT_BINARY_DIR};KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(KV_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${KV_RESOURCE_LOCK})
  endif()
endfunction()
