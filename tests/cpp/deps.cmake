# Dependency proof: Debian's gRPC C++ and the pyarrow wheel's Flight (through _arrow.so) in one
# process, plus a check that the wheel keeps its bundled gRPC and protobuf to itself.

# Linked like _internal: the core with Debian's gRPC and the loader that opens _arrow.so.
add_executable(deps_test deps_test.cc)
target_link_libraries(deps_test PRIVATE morvane_core morvane_arrow_c_abi GTest::gtest GTest::gtest_main GTest::gmock ${CMAKE_DL_LIBS})
target_link_options(deps_test PRIVATE -Wl,--exclude-libs,ALL)
# The loader looks for _arrow.so next to the object that holds it, so the test lives beside it.
set_target_properties(deps_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(deps_test _arrow)

set(_fakes_dir ${CMAKE_CURRENT_BINARY_DIR}/fakes)
foreach(_fake no_entry wrong_version)
  add_library(deps_fake_${_fake} MODULE deps_fake_arrow.cc)
  set_target_properties(deps_fake_${_fake} PROPERTIES
    PREFIX "" OUTPUT_NAME "_arrow_${_fake}" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${_fakes_dir})
  target_include_directories(deps_fake_${_fake} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(deps_fake_${_fake} PRIVATE morvane_arrow_c_abi)
  add_dependencies(deps_test deps_fake_${_fake})
endforeach()
target_compile_definitions(deps_fake_wrong_version PRIVATE MORVANE_FAKE_VERSION=1000u)

target_compile_definitions(deps_test PRIVATE
  MORVANE_TEST_PYTHON="${Python3_EXECUTABLE}"
  MORVANE_TEST_SERVERS="${CMAKE_CURRENT_SOURCE_DIR}/deps_servers.py"
  MORVANE_TEST_PROTO_DIR="${CMAKE_SOURCE_DIR}/proto"
  MORVANE_TEST_PYARROW_DIR="${PYARROW_LIBRARY_DIR}"
  MORVANE_TEST_FAKES_DIR="${_fakes_dir}"
  MORVANE_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}")
gtest_discover_tests(deps_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS deps)

add_test(NAME deps_symbols
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/deps_symbols.py
    --pyarrow-dir ${PYARROW_LIBRARY_DIR} --so-version ${MORVANE_ARROW_SO_VERSION}
    --arrow-module $<TARGET_FILE:_arrow> --module $<TARGET_FILE:_internal> --executable $<TARGET_FILE:deps_test>)
set_tests_properties(deps_symbols PROPERTIES TIMEOUT 120 LABELS deps)

# Loaded next to _internal by deps_bindings.py so that the whole Debian stack is in that process.
# Not linked with morvane_core: two copies of the generated messages in one process would register
# the same .proto files twice with Debian's protobuf, which aborts.
add_library(deps_probe MODULE deps_probe.cc)
set_target_properties(deps_probe PROPERTIES PREFIX "" OUTPUT_NAME "deps_probe" SUFFIX ".so")
target_link_libraries(deps_probe PRIVATE PkgConfig::GRPCPP PkgConfig::PROTOBUF PkgConfig::CURL OpenSSL::Crypto)
target_link_options(deps_probe PRIVATE -Wl,--exclude-libs,ALL)

add_test(NAME deps_bindings
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/deps_bindings.py
    --module $<TARGET_FILE:_internal> --module $<TARGET_FILE:deps_probe>
    --arrow-module $<TARGET_FILE:_arrow> --pyarrow-dir ${PYARROW_LIBRARY_DIR})
set_tests_properties(deps_bindings PROPERTIES TIMEOUT 180 LABELS deps)
if(MORVANE_SANITIZE)
  # The interpreter is not instrumented: the sanitizer runtime has to be loaded first.
  set_tests_properties(deps_bindings PROPERTIES
    ENVIRONMENT "LD_PRELOAD=${MORVANE_ASAN_PRELOAD};ASAN_OPTIONS=detect_leaks=0")
endif()

add_test(NAME deps_import
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/deps_import.py
    --package-dir ${CMAKE_SOURCE_DIR}/python/morvane
    --built $<TARGET_FILE:_internal> --built $<TARGET_FILE:_arrow>)
set_tests_properties(deps_import PROPERTIES TIMEOUT 120 LABELS deps)
if(MORVANE_SANITIZE)
  set_tests_properties(deps_import PROPERTIES
    ENVIRONMENT "LD_PRELOAD=${MORVANE_ASAN_PRELOAD};ASAN_OPTIONS=detect_leaks=0")
endif()
