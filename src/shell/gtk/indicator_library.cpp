/*
 * Defines the AppIndicator functions in the program itself and ties them to a library object, so
 * the tray code can call them by their usual names. The library must be loaded through
 * load_indicator_library before the first of these calls.
 */
#include "shell/gtk/indicator_library.h"

#include <libayatana-appindicator/app-indicator.h>

#include "support/library_on_demand.h"

namespace {

// Shared by the load function and the forwarders below.
kelvara::LibraryOnDemand indicator_library(KELVARA_APPINDICATOR_SONAME);

}  // namespace

namespace kelvara {

bool load_indicator_library() { return indicator_library.load(); }

}  // namespace kelvara

// Outside the namespace, since name and signature must match the declarations in app-indicator.h.
KELVARA_FORWARD(indicator_library, AppIndicator*, app_indicator_new_with_path,
                (const gchar* id, const gchar* icon_name, AppIndicatorCategory category, const gchar* icon_theme_path),
                (id, icon_name, category, icon_theme_path), nullptr)
KELVARA_FORWARD_VOID(indicator_library, app_indicator_set_title, (AppIndicator * indicator, const gchar* title),
                     (indicator, title))
KELVARA_FORWARD_VOID(indicator_library, app_indicator_set_status, (AppIndicator * indicator, AppIndicatorStatus status),
                     (indicator, status))
KELVARA_FORWARD_VOID(indicator_library, app_indicator_set_menu, (AppIndicator * indicator, GtkMenu* menu),
                     (indicator, menu))
KELVARA_FORWARD_VOID(indicator_library, app_indicator_set_icon_full,
                     (AppIndicator * indicator, const gchar* icon_name, const gchar* icon_desc),
                     (indicator, icon_name, icon_desc))
