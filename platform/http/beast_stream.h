// A Stream as Beast's blocking reads want it (a SyncReadStream), for the .cc files that parse
// HTTP with Beast over any Stream: the server's connections, and clients elsewhere. It brings in
// Boost headers: keep it out of interface headers.
//
// The end of the stream reads as asio::error::eof; a failed read as errc::io_error, with the
// stream's own error kept for Explain.
//
// Thread safety: one reader at a time, as the Stream's.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <span>
#include <string>

#include "platform/http/stream.h"

namespace platform::http {

class BeastStream {
 public:
  explicit BeastStream(Stream& stream) : stream_(stream) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = stream_.Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!n) {
        failure_ = n.error();
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The text of a read error: the stream's own failure where it reported one.
  std::string Explain(const boost::system::error_code& ec) const {
    if (failure_ && ec == boost::system::errc::io_error) return failure_->message();
    return ec.message();
  }

 private:
  Stream& stream_;
  std::optional<commons::Error> failure_;
};

}  // namespace platform::http
