# Included from tests/CMakeLists.txt: helpers shared by the test suites.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
# Debian ships httplib.h split: the implementation lives in libcpp-httplib.so,
# and its flags (TLS, zlib, brotli) must match how that library was built.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(wendrel_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_pki.cpp
  ${CMAKE_CURRENT_LIST_DIR}/https_fake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_record_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_auth_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_google.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_browser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callback_listener.cpp)
target_include_directories(wendrel_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(wendrel_test_support PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(wendrel_test_support
  PUBLIC wendrel_log wendrel_standin_protocol OpenSSL::SSL OpenSSL::Crypto GTest::gtest Threads::Threads
  PRIVATE PkgConfig::CPP_HTTPLIB CURL::libcurl)

add_executable(support_test ${CMAKE_CURRENT_LIST_DIR}/../support_test.cpp)
target_link_libraries(support_test PRIVATE wendrel_test_support CURL::libcurl GTest::gtest_main)
wendrel_gtest_suite(support_test DISCOVERY_TIMEOUT 30)
