// Test support: one asynchronous Asio operation run to its end with a bound.
#pragma once

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace testsupport {

// Starts the operation with a completion handler, runs `ioc` until it completes
// or `timeout` passes. On time-out `abort` runs (it closes the socket), the
// operation then completes with an error, and the result is timed_out.
template <class Start, class Abort>
boost::system::error_code RunFor(boost::asio::io_context& ioc, Start&& start, std::chrono::milliseconds timeout,
                                 Abort&& abort) {
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  ioc.run_for(timeout);
  if (done) return result;
  abort();
  ioc.restart();
  ioc.run();
  return boost::asio::error::timed_out;
}

}  // namespace testsupport
