// The words of network errors: a code of the system's own calls reads as the system says it.
#include "net/errtext.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#if defined(_WIN32)
#include "platform/wintext.h"
#endif

namespace velnor::net {
namespace {

TEST(ErrorText, ASystemCodeReadsAsTheSystemsWords) {
  const boost::system::error_code inUse = boost::asio::error::address_in_use;
#if defined(_WIN32)
  // Winsock's 10048, through the one way the program puts a Windows code into words.
  EXPECT_EQ(errorText(inUse), platform::windowsError(10048).text());
  EXPECT_FALSE(errorText(inUse).starts_with("Unknown error")) << errorText(inUse);
#else
  EXPECT_EQ(errorText(inUse), "Address already in use");
#endif
  // A library's own category keeps its own words.
  EXPECT_EQ(errorText(boost::asio::error::eof), "End of file");
}

}  // namespace
}  // namespace velnor::net
