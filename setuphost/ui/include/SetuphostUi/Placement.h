// Where the start-up windows go on the screen.
#pragma once

namespace setuphost::ui {

struct Rect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

// The "preparing" window beside a splash: 25 pixels below it, shifted right
// by half the splash width plus 50, but never closer than 45 pixels to the
// bottom or 25 pixels to the right edge of the screen.
Rect PlacePreparingWindow(const Rect &splash, int width, int height, int screenWidth, int screenHeight);
// A window centred on the screen.
Rect CentreOnScreen(int width, int height, int screenWidth, int screenHeight);

} // namespace setuphost::ui
