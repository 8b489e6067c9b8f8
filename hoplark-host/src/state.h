// What a host process keeps on disk: the records store and its sealing, the
// phone book, the host key with the start-up load, and the settings.
#pragma once

#include "state_files.h"
#include "state_host_key.h"
#include "state_phones.h"
#include "state_records.h"
#include "state_settings.h"
