/*
 * Hands the program's existing view objects to the QML type system. registerViewSingletons
 * initializes the linked-in resources first, then registers a callback for each object; QML runs
 * it later, when an engine first needs that singleton.
 */
#include "ui/app/QmlSingletons.h"

#include "ui/views/AdvancedTab.h"
#include "ui/views/GeneralTab.h"
#include "ui/views/MainItem.h"
#include "ui/views/ProgressTab.h"
#include "ui/platform/ServiceTab.h"
#include "ui/views/SystemTray.h"
#include "ui/engine/WebHandler.h"
#include "ui/views/Wizard.h"

#include <QQmlEngine>

// The scene's resources live in the static library qs_ui: a reference keeps them in the program.
static void initSceneResources() {
    // The macro declares a function at the enclosing scope, so it can't be used inside a
    // namespace; that is why this helper stands before qs::ui.
    Q_INIT_RESOURCE(qml);
    Q_INIT_RESOURCE(font);
}

namespace qs::ui {

namespace {

template <typename T>
void registerSingleton(const char* uri, const char* name, T* object) {
    // The lambda captures the pointer itself, so the object must outlive each engine that may ask
    // for it.
    qmlRegisterSingletonType<T>(uri, 1, 0, name, [object](QQmlEngine*, QJSEngine*) -> QObject* {
        // The process owns the view objects; the scene only borrows them.
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        return object;
    });
}

} // namespace

void registerViewSingletons(ServiceTab* serviceTab) {
    initSceneResources();
    registerSingleton("com.quillstone.ProgressTab", "ProgressTab", ProgressTab::instance());
    registerSingleton("com.quillstone.GeneralTab", "GeneralTab", GeneralTab::instance());
    registerSingleton("com.quillstone.AdvancedTab", "AdvancedTab", AdvancedTab::instance());
    registerSingleton("com.quillstone.ServiceTab", "ServiceTab", serviceTab);
    registerSingleton("com.quillstone.SystemTray", "SystemTray", SystemTray::instance());
    registerSingleton("com.quillstone.WebHandler", "WebHandler", WebHandler::instance());
    registerSingleton("com.quillstone.Wizard", "Wizard", Wizard::instance());
    registerSingleton("com.quillstone.MainItem", "MainItem", MainItem::instance());
}

} // namespace qs::ui
