/*
 * Splits a link's query into decoded parameters and makes texts from links fit for logs and file
 * names. Both parameter maps are filled by forEachParameter, so they split and decode alike;
 * loggableLink takes just the names from the first map. safeLocalName stands alone and works on a
 * name already taken out of a link.
 */
#include "ui/engine/CloudLink.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace qs::ui {

namespace {

QString percentDecoded(const QString& text) {
    // A "+" stays a plus sign; only %XX sequences are decoded.
    return QUrl::fromPercentEncoding(text.toUtf8());
}

} // namespace

namespace {

// Calls back with every decoded (name, value) of the link's query, in link order.
template <typename Visit>
void forEachParameter(const QString& link, Visit visit) {
    const int query = link.indexOf(QLatin1Char('?'));
    if (query < 0) {
        return;
    }
    const QStringList pieces = link.mid(query + 1).split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        const int equals = piece.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? piece : piece.left(equals);
        const QString value = equals < 0 ? QString() : piece.mid(equals + 1);
        // Decoding comes after splitting, so an encoded separator stays inside its value:
        // "name=a%26b" gives name = "a&b", not two pieces.
        visit(percentDecoded(name), percentDecoded(value));
    }
}

} // namespace

QMap<QString, QString> cloudLinkParameters(const QString& link) {
    QMap<QString, QString> parameters;
    forEachParameter(link, [&](const QString& name, const QString& value) { parameters.insert(name, value); });
    return parameters;
}

QMap<QString, QString> cloudLinkParametersLowerCase(const QString& link) {
    QMap<QString, QString> lowered;
    // Lowering during the walk keeps link order: "Key=1&key=2" gives key = 2. Lowering a finished
    // map would go by its sorted keys instead.
    forEachParameter(link, [&](const QString& name, const QString& value) { lowered.insert(name.toLower(), value); });
    return lowered;
}

QString loggableLink(const QString& link) {
    const int scheme = link.indexOf(QLatin1String("://"));
    QString shown = scheme < 0 ? QStringLiteral("(no scheme)") : link.left(scheme + 3);
    shown += QStringLiteral("... with parameters ");
    // The map's keys come sorted and without repeats, not in link order.
    const QStringList names = cloudLinkParameters(link).keys();
    shown += names.isEmpty() ? QStringLiteral("(none)") : names.join(QLatin1Char(','));
    return shown;
}

QString safeLocalName(const QString& name) {
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        // Each forbidden character becomes one "_", so "a/b:c" turns into "a_b_c" and the length
        // stays. Different names can therefore end up the same.
        safe += c.unicode() < 0x20 || c.unicode() == 0x7f || forbidden.contains(c) ? QLatin1Char('_') : c;
    }
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String("..")) {
        return QStringLiteral("_");
    }
    return safe;
}

} // namespace qs::ui
