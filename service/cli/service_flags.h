// zorvik-service's options and the table of its flags.
#pragma once

#include <string>
#include <vector>

#include "cli/flag_table.h"
#include "net/server_config.h"

namespace zorvik::cli {

struct ServiceOptions {
  ServerConfig server;
  std::string port_file;
  std::string ops_port_file;
  int drain_timeout_ms = 30000;
  std::string cert_dir;
  bool no_tls = false;
  bool no_page = false;
  int recognizers = -1;  // -1: as many as max_decoder_mb allows
  int max_decoder_mb = 1024;
  bool word_loop = false;
  perception::DecodingOptions decoding;
};

// The flags, each writing into o (which must outlive the table).
std::vector<Flag> ServiceFlags(ServiceOptions* o);

}  // namespace zorvik::cli
