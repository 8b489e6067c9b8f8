// Asking DNS for a name's TXT records, with c-ares: the system's resolver
// settings, or servers that the caller names.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "link/address/reach.h"

namespace hoplark::link {

// Each TXT record's strings, in the order of the answer; empty when the name
// has none (or does not exist).
using TxtRecords = std::vector<std::vector<std::string>>;

// Asks and waits, blocking the calling thread until the answer or the
// options' tries are used up.
Result<TxtRecords> query_txt_blocking(const std::string& name, const DnsQueryOptions& options);

// The same on the runtime's blocking pool, so that the runtime's workers
// never wait for the network; refused outside a runtime.
asio::awaitable<Result<TxtRecords>> query_txt(std::string name, DnsQueryOptions options);

}  // namespace hoplark::link
