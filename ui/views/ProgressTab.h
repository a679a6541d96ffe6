#pragma once
// The progress page's object: one text, the latest backup progress line the controller wrote. One
// instance per process (instance()), never deleted; GUI thread only.

#include <QObject>
#include <QString>

namespace qs::ui {

class ProgressTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString test MEMBER test_ NOTIFY dataChanged)

public:
    static ProgressTab* instance();

    QString test() const { return test_; }
    /// Stores the text; the caller emits dataChanged when it is done.
    void setTest(const QString& text) { test_ = text; }

signals:
    void dataChanged();

private:
    ProgressTab() = default;

    QString test_;
};

} // namespace qs::ui
