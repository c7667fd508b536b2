// Readable reasons that need no service: the code's expiry, failures
// of the HTTP client and refusals of the device-code request. The reasons of
// the later steps are checked against the services in the chain-errors table.
#include "signin/reasons.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/https_client.hpp"

namespace varnhold {
namespace {

// The reasons are computed while the table is built, so the loop at the end only compares text and
// no request is sent.
TEST(Reasons, TableWithTheProductionServices) {
  // Default settings supply the host name that the expected texts contain.
  const Settings settings;
  const Error unreachable{"Could not resolve host: login.live.com",
                          make_error_code(HttpsErrc::transport)};
  const Error slow{"Operation timed out after 20000 milliseconds with 0 bytes received",
                   make_error_code(HttpsErrc::timed_out)};
  // The text of a decode error must not reach the reader: the rows below expect the HTTP status
  // and the OAuth error, if there is one, in its place.
  const Error not_a_code{"error decoding response body from https://login.live.com/x: missing",
                         make_error_code(ChainErrc::decode)};
  using Timeout = GetMicrosoftAuthTokenError;
  struct Case {
    std::string reason;
    std::string expected;
  };
  // Whole minutes are given in minutes and anything else in seconds: 900 becomes 15 minutes, while
  // 90 stays 90 seconds. A value of one takes the singular. Transport failures and timeouts keep
  // the client's own text after the host name, whichever step they come from, whereas an oversized
  // body gets a fixed sentence without the byte limit.
  const Case cases[] = {
      {polling_reason(Timeout::timeout(), 900, settings),
       "nobody confirmed the code within 15 minutes"},
      {polling_reason(Timeout::timeout(), 60, settings),
       "nobody confirmed the code within 1 minute"},
      {polling_reason(Timeout::timeout(), 90, settings),
       "nobody confirmed the code within 90 seconds"},
      {polling_reason(Timeout::timeout(), 1, settings),
       "nobody confirmed the code within 1 second"},
      {polling_reason(Timeout::from_http(unreachable), 900, settings),
       "could not reach login.live.com: Could not resolve host: login.live.com"},
      {polling_reason(Timeout::from_http(slow), 900, settings),
       "could not reach login.live.com: Operation timed out after 20000 milliseconds with 0 "
       "bytes received"},
      {device_code_reason(DeviceCodeError{unreachable, {}}, settings),
       "could not reach login.live.com: Could not resolve host: login.live.com"},
      {device_code_reason(
           DeviceCodeError{not_a_code, {.status = 400, .oauth_error = "invalid_client"}}, settings),
       "login.live.com did not give a sign-in code (HTTP 400, invalid_client)"},
      {device_code_reason(DeviceCodeError{not_a_code, {.status = 503}}, settings),
       "login.live.com did not give a sign-in code (HTTP 503)"},
      {device_code_reason(DeviceCodeError{Error{"response body exceeds 10 bytes",
                                                make_error_code(HttpsErrc::body_too_large)},
                                          {}},
                          settings),
       "login.live.com sent an answer too large to read"},
  };
  // `EXPECT_EQ` lets the remaining rows run after a mismatch, and the printed texts identify the
  // row.
  for (const Case& c : cases) EXPECT_EQ(c.reason, c.expected);
}

}  // namespace
}  // namespace varnhold
