// A test-only build of the client whose model host and pinned digests come from the
// environment, so `init` can be driven against a loopback server. Never installed; the real
// program has no such inputs.
//   KORIN_TEST_MODEL_BASE_URL  base address, e.g. http://127.0.0.1:PORT/models
//   KORIN_TEST_MODEL_PINS      "name=sha256,name=sha256": the test catalogue
//   KORIN_TEST_STALL_SECS      seconds of (nearly) no data after which a transfer fails
//   KORIN_TEST_CA_FILE         PEM file of the certificate authority to trust instead of the system's
#include <cstdlib>
#include <map>
#include <string>

#include "client_app.hpp"
#include "korin/core/model_catalogue.hpp"

int main(int argc, char** argv) {
  const char* base = std::getenv("KORIN_TEST_MODEL_BASE_URL");
  const char* pins = std::getenv("KORIN_TEST_MODEL_PINS");
  std::map<std::string, std::string, std::less<>> table;
  for (std::string_view rest = pins ? pins : ""; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (auto eq = item.find('='); eq != std::string_view::npos) table.emplace(item.substr(0, eq), item.substr(eq + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  korin::cli::ModelSource source{base ? base : "", nullptr};
  if (const char* stall = std::getenv("KORIN_TEST_STALL_SECS")) source.transport.stall_limit_secs = std::atol(stall);
  if (const char* ca = std::getenv("KORIN_TEST_CA_FILE")) source.transport.ca_file = ca;
  source.lookup = [&](std::string_view name) -> std::optional<korin::cli::ModelSource::Pinned> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return korin::cli::ModelSource::Pinned{source.base_url + "/" + korin::model_file_name(name), it->second};
  };
  return korin::cli::run_client(argc, argv, source);
}
