// The in-memory transport carried in the Broker section.
#pragma once

#include <memory>
#include <string>

namespace torvan::broker::pkg::pipe {
class Pipe;
}

namespace torvan::config {

// A fresh 22-character identifier naming a new pipe.
std::string NewMemoryPipeName();
// A new pipe with the pipe's default options.
std::shared_ptr<broker::pkg::pipe::Pipe> NewMemoryPipe(const std::string& name);
// A random client token: 32 bytes from OpenSSL's generator, URL-safe base64
// without padding (43 characters). Empty if the generator fails; a start must
// refuse an empty token.
std::string NewClientToken();

}  // namespace torvan::config
