#include "link/quic/quic_tls.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "link/quic/quic_endpoint.h"

namespace hoplark::link::detail {

namespace {

constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
// DER SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes.
constexpr std::uint8_t kEd25519Spki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

std::unexpected<Error> gnutls_fail(std::string_view what, int rv) {
  return fail(fmt::format("{} failed: {}", what, gnutls_strerror(rv)));
}

std::optional<EndpointId> ed25519_from_spki(const gnutls_datum_t& der) {
  if (der.size != sizeof kEd25519Spki + 32) return std::nullopt;
  if (std::memcmp(der.data, kEd25519Spki, sizeof kEd25519Spki) != 0) return std::nullopt;
  EndpointId id{};
  std::memcpy(id.data(), der.data + sizeof kEd25519Spki, 32);
  return id;
}

// The one raw Ed25519 key the peer presented.
std::optional<EndpointId> presented_key(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return std::nullopt;
  return ed25519_from_spki(certs[0]);
}

ConnState* conn_of_session(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<ConnState*>(ref->user_data) : nullptr;
}

bool alpn_is_ours(gnutls_session_t s) {
  auto* c = conn_of_session(s);
  if (!c) return false;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(s, &selected) != 0) return false;
  std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
  if (c->discovery) return got == kDiscoveryAlpn;
  const auto& ours = c->core.settings.alpns();
  return std::find(ours.begin(), ours.end(), got) != ours.end();
}

// Both sides: the peer must present exactly one raw Ed25519 key; a client
// also pins the key of the server it asked for.
int verify_peer(gnutls_session_t s) {
  auto* c = conn_of_session(s);
  if (!c) return GNUTLS_E_CERTIFICATE_ERROR;
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return GNUTLS_E_CERTIFICATE_ERROR;
  auto id = presented_key(s);
  if (!id) return GNUTLS_E_CERTIFICATE_ERROR;
  if (!c->is_server) {
    // An address-discovery service is known by its address, not its key:
    // what it says is only ever checked, never trusted.
    if (!c->discovery && (!c->expected_peer || *id != *c->expected_peer)) return GNUTLS_E_CERTIFICATE_ERROR;
    // The server's protocol choice came before its certificate.
    if ((c->discovery || !c->core.settings.alpns().empty()) && !alpn_is_ours(s))
      return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    c->peer_id = *id;
  }
  return 0;
}

// A ClientHello with no protocol name passes GnuTLS's mandatory ALPN; the
// server refuses it here.
int alpn_hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming, const gnutls_datum_t*) {
  if (when != GNUTLS_HOOK_POST || !incoming || htype != GNUTLS_HANDSHAKE_CLIENT_HELLO) return 0;
  return alpn_is_ours(s) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

}  // namespace

TlsIdentity::~TlsIdentity() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

Result<void> TlsIdentity::set(const HostKey& key, const EndpointId& presented) {
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  int rv = gnutls_privkey_init(&priv);
  if (rv < 0) return gnutls_fail("gnutls_privkey_init", rv);
  gnutls_datum_t x{const_cast<unsigned char*>(presented.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), 32};
  // GnuTLS takes x as given and does not derive it from k.
  rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_privkey_import_ecc_raw", rv);
  }
  rv = gnutls_pubkey_init(&pub);
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_pubkey_init", rv);
  }
  rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_pubkey_import_ecc_raw", rv);
  }
  gnutls_pcert_st pcert{};
  rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);  // owns pub from here
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_pcert_import_rawpk", rv);
  }
  rv = gnutls_certificate_allocate_credentials(&creds_);
  if (rv < 0) {
    creds_ = nullptr;
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_certificate_allocate_credentials", rv);
  }
  rv = gnutls_certificate_set_key(creds_, nullptr, 0, &pcert, 1, priv);  // owns pcert and priv
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_certificate_set_key", rv);
  }
  return {};
}

void global_tls_init() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

Result<void> start_tls(ConnState& c) {
  unsigned flags = (c.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&c.tls, flags);
  if (rv < 0) {
    c.tls = nullptr;
    return gnutls_fail("gnutls_init", rv);
  }
  // One parsed priority serves every session (each holds a reference): one
  // parsed per session takes kilobytes of every connection held.
  static const auto priority = [] {
    gnutls_priority_t p = nullptr;
    int r = gnutls_priority_init(&p, kPriority, nullptr);
    return std::pair{p, r};
  }();
  if (priority.second < 0) return gnutls_fail("gnutls_priority_init", priority.second);
  rv = gnutls_priority_set(c.tls, priority.first);
  if (rv < 0) return gnutls_fail("gnutls_priority_set", rv);
  rv = c.is_server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                   : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return fail("configuring the TLS session for QUIC failed");
  rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.core.identity.credentials());
  if (rv < 0) return gnutls_fail("gnutls_credentials_set", rv);
  if (c.is_server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t discovery{reinterpret_cast<unsigned char*>(const_cast<char*>(kDiscoveryAlpn.data())),
                           static_cast<unsigned>(kDiscoveryAlpn.size())};
  auto alpns = c.discovery ? std::span(&discovery, 1) : std::span(c.core.alpn_data);
  if (!alpns.empty()) {
    rv = gnutls_alpn_set_protocols(c.tls, alpns.data(), static_cast<unsigned>(alpns.size()),
                                   c.is_server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv < 0) return gnutls_fail("gnutls_alpn_set_protocols", rv);
  }
  if (c.is_server)
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

std::optional<EndpointId> proven_peer_key(gnutls_session_t s) {
  // A complete handshake has agreed on a protocol name as well.
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(s, &alpn) != 0) return std::nullopt;
  return presented_key(s);
}

}  // namespace hoplark::link::detail
