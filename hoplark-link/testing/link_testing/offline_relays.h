// Relay settings for tests that bind a link with relay mode 0: two relays on
// loopback ports where nothing listens, so the link's relay side retries
// quietly on this machine instead of reaching the product's relays; and no
// port mapping, which would ask this machine's own router.
#pragma once

#include "link/link.h"

namespace hoplark::link::link_testing {

inline LinkSettings offline_relay_settings() {
  LinkSettings settings;
  settings.relay_urls = {"https://localhost:1/", "https://localhost:2/"};
  settings.port_mapping = false;
  return settings;
}

}  // namespace hoplark::link::link_testing
