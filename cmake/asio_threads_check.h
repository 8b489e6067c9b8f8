// Read before anything else in every C++ file that can reach Asio: Asio's
// configuration is then settled here, from the build's definitions alone, and
// a file built without the thread type the build chose (ASIO_HAS_PTHREADS,
// set for every target in cmake/hoplark.cmake) does not compile.
#pragma once

#include <asio/detail/config.hpp>

#if !defined(ASIO_HAS_PTHREADS)
#error "Asio must build posix_thread in every file: the build sets ASIO_HAS_PTHREADS for all targets"
#endif
