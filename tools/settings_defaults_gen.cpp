// Build-time generator: writes the settings' defaults, all 24 keys in declared order as
// "settings_load" gives them for an empty store, as a JSON file that the pages import for
// their own defaults. The pages thus take their defaults from the program's settings table.
//   settings_defaults_gen <output .json>

#include <cstdio>
#include <string>

#include "generated_source.h"
#include "state/app_settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_defaults_gen <output .json>\n");
    return 2;
  }
  const std::string json = kelvado::serialize_app_settings(kelvado::AppSettings{}) + "\n";
  if (!kelvado::generator::write_if_changed(argv[1], json)) {
    std::fprintf(stderr, "settings_defaults_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
