// The address discovery lives with the relays whose services it asks
// (link/relay/address_discovery.h); this name remains for includers not yet
// moved to that one.
#pragma once

#include "link/relay/address_discovery.h"
