// What a host process keeps on disk: the records store and its sealing, the
// phone book, the host key with the start-up load, and the settings.
#pragma once

#include "files/file_layer.h"
#include "state/host_key.h"
#include "state/phones.h"
#include "state/records.h"
#include "state/settings.h"
