# Precompiled headers. The network libraries and the tests include the same large third-party
# headers (Asio, Beast, Boost.JSON, fmt, GoogleTest), and parsing them again in every file was most
# of a test file's compile time. Each build parses them once into a precompiled header that the
# files of those targets reuse.
#
# The lists hold only standard and third-party headers: a change to our own code never rebuilds
# them. Every file still includes what it uses; configure with CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# to see a file that doesn't. Loading the header costs a file about a second and a half, so the
# light libraries (base, platform, config, sqlite, store), which include none of it, go without.
# OpenSSL stays out: only the files that speak TLS see it.

set(_velnor_pch_common
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/bind_executor.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/compose.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/write.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket/stream.hpp>
  <boost/json.hpp> <fmt/format.h>)

# The holders: targets with nothing of their own but the precompiled header (and an empty file,
# which CMake needs to give a target one). The compiler uses a precompiled header only in a file
# compiled with every definition the header was compiled with, so a holder links what all the
# targets that reuse it link, and nothing more: the libraries' holder what velnor_net links, the
# tests' the light test support. (-Winvalid-pch among the warnings names a file that can't use it.)
set(_velnor_pch_empty ${CMAKE_BINARY_DIR}/velnor_pch_empty.cpp)
file(CONFIGURE OUTPUT ${_velnor_pch_empty} CONTENT "")
add_library(velnor_pch_src STATIC ${_velnor_pch_empty})
target_link_libraries(velnor_pch_src PRIVATE velnor_platform velnor_base Boost::headers Boost::url
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads velnor_warnings)
target_precompile_headers(velnor_pch_src PRIVATE ${_velnor_pch_common})

# velnor_use_pch(target src|test): `target` reuses the libraries' or the tests' header.
function(velnor_use_pch target kind)
  target_precompile_headers(${target} REUSE_FROM velnor_pch_${kind})
endfunction()

# The tests' holder, defined once GoogleTest is found.
function(velnor_define_test_pch)
  add_library(velnor_pch_test STATIC ${_velnor_pch_empty})
  target_link_libraries(velnor_pch_test PRIVATE velnor_test_support GTest::gmock velnor_warnings)
  target_precompile_headers(velnor_pch_test PRIVATE ${_velnor_pch_common}
    <gtest/gtest.h> <gmock/gmock.h> <regex> <future> <iostream> <fstream> <sstream> <random>)
endfunction()
