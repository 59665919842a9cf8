// The Qt window of the desktop builder, driven offscreen as a user would: choose the Monaco
// shapefile, pick the attribute column, press "Create Network", wait for the build that runs off
// the window thread, and load the network it made. With QX_SCREENSHOT set the test also saves a
// picture of the screen there (scripts/test.sh runs it so under Xvfb).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "engine/qxmain2.h"
#include "layer_checks.h"
#include "loomer_qt/qxloomerwindow.h"
#include "qxtest.h"

using namespace qx;
using namespace qx::loomer;
namespace fs = std::filesystem;

// Fontconfig keeps a cache for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "loomer_qt_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: at exit Qt's own globals may already be gone.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

class RecordingWindow : public TLoomerWindow {
 public:
  QStringList messages;
  QStringList keyLines;
  void ShowMessage(const QString& text) override { messages << text; }
  bool AskYesNo(const QString&) override { return false; }
  void ShowKeyLines(const QStringList& lines) override { keyLines = lines; }
};

template <typename T>
T* Child(QWidget& w, const char* name) {
  T* c = w.findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// Clicks a check box on its box (a wide check box only takes clicks on its box and text).
void ClickBox(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

// Presses "Create Network" and waits (bounded) for the build to end.
bool CreateAndWait(RecordingWindow& w, QSignalSpy* progress = nullptr) {
  QSignalSpy finished(&w, &TLoomerWindow::BuildFinished);
  auto* create = Child<QPushButton>(w, "Button3");
  QTest::mouseClick(create, Qt::LeftButton);
  EXPECT_TRUE(w.Building());
  EXPECT_FALSE(create->isEnabled()) << "a second build must not start while one runs";
  EXPECT_TRUE(Child<QProgressBar>(w, "ProgressBar1")->isVisible());
  const bool done = finished.count() > 0 || finished.wait(120000);
  EXPECT_TRUE(create->isEnabled());
  EXPECT_FALSE(Child<QProgressBar>(w, "ProgressBar1")->isVisible());
  return done;
}

TEST(LoomerQt, MonacoShapefileBuildsANetworkThatLoads) {
  App();
  qxtest::TempDir tmp;
  layers::CopyLayer(qxtest::SourcePath("data/monaco/"), "roads_split", tmp.Dir());
  RecordingWindow w;
  w.adjustSize();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(w.windowTitle(), "Setting up network for QX Corvane");
  EXPECT_EQ(Child<QPushButton>(w, "Button2")->text(), "Encryption Settings (Off)");

  // The open dialog's answer.
  w.ChooseSource(QString::fromStdString(tmp.File("roads_split.shp")));
  EXPECT_EQ(Child<QLabel>(w, "Label1")->text().toStdString(), tmp.File("roads_split.shp"));
  EXPECT_EQ(Child<QLabel>(w, "Label2")->text().toStdString(), tmp.File("roads_split.dbf"));
  bool latLong = false;
  for (auto* r : w.findChildren<QRadioButton*>())
    if (r->text() == "Latitude / longitude") latLong = r->isChecked();
  EXPECT_TRUE(latLong);
  auto* attribute = Child<QComboBox>(w, "AttributeComboBox");
  ASSERT_EQ(attribute->count(), 24);
  EXPECT_EQ(attribute->itemText(0), "<pick a field>");
  EXPECT_EQ(Child<QComboBox>(w, "ExternalComboBox")->itemText(0), "<pick a field or skip>");

  // The check boxes follow their rules when clicked.
  auto* network = Child<QCheckBox>(w, "NetworkCheckBox");
  auto* node = Child<QCheckBox>(w, "NodeCheckBox");
  ClickBox(network);
  EXPECT_FALSE(node->isEnabled());
  ClickBox(network);
  EXPECT_TRUE(node->isEnabled() && network->isChecked());
  EXPECT_FALSE(Child<QComboBox>(w, "FromNodeComboBox")->isEnabled());
  ClickBox(Child<QCheckBox>(w, "Locate3DCheckBox"));
  EXPECT_TRUE(Child<QCheckBox>(w, "Locate3DCheckBox")->isChecked());
  EXPECT_TRUE(w.Form().Locate3DChecked);
  EXPECT_TRUE(Child<QComboBox>(w, "FromNodeComboBox")->isEnabled());
  ClickBox(Child<QCheckBox>(w, "Locate3DCheckBox"));

  attribute->setCurrentIndex(attribute->findText("ATTR"));
  ASSERT_EQ(w.Form().Combos[AttributeCombo].ItemIndex, 16);
  QSignalSpy progress(Child<QProgressBar>(w, "ProgressBar1"), &QProgressBar::valueChanged);
  ASSERT_TRUE(CreateAndWait(w));
  EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join(" | ").toStdString();
  EXPECT_GT(progress.count(), 1) << "the progress bar moved";
  EXPECT_TRUE(w.keyLines.isEmpty());

  if (const QByteArray shot = qgetenv("QX_SCREENSHOT"); !shot.isEmpty()) {
    QTest::qWait(200);
    QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    if (screen.isNull() || QGuiApplication::platformName() == "offscreen") screen = w.grab();
    EXPECT_TRUE(screen.save(QString::fromLocal8Bit(shot), "PNG")) << shot.toStdString();
  }

  TQXnetBase net;
  net.SetDirectory(tmp.Dir());
  net.SetCoord(LatLong);
  ASSERT_EQ(net.NWload(), 0);
  EXPECT_EQ(net.LinkMax(), 2831);
  EXPECT_EQ(net.AttributeLoad(true), 0);

  // A key: the files are encrypted and the decryption string form gets its two lines.
  w.Form().KeyForm.KeyText = "4711";
  ASSERT_TRUE(CreateAndWait(w));
  EXPECT_TRUE(w.messages.isEmpty()) << w.messages.join(" | ").toStdString();
  ASSERT_EQ(w.keyLines.size(), 2);
  EXPECT_EQ(w.keyLines[0], "[Net1]");
  EXPECT_TRUE(w.keyLines[1].startsWith("Key=") && w.keyLines[1].size() == 44);
  EXPECT_EQ(Child<QPushButton>(w, "Button2")->text(), "Encryption Settings (On)");
  TQXnetBase encrypted;
  encrypted.SetDirectory(tmp.Dir());
  encrypted.SetCoord(LatLong);
  encrypted.SetEncryptionKey(4711);
  EXPECT_EQ(encrypted.NWload(), 0);
}

// A failure during the build comes back to the window thread as a message, and the window is
// ready for the next build.
TEST(LoomerQt, BuildFailureIsShownAndTheWindowRecovers) {
  App();
  qxtest::TempDir tmp;
  RecordingWindow w;
  w.show();
  w.ChooseSource(QString::fromStdString(tmp.File("missing.shp")));
  EXPECT_EQ(w.messages, QStringList{"Coordinate system could not be determined"});
  w.messages.clear();
  QTest::mouseClick(Child<QPushButton>(w, "Button3"), Qt::LeftButton);
  EXPECT_EQ(w.messages, QStringList{"Please pick a coordinate unit"});
  EXPECT_FALSE(w.Building());
  w.messages.clear();
  w.Form().UnitIndex = XYm;
  ASSERT_TRUE(CreateAndWait(w));
  ASSERT_EQ(w.messages.size(), 1);
  EXPECT_TRUE(w.messages[0].startsWith("Network creation failed: ")) << w.messages[0].toStdString();
}

// The encryption settings form as the user meets it: letters and a minus sign typed into the key
// field do nothing, "Clear" gives 0, and the main form's button says whether a key is set.
TEST(LoomerQt, KeyFieldTakesDigitsOnly) {
  App();
  RecordingWindow w;
  w.show();
  auto* button = Child<QPushButton>(w, "Button2");
  std::string typed;
  bool seen = false;
  // The form is modal: it is worked from inside its own event loop.
  auto work = [&](const char* keys, bool clear) {
    QTimer::singleShot(0, [&, keys, clear] {
      QWidget* form = QApplication::activeModalWidget();
      if (!form) return;
      seen = form->windowTitle() == "Encryption Settings";
      auto* edit = form->findChild<QLineEdit*>("Edit1");
      edit->selectAll();
      QTest::keyClick(edit, Qt::Key_Backspace);
      QTest::keyClicks(edit, keys);
      if (clear)
        for (auto* b : form->findChildren<QPushButton*>())
          if (b->text() == "Clear") b->click();
      typed = edit->text().toStdString();
      for (auto* b : form->findChildren<QPushButton*>())
        if (b->text() == "OK") b->click();
    });
    QTest::mouseClick(button, Qt::LeftButton);
  };
  work("1a2-3 b", false);
  EXPECT_TRUE(seen);
  EXPECT_EQ(typed, "123");
  EXPECT_EQ(w.Form().KeyForm.KeyText, "123");
  EXPECT_EQ(button->text(), "Encryption Settings (On)");
  work("77", true);
  EXPECT_EQ(typed, "0");
  EXPECT_EQ(button->text(), "Encryption Settings (Off)");
}

}  // namespace
