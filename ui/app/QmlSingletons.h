#pragma once
// Makes the view objects known to QML: each as a singleton of its own module "com.quillstone.<Type>"
// 1.0 under its class name, the QML reaching the process's one instance of it. The screens import
// them under the alias Backend. Call once, before the scene is loaded, on the GUI thread.

namespace qs::ui {

class ServiceTab;

/// Also links the scene's resources (qrc:/qml, qrc:/res) into the program.
/// Registers ProgressTab, GeneralTab, AdvancedTab, ServiceTab (the given object, which the caller
/// keeps), SystemTray, WebHandler, Wizard and MainItem, in that order.
void registerViewSingletons(ServiceTab* serviceTab);

} // namespace qs::ui
