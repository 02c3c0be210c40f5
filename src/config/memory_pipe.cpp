#include "config/memory_pipe.h"

#include <openssl/rand.h>

#include "broker/pkg/pipe/pipe.h"

namespace torvan::config {

std::string NewMemoryPipeName() {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char raw[22];
  RAND_bytes(raw, sizeof(raw));
  std::string out(22, '0');
  for (size_t i = 0; i < out.size(); i++) out[i] = kDigits[raw[i] % 62];
  return out;
}

std::shared_ptr<broker::pkg::pipe::Pipe> NewMemoryPipe(const std::string& name) {
  return broker::pkg::pipe::NewPipe(name);
}

}  // namespace torvan::config
