#pragma once
// A byte stream for Beast's HTTP and WebSocket operations that reaches either TLS or plain
// TCP, so those operations are compiled once for both. Only the layers' own reads and
// writes are instantiated per layer type, each behind one type-erased handler whose storage
// comes from Asio's per-thread recycling allocator (Beast's operations name std::allocator
// as theirs, which would cost an allocation per read and per write).
//
// `Layers` provides `executor` (an asio::any_io_executor, where every operation runs and
// completes: Beast's streams need an executor they can post to, which the erased handler's
// own is not), and `tls` and `plain`, pointer-like members of which one is set.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorlent::net {

template <class Layers>
class EitherStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // A write takes the first buffers of what it is given (writing less is allowed).
  using WriteBuffers = boost::container::static_vector<boost::asio::const_buffer, 16>;

  explicit EitherStream(Layers& layers) : layers_(&layers) {}
  executor_type get_executor() const noexcept { return layers_->executor; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [layers = layers_](auto handler, boost::asio::mutable_buffer b) {
          read_some(*layers, b, Handler(recycled(std::move(handler))));
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    WriteBuffers list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (list.size() == list.capacity()) break;
      list.push_back(b);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [layers = layers_](auto handler, const WriteBuffers& l) {
          write_some(*layers, l, Handler(recycled(std::move(handler))));
        },
        token, list);
  }

 protected:
  // `handler` with the recycling allocator, unless it names an allocator of its own.
  template <class H>
  static auto recycled(H&& handler) {
    using Plain = std::decay_t<H>;
    if constexpr (std::is_same_v<boost::asio::associated_allocator_t<Plain>, std::allocator<void>>) {
      return boost::asio::bind_allocator(boost::asio::recycling_allocator<void>(), std::forward<H>(handler));
    } else {
      return Plain(std::forward<H>(handler));
    }
  }

  Layers* layers_;

 private:
  static void read_some(Layers& layers, boost::asio::mutable_buffer b, Handler handler) {
    auto bound = boost::asio::bind_executor(layers.executor, std::move(handler));
    if (layers.tls) {
      layers.tls->async_read_some(b, std::move(bound));
    } else {
      layers.plain->async_read_some(b, std::move(bound));
    }
  }

  static void write_some(Layers& layers, const WriteBuffers& buffers, Handler handler) {
    auto bound = boost::asio::bind_executor(layers.executor, std::move(handler));
    if (layers.tls) {
      layers.tls->async_write_some(buffers, std::move(bound));
    } else {
      layers.plain->async_write_some(buffers, std::move(bound));
    }
  }
};

}  // namespace vorlent::net
