/*
 * Places the start-up windows in screen-relative coordinates: centred, or below and right of a
 * splash's middle, then pulled back inside the screen by fixed margins on the right and bottom.
 */
#include "SetuphostUi/Placement.h"

namespace setuphost::ui {

Rect PlacePreparingWindow(const Rect &splash, int width, int height, int screenWidth, int screenHeight) {
  Rect r{splash.Left + splash.Width / 2 + 50, splash.Top + splash.Height + 25, width, height};
  if (r.Top > screenHeight - height - 45)
    r.Top = screenHeight - height - 45;
  if (r.Left > screenWidth - width - 25)
    r.Left = screenWidth - width - 25;
  return r;
}

Rect CentreOnScreen(int width, int height, int screenWidth, int screenHeight) {
  return Rect{(screenWidth - width) / 2, (screenHeight - height) / 2, width, height};
}

} // namespace setuphost::ui
