# Source folders are globbed so that a new module needs no edit of a shared list.

# quillon_glob_library(<name> [LIBS <deps>...] [EXCLUDE <file names>...] [ALONE <file names>...]):
# library of the folder's *.cpp (main.cpp and the excluded names left out); static, or shared with
# QUILLON_SHARED_LIBS. With QUILLON_UNITY the sources compile in batches, which puts the file-local
# names of a batch's files in one scope: a file whose local names would clash with another's is
# named under ALONE and compiles on its own.
function(quillon_glob_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${excluded}$")
  endforeach()
  if(sources)
    add_library(${name} ${QUILLON_LIBRARY_TYPE} ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    if(QUILLON_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
      foreach(alone ${ARG_ALONE})
        set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# quillon_glob_tests(<prefix> [LIBS <deps>...]): one GoogleTest program per *_test.cpp.
# A test file may set its ctest labels and time-out with a first-line comment:
#   // ctest: LABELS slow TIMEOUT 300
# EACH_CASE on that line keeps one process per case even where the test command registers whole
# programs: for cases that each start a server that a process-wide library connects to once (GLib's
# session bus connection, SDL's X11 video) and cannot follow to the next case's server.
function(quillon_glob_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test_src ${tests})
    get_filename_component(stem ${test_src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${test_src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(TARGET quillon_test_pch)
      target_precompile_headers(${target} REUSE_FROM quillon_test_pch)
      target_link_libraries(${target} PRIVATE quillon_test_pch_libs)
    endif()
    target_compile_definitions(${target} PRIVATE
      QUILLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUILLON_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
    if(TARGET orvane-engine)
      add_dependencies(${target} orvane-engine)
      target_compile_definitions(${target} PRIVATE ORVANE_ENGINE_PATH="$<TARGET_FILE:orvane-engine>")
    endif()
    # The engine built for tests (see tests/support/engine_test_main.cpp).
    if(TARGET orvane-engine-test)
      add_dependencies(${target} orvane-engine-test)
      target_compile_definitions(${target} PRIVATE ORVANE_ENGINE_TEST_PATH="$<TARGET_FILE:orvane-engine-test>")
    endif()
    # The engine's tests never start the client; leaving it out keeps the ThreadSanitizer build
    # of those tests small.
    if(TARGET Quillon AND NOT prefix MATCHES "^(kestrin|host|services)$")
      add_dependencies(${target} Quillon keep_libraries_loaded)
      target_compile_definitions(${target} PRIVATE QUILLON_CLIENT_PATH="$<TARGET_FILE:Quillon>"
        KEEP_LIBRARIES_LOADED_PATH="$<TARGET_FILE:keep_libraries_loaded>")
    endif()
    # One label per test: gtest_discover_tests cannot pass a list through. "kestrin" or, for a
    # test file that names labels, e.g. "kestrin_slow", so that both -L kestrin and -L slow match.
    set(label ${prefix})
    set(timeout 120)
    set(each_case OFF)
    file(STRINGS ${test_src} first_line LIMIT_COUNT 1)
    if(first_line MATCHES "^// ctest:(.*)$")
      set(directive "${CMAKE_MATCH_1}")
      # file(STRINGS) hands the line back with its semicolons escaped.
      if(directive MATCHES "LABELS ([a-z_;\\\\]+)")
        string(REPLACE "\\;" "_" extra "${CMAKE_MATCH_1}")
        string(REPLACE ";" "_" extra "${extra}")
        set(label ${prefix}_${extra})
      endif()
      if(directive MATCHES "TIMEOUT ([0-9]+)")
        set(timeout ${CMAKE_MATCH_1})
      endif()
      if(directive MATCHES "EACH_CASE")
        set(each_case ON)
      endif()
    endif()
    # GPU and display tests run Mesa's driver, which never frees some allocations.
    set(environment "")
    if(label MATCHES "_(gpu|display)")
      set(environment "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/gpu_lsan.supp")
    endif()
    set(entry_bound ${timeout})
    if(QUILLON_CTEST_PER_PROGRAM AND NOT each_case)
      # The program's time-out covers each of its cases at the case's own limit, up to half an hour,
      # or up to the case's own limit where one case alone may take longer on a loaded machine.
      # The case count (TEST lines of the file) and the case's limit also tell ctest which programs to
      # start first when it has no timings yet: the long display and GPU programs before the quick ones.
      file(STRINGS ${test_src} cases REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
      list(LENGTH cases case_count)
      math(EXPR program_timeout "${timeout} * (${case_count} + 1)")
      set(program_cap 1800)
      if(timeout GREATER program_cap)
        set(program_cap ${timeout})
      endif()
      if(program_timeout GREATER program_cap)
        set(program_timeout ${program_cap})
      endif()
      math(EXPR cost "${case_count} * ${timeout} / 100")
      if(label MATCHES "_(gpu|display|slow|browser)")
        math(EXPR cost "${cost} * 10")
      endif()
      set(entry_bound ${program_timeout})
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES TIMEOUT ${program_timeout} LABELS ${label} COST ${cost}
        ENVIRONMENT "${environment}")
    else()
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${timeout} LABELS ${label} ENVIRONMENT "${environment}")
    endif()
    # The ctest entry's time-out, for the program's own report shortly before it.
    if(TARGET quillon_case_watchdog)
      set(bound_src ${CMAKE_CURRENT_BINARY_DIR}/${target}_entry_bound.cpp)
      file(CONFIGURE OUTPUT ${bound_src} CONTENT "extern const int kTestEntryBoundSeconds = ${entry_bound};\n")
      set_source_files_properties(${bound_src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
      target_sources(${target} PRIVATE ${bound_src})
      target_link_libraries(${target} PRIVATE quillon_case_watchdog)
    endif()
  endforeach()
endfunction()

# quillon_glob_benchmarks(<prefix> [LIBS <deps>...]): one Google Benchmark program per *_bench.cpp.
function(quillon_glob_benchmarks prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(src ${benches})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${prefix}_${stem} ${src})
    target_link_libraries(${prefix}_${stem} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
    if(TARGET orvane-engine)
      add_dependencies(${prefix}_${stem} orvane-engine)
      target_compile_definitions(${prefix}_${stem} PRIVATE ORVANE_ENGINE_PATH="$<TARGET_FILE:orvane-engine>")
    endif()
  endforeach()
endfunction()
