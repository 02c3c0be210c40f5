// protoc as an independent oracle for the record codecs' tests: runs
// `protoc --encode=T`, `--decode=T` or `--decode_raw` on bytes or text and
// returns what it printed. Test use only.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace torvan::protobuf {

class ProtocOracle {
 public:
  // `protoc` is the program, `proto_paths` its import directories and
  // `schema` the .proto file the typed modes read.
  ProtocOracle(std::string protoc, std::vector<std::string> proto_paths, std::string schema)
      : protoc_(std::move(protoc)), paths_(std::move(proto_paths)), schema_(std::move(schema)) {
    char tmpl[] = "/tmp/torvan-protoc-XXXXXX";
    if (char* d = mkdtemp(tmpl)) dir_ = d;
  }
  ~ProtocOracle() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  ProtocOracle(const ProtocOracle&) = delete;
  ProtocOracle& operator=(const ProtocOracle&) = delete;

  // Runs protoc with `--mode` ("encode=pkg.T", "decode=pkg.T" or
  // "decode_raw") on `in`; false when protoc fails.
  bool Run(const std::string& mode, const std::string& in, std::string* out) const {
    std::string inf = dir_ + "/in", outf = dir_ + "/out";
    std::ofstream(inf, std::ios::binary) << in;
    std::string cmd = "'" + protoc_ + "' --" + mode;
    if (mode != "decode_raw") {
      for (const std::string& p : paths_) cmd += " --proto_path='" + p + "'";
      cmd += " " + schema_;
    }
    cmd += " < '" + inf + "' > '" + outf + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream f(outf, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
  }

 private:
  std::string protoc_;
  std::vector<std::string> paths_;
  std::string schema_;
  std::string dir_;
};

}  // namespace torvan::protobuf
