// Read before anything else in every C++ file that can reach Asio: Asio's
// configuration is then settled here, from the build's definitions alone, and
// a file in which Asio would build another thread type than posix_thread does
// not compile. Asio builds posix_thread where both ASIO_HAS_THREADS and
// ASIO_HAS_PTHREADS are defined; left to itself it defines the first only
// where the compiler's flags say threads are on (mingw defines _REENTRANT,
// but not under -pthread), and without it builds null_thread, whose first
// timer ends the program. So cmake/hoplark.cmake sets both for every target.
#pragma once

#include <asio/detail/config.hpp>

#if !defined(ASIO_HAS_THREADS) || !defined(ASIO_HAS_PTHREADS)
#error "Asio must build posix_thread: the build sets ASIO_HAS_THREADS and ASIO_HAS_PTHREADS for every file"
#endif
