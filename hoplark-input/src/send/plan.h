// The plan of a batch: runs of steps to hand to SendInput in one call each,
// with lock and brightness requests between them. Typed text is cut into
// pieces of at most 16 user-perceived characters, each followed by a pause,
// so that a slow target application keeps up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "steps/input_step.h"

namespace hoplark::input {

enum class ChunkKind : std::uint8_t { Send = 0, Lock = 1, Brightness = 2 };

// For Send, [from, to) is the step range and `flag` says whether the sink
// pauses after the range went out whole; for Brightness `flag` is up. Lock
// uses neither.
struct InputChunk {
  ChunkKind kind = ChunkKind::Send;
  std::uint8_t flag = 0;
  std::size_t from = 0;
  std::size_t to = 0;

  bool pause_after() const { return kind == ChunkKind::Send && flag != 0; }
  bool up() const { return kind == ChunkKind::Brightness && flag != 0; }
  friend bool operator==(const InputChunk&, const InputChunk&) = default;
};

// Grapheme clusters of typed text in one chunk, at most.
inline constexpr std::size_t kTextChunkClusters = 16;

std::vector<InputChunk> plan_steps(std::span<const InputStep> steps);

// Appends the Send chunks of the marker-free run [from, to) of `steps`.
void split_text_run(std::vector<InputChunk>& chunks, std::span<const InputStep> steps, std::size_t from,
                    std::size_t to);

}  // namespace hoplark::input
