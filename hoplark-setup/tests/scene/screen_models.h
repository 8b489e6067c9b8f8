// The models the screen tests start from: own version 0.4.3 and, by
// relation, 0.4.3, 0.5.0 or 0.4.1 installed.
#pragma once

#include "model/model.h"

namespace hoplark::setup::testing_models {

inline SetupModel model_in(SetupState state, InstalledRelation relation = InstalledRelation::None) {
  SetupModel m;
  m.own_version = {0, 4, 3};
  m.state = state;
  m.relation = relation;
  if (relation == InstalledRelation::Same) m.installed_version = {0, 4, 3};
  if (relation == InstalledRelation::Newer) m.installed_version = {0, 5, 0};
  if (relation == InstalledRelation::Older) m.installed_version = {0, 4, 1};
  return m;
}

}  // namespace hoplark::setup::testing_models
