/*
 * Turns account data into the texts and values the general page shows; each setter stores first
 * and then emits dataChanged, so listeners read the new state.
 */
#include "ui/views/GeneralTab.h"

namespace qs::ui {

GeneralTab* GeneralTab::instance() {
    static GeneralTab* const tab = new GeneralTab;
    return tab;
}

void GeneralTab::setUsername(const QString& name) {
    username_ = name;
    emit dataChanged();
}

// A capacity of 0 means not known yet and also avoids a division by zero. With 15 GB used of 12
// the text says 25.00% over capacity and the bar value stops at 1.0.
void GeneralTab::setUsage(std::uint64_t used, std::uint64_t capacity) {
    if (capacity == 0) {
        usageString_ = tr("Getting usage...");
        usagePercentage_ = 0;
        usageAvailable_ = false;
    } else if (capacity < used) {
        const double over = 100.0 * static_cast<double>(used) / static_cast<double>(capacity) - 100.0;
        usageString_ = tr("%1% over capacity").arg(over, 0, 'f', 2);
        usagePercentage_ = 1.0;
        usageAvailable_ = true;
    } else {
        const double share = static_cast<double>(used) / static_cast<double>(capacity);
        // The shift by 30 divides by 1073741824 and drops the fraction; 3 of 12 such units gives
        // "25.00% of 12 GB used".
        usageString_ = tr("%1% of %2 GB used").arg(100.0 * share, 0, 'f', 2).arg(capacity >> 30);
        usagePercentage_ = share;
        usageAvailable_ = true;
    }
    emit dataChanged();
}

void GeneralTab::setSubscription(const QString& name) {
    subscriptionString_ = name.isEmpty() ? tr("Getting subscription type...") : name + QStringLiteral(" Account");
    emit dataChanged();
}

void GeneralTab::setUpdateAvailable(bool available) {
    updateAvailable_ = available;
    // Tells "no update" apart from "not checked yet", since updateAvailable_ is false for both.
    updateStatusKnown_ = true;
    emit dataChanged();
}

void GeneralTab::setNewerVersion(const QString& version) {
    newerVersion_ = version;
    emit dataChanged();
}

} // namespace qs::ui
