#include "shell/tray_look.h"

namespace kelvado {

TrayLook tray_look(bool has_image, const std::optional<std::string>& title) {
  TrayLook look;
  const bool titled = title && !title->empty();
  if (titled) look.tooltip = *title;
  if (has_image) {
    look.face = TrayFace::Image;
  } else if (!titled) {
    look.face = TrayFace::Blank;
  } else {
    look.face = title->starts_with(kTrayPausePrefix) ? TrayFace::Paused : TrayFace::Running;
  }
  return look;
}

}  // namespace kelvado
