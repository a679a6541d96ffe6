/*
 * Creates the one progress object on the first request.
 */
#include "ui/views/ProgressTab.h"

namespace qs::ui {

ProgressTab* ProgressTab::instance() {
    static ProgressTab* const tab = new ProgressTab;
    return tab;
}

} // namespace qs::ui
