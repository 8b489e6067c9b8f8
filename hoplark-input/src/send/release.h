// The books of a partial send: which up steps are owed so that no key or
// button stays held when only part of a batch reached Windows, and the text
// that reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "steps/input_step.h"
#include "wire/lines.h"

namespace hoplark::input {

// Held keys of typed text name its characters, so their storage is wiped.
using HeldKeys = wire::WipingVector<HeldKey>;

// The up steps of a batch that answer downs made before the batch, in the
// batch's order: what must still go out when the batch itself is dropped.
Steps owed_up_steps(std::span<const InputStep> steps);

// The up steps owed after a partial send: for what `sent` left held and
// `rest` would have released, most recent first.
Steps still_held(std::span<const InputStep> sent, std::span<const InputStep> rest);

// An up step for each of `held` (most recent first) that `rest` releases;
// what the rest would have left held stays held.
Steps release_steps(std::span<const HeldKey> held, std::span<const InputStep> rest);

bool releases_key(std::span<const InputStep> steps, const HeldKey& key);

// "SendInput took {} of {} inputs (error {}); {}".
std::string release_report(std::size_t taken, std::size_t total, std::uint32_t error, std::size_t ups_sent,
                           std::size_t ups_owed);

}  // namespace hoplark::input
