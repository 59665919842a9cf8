// Loomer, the desktop network builder (Qt 6 on Linux).
#include <QApplication>

#include "loomer_qt/qxloomerwindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  qx::loomer::TLoomerWindow window;
  window.show();
  return app.exec();
}
