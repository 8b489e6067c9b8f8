/*
 * Wipes a host key's seed on destruction and gives the text form of its public key.
 */
#include "link/identity/host_key.h"

#include "base/bytes.h"

namespace hoplark::link {

HostKey::~HostKey() {
  secure_wipe(seed_.data(), seed_.size());
}

std::string endpoint_id_text(const Ed25519Seed& key) {
  return key_text(ed25519_public_key(key));
}

}  // namespace hoplark::link
