# The libraries of the Windows build. Debian's Boost, fmt and mustache headers serve both builds,
# but /usr/include can't be put on the cross compiler's include path (its C headers are glibc's),
# so a folder of links to just those libraries' folders takes its place. Boost.JSON and Boost.URL
# are compiled from their src.hpp into small static libraries; fmt is used header-only; OpenSSL is
# the static cross build of scripts/setup-windows.sh, or the one OPENSSL_MINGW_DIR names
# (cmake/mingw-w64.cmake). Asio needs Winsock (ws2_32, mswsock); the static OpenSSL needs Winsock,
# crypt32 (which the program also uses to copy the system's trusted roots) and bcrypt (its random
# source).
set(VELNOR_SYSINC ${CMAKE_BINARY_DIR}/sysinc)
file(MAKE_DIRECTORY ${VELNOR_SYSINC})
foreach(dir boost fmt kainjow)
  if(NOT EXISTS ${VELNOR_SYSINC}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${VELNOR_SYSINC}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 is the oldest system the program is built for: the headers declare the calls of every
# version up to it, and Asio takes its paths for newer systems (CancelIoEx to cancel, for one).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

find_package(Threads REQUIRED)

add_library(velnor_boost_headers INTERFACE)
target_include_directories(velnor_boost_headers SYSTEM INTERFACE ${VELNOR_SYSINC})
target_link_libraries(velnor_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS velnor_boost_headers)

foreach(lib json url)
  set(src ${CMAKE_BINARY_DIR}/boost_${lib}.cpp)
  file(WRITE ${src}.in "#include <boost/${lib}/src.hpp>\n")
  configure_file(${src}.in ${src} COPYONLY)
  add_library(velnor_boost_${lib} STATIC ${src})
  target_link_libraries(velnor_boost_${lib} PUBLIC velnor_boost_headers)
  target_compile_options(velnor_boost_${lib} PRIVATE -w)
  add_library(Boost::${lib} ALIAS velnor_boost_${lib})
endforeach()

add_library(velnor_fmt INTERFACE)
target_include_directories(velnor_fmt SYSTEM INTERFACE ${VELNOR_SYSINC})
target_compile_definitions(velnor_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS velnor_fmt)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${VELNOR_OPENSSL_MINGW_DIR})
find_package(OpenSSL REQUIRED)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt)
