// Environment variables set for a while on the main thread: for libraries that read one only
// while a call made within the change runs. Each is put back as it was when the change ends,
// so no web process or launched program inherits it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvado {

class EnvironmentChange {
 public:
  EnvironmentChange() = default;
  ~EnvironmentChange();
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;

  // Sets `name` to `value` until the change ends.
  void set(const char* name, const char* value);

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> before;
  };
  std::vector<Saved> saved_;
};

}  // namespace kelvado
