// A temporary HOME whose .asoundrc defines ALSA `file` devices with known raw content.
#pragma once

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace korin::audio::testing {

class AlsaHome {
 public:
  AlsaHome() {
    char tmpl[] = "/tmp/korin-alsa-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / ".config/pulse");
    std::ofstream(dir_ / ".config/pulse/client.conf") << "autospawn = no\n";
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    setenv("HOME", dir_.c_str(), 1);
    // The JACK plugin talks on standard error and leaks when no JACK server runs.
    conf_ = "pcm.!jack { type null }\n";
  }
  ~AlsaHome() {
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
    else
      unsetenv("HOME");
    snd_config_update_free_global();
    std::filesystem::remove_all(dir_);
  }
  AlsaHome(const AlsaHome&) = delete;
  AlsaHome& operator=(const AlsaHome&) = delete;

  // A capture device named `name` that delivers `raw` (bytes in the negotiated format).
  void file_device(const std::string& name, const std::string& raw, const std::string& extra_slave = "") {
    auto path = dir_ / ("in-" + std::to_string(count_++) + ".raw");
    std::ofstream(path, std::ios::binary) << raw;
    conf_ += "pcm." + prefix(name) + " { type file slave.pcm " + (extra_slave.empty() ? "\"null\"" : extra_slave) +
             " file \"/dev/null\" infile \"" + path.string() + "\" format \"raw\" hint { show on description \"test " +
             name + "\" } }\n";
  }
  void raw_conf(const std::string& text) { conf_ += text + "\n"; }

  // Writes .asoundrc and makes alsa-lib read it afresh.
  void apply() {
    std::ofstream(dir_ / ".asoundrc") << conf_;
    snd_config_update_free_global();
  }

  template <typename T>
  static std::string bytes(const std::vector<T>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  // The built-in names need "!" to be replaced.
  static std::string prefix(const std::string& name) {
    if (name == "pulse" || name == "default" || name == "pipewire") return "!" + name;
    return name;
  }
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::string conf_;
  int count_ = 0;
};

}  // namespace korin::audio::testing
