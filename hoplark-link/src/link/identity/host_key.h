// The host's secret key, from which its endpoint id comes. The link binds
// with it and the stores keep it sealed, so it lives with the link.
#pragma once

#include <string>

#include "base/ed25519.h"

namespace hoplark::link {

// The host's 32-byte Ed25519 secret key (seed); wiped when dropped.
class HostKey {
 public:
  explicit HostKey(const Ed25519Seed& seed) : seed_(seed) {}
  HostKey(const HostKey&) = default;
  HostKey& operator=(const HostKey&) = default;
  ~HostKey();

  const Ed25519Seed& seed() const { return seed_; }

 private:
  Ed25519Seed seed_;
};

// The endpoint id text of a key: its public key as 64 lower-case hex digits.
std::string endpoint_id_text(const Ed25519Seed& key);

}  // namespace hoplark::link
