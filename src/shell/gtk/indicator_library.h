#pragma once
// The tray's indicator library (Ayatana AppIndicator with its menu libraries)
// is loaded when the tray is built, not when the program starts
// (support/library_on_demand.h).
namespace kelvara {

// Loads it now; false when this system cannot load it.
bool load_indicator_library();

}  // namespace kelvara
