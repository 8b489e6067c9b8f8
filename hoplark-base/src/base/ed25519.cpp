#include "base/ed25519.h"

#include <nettle/eddsa.h>

#include "base/bytes.h"

namespace hoplark {

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  Ed25519PublicKey pub{};
  ed25519_sha512_public_key(pub.data(), seed.data());
  return pub;
}

std::string key_text(const Ed25519PublicKey& key) {
  return hex_lower(key);
}

}  // namespace hoplark
