// Inside the endpoint: TLS 1.3 where each side presents a raw Ed25519 public
// key (no certificates) and proves it holds the secret key, with exactly the
// protocol names the endpoint speaks.
#pragma once

#include <optional>

#include <gnutls/gnutls.h>

#include "base/error.h"
#include "link/identity/host_key.h"
#include "link/quic/quic.h"

namespace hoplark::link::detail {

struct ConnState;

// The endpoint's key pair as GnuTLS credentials.
class TlsIdentity {
 public:
  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();

  // Takes the secret key; presents `presented` as the public key (the key's
  // own, except in tests that show a false claim failing).
  Result<void> set(const HostKey& key, const EndpointId& presented);
  gnutls_certificate_credentials_t credentials() const { return creds_; }

 private:
  gnutls_certificate_credentials_t creds_ = nullptr;
};

// Once per process, before any session.
void global_tls_init();

// Makes the connection's TLS session, ties it to ngtcp2 and sets who may
// be on the other end.
Result<void> start_tls(ConnState& c);

// The key the peer presented once the handshake has checked its proof.
std::optional<EndpointId> proven_peer_key(gnutls_session_t s);

}  // namespace hoplark::link::detail
