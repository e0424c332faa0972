# Helpers shared by every folder's CMakeLists.

# One precompiled header for the files that include Asio; targets reuse it with velkor_use_asio_pch.
add_library(velkor_asio_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/asio_pch.cc)
target_link_libraries(velkor_asio_pch PUBLIC Boost::headers Threads::Threads)
target_precompile_headers(velkor_asio_pch PRIVATE
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/local/stream_protocol.hpp> <boost/asio/posix/stream_descriptor.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <coroutine> <memory> <mutex> <string> <vector> <functional>)

function(velkor_use_asio_pch target)
  target_precompile_headers(${target} REUSE_FROM velkor_asio_pch)
endfunction()

# velkor_test(NAME sources... [LABELS l...] [LIBS libs...])
# With VELKOR_TSAN_SUBSET (the tsan preset) only the tests labelled tsan are built.
function(velkor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  if(VELKOR_TSAN_SUBSET AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 60 LABELS "${T_LABELS}")
endfunction()
