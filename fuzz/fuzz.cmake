# Included by the native build: builds the fuzz targets with clang as an
# external project and gives each a short run among the tests. Skipped, with
# a note, where clang or its libFuzzer runtime is missing.
find_program(KALBPL_CLANGXX NAMES clang++)
find_program(KALBPL_CLANG NAMES clang)
set(KALBPL_FUZZ_SECONDS 4 CACHE STRING "Seconds each fuzz target runs in the tests")
if(KALBPL_CLANGXX AND KALBPL_CLANG)
  execute_process(COMMAND ${KALBPL_CLANG} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE KALBPL_LIBFUZZER OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT KALBPL_LIBFUZZER OR NOT EXISTS "${KALBPL_LIBFUZZER}")
  message(WARNING "clang with libFuzzer not found (Debian: clang, libclang-rt-dev): no fuzz targets")
  return()
endif()

include(ExternalProject)
set(KALBPL_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(kalbpl_fuzz
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
  BINARY_DIR ${KALBPL_FUZZ_BIN}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${KALBPL_CLANGXX} -DCMAKE_C_COMPILER=${KALBPL_CLANG}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
foreach(t ${KALBPL_FUZZ_TARGETS})
  # New inputs go to a scratch folder; the seeds in the tree stay as they are.
  add_test(NAME fuzz.${t}
    COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-one.sh ${KALBPL_FUZZ_BIN}/fuzz_${t}
            ${PROJECT_SOURCE_DIR}/fuzz/corpus/${t} ${KALBPL_FUZZ_BIN}/work/${t} ${KALBPL_FUZZ_SECONDS})
  set_tests_properties(fuzz.${t} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
