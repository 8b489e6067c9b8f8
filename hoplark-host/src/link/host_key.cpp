/*
 * Wipes the held seed when a host key is destroyed, and names an endpoint by the text of its
 * seed's public key.
 */
#include "link/host_key.h"

#include "bytes.h"

namespace hoplark::host {

HostKey::~HostKey() { secure_wipe(seed_.data(), seed_.size()); }

std::string endpoint_id_text(const Ed25519Seed& key) { return key_text(ed25519_public_key(key)); }

}  // namespace hoplark::host
