// The installer database and its digest as the build embedded them; defined
// by the generated source of the target that carries the database.
#pragma once

#include "model/model.h"

namespace hoplark::setup {

EmbeddedDatabase embedded_database();

}  // namespace hoplark::setup
