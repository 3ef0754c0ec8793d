// Asio, as every file of the library and its tests includes it: through this header, never
// through Asio's own ones. Asio decides in each file whether to take the memory of its
// handlers from aligned_alloc, by a macro of the standard library that only some earlier
// includes define; two files that decide differently allocate with one function and free
// with the other. With the choice turned off here, every file decides alike.
#pragma once

#ifndef ASIO_DISABLE_STD_ALIGNED_ALLOC
#define ASIO_DISABLE_STD_ALIGNED_ALLOC 1
#endif

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
