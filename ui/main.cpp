// The desktop program's entry point.
#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral(QS_PRODUCT_NAME));
    QApplication::setApplicationVersion(QStringLiteral(QS_VERSION));
    return 0;
}
