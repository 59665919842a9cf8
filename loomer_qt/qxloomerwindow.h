// The Qt 6 main window of the desktop builder: draws the main form's state and passes the user's
// actions to it. "Create Network" runs on a worker thread; its progress and messages come back
// to the window thread, and the button stays disabled until the build has ended.
#pragma once

#include <QMainWindow>
#include <array>
#include <atomic>
#include <thread>

#include "loomer/qxloomer.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace qx::loomer {

class TLoomerWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit TLoomerWindow(QWidget* parent = nullptr);
  ~TLoomerWindow() override;

  TMainForm& Form() { return form_; }
  // BitBtn1Click after the open dialog: the chosen file becomes the source.
  void ChooseSource(const QString& file);
  bool Building() const { return building_; }

  // How the window speaks to the user; tests replace these.
  virtual void ShowMessage(const QString& text);
  virtual bool AskYesNo(const QString& text);
  // The decryption string form with its lines.
  virtual void ShowKeyLines(const QStringList& lines);

 signals:
  void BuildFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class TWindowUI;
  class TWorkerUI;

  void SelectInput();
  void EncryptionSettings();
  void CreateNetwork();
  void About();
  void Help();
  void FinishBuild(TBuildOutcome outcome);
  // Draws the form's state into the controls.
  void Refresh();

  TMainForm form_;
  std::array<QComboBox*, kComboCount> combos_{};
  QLabel* label1_ = nullptr;
  QLabel* label2_ = nullptr;
  QButtonGroup* units_ = nullptr;
  QCheckBox* network_ = nullptr;
  QCheckBox* node_ = nullptr;
  QCheckBox* locate3D_ = nullptr;
  QCheckBox* tomTom_ = nullptr;
  QPushButton* encryption_ = nullptr;
  QPushButton* create_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QString lastFolder_;
  bool refreshing_ = false;
  bool building_ = false;
  std::thread worker_;
};

}  // namespace qx::loomer
