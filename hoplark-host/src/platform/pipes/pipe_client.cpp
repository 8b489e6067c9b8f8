/*
 * A scoped mark sets a thread-local flag and restores its prior value, so marks on one thread
 * nest.
 */
#include "pipes/pipe_client.h"

#include <utility>

namespace hoplark::host {

namespace {
thread_local bool t_acting_as_pipe_client = false;
}  // namespace

bool acting_as_pipe_client() {
  return t_acting_as_pipe_client;
}

PipeClientMark::PipeClientMark() : previous_(std::exchange(t_acting_as_pipe_client, true)) {}
PipeClientMark::~PipeClientMark() {
  t_acting_as_pipe_client = previous_;
}

}  // namespace hoplark::host
