#include "config/memory_pipe.h"

#include "broker/pkg/nuid/nuid.h"
#include "broker/pkg/pipe/pipe.h"

namespace torvan::config {

std::string NewMemoryPipeName() { return broker::pkg::nuid::Next(); }

std::shared_ptr<broker::pkg::pipe::Pipe> NewMemoryPipe(const std::string& name) {
  return broker::pkg::pipe::NewPipe(name);
}

}  // namespace torvan::config
