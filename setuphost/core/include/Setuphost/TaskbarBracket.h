// The taskbar state bracket around the engine's message boxes: entering it
// remembers PROGRESSMODE and sets it to "ERROR" or "PAUSE"; leaving it puts
// the mode it remembered back (brackets nest). Either way the taskbar button then shows PROGRESSMODE. The
// balloon's timer holds a bracket open for the balloon's display time.
#pragma once

#include <cstdint>

namespace setuphost {

class TRunContext;

void TaskbarStateBracket(TRunContext &run, bool enter, bool error);
// Holds a pause bracket open until ms from now (the balloon's timer); a
// timer already running is started again.
void StartBalloonTimer(TRunContext &run, uint64_t ms);
// Leaves the bracket of a balloon timer whose time is up.
void BalloonTimerTick(TRunContext &run);
// Whether the setup has been hidden to the tray.
bool InTray(const TRunContext &run);

} // namespace setuphost
