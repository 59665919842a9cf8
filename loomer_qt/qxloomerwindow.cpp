/*
 * Runs the desktop window over form_, the object that holds the state. Control signals write the
 * user's choices into form_, and Refresh copies form_ back into the controls, with refreshing_
 * raised so the copy is not taken for input. CreateNetwork gets a plan from form_ and starts
 * worker_ on it; FinishBuild later joins that thread and frees the button. Code that speaks to the
 * user does so through a TLoomerUI: TWindowUI calls the window directly, TWorkerUI marshals from
 * the build's thread. building_ holds off a second build, and closing, until FinishBuild has run.
 */
#include "loomer_qt/qxloomerwindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

#include "common/platform/qxplatform.h"

namespace qx::loomer {

namespace {

// Both directions use UTF-8, so a std::string given to Q must hold UTF-8; other bytes would be
// replaced, and a path made from them would no longer match its file.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// The open dialog's filter: the names in both cases, since Linux file names keep theirs.
QString OpenFilter() {
  QStringList out;
  for (const QString& part : QString(TMainForm::kOpenFilter).split('|').mid(0)) out << part;
  QStringList filters;
  // The parts come in pairs, a name and its patterns: "Maps|*.AB;*.CD" becomes "Maps (*.AB *.ab
  // *.CD *.cd)". A last name without patterns is left out, which also keeps out[i + 1] in range.
  for (int i = 0; i + 1 < out.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : out[i + 1].split(';')) patterns << p << p.toLower();
    filters << out[i] + " (" + patterns.join(' ') + ")";
  }
  // Qt separates the entries of a file dialog's filter with two semicolons.
  return filters.join(";;");
}

// The key field takes digits and backspace; every other typed key is dropped.
class TKeyFilter : public QObject {
 public:
  using QObject::QObject;
  // Returning true eats the key, false lets the edit have it. Keys without printable text, such as
  // the arrows, Tab or Ctrl+C, go on to the base class and still work.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      const QString text = key->text();
      if (key->key() == Qt::Key_Backspace) return false;
      if (!text.isEmpty() && text[0].isPrint()) {
        const char32_t c = text.toUcs4().value(0);
        return !TKeyForm::KeyAccepted(c);
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

// Calls from the window thread itself.
class TLoomerWindow::TWindowUI : public TLoomerUI {
 public:
  // Made on the stack for one action at a time, so the reference does not outlive the window. It
  // touches widgets directly and therefore belongs on the window thread.
  explicit TWindowUI(TLoomerWindow& w) : w_(w) {}
  void Message(const std::string& text) override { w_.ShowMessage(Q(text)); }
  bool Confirm(const std::string& text) override { return w_.AskYesNo(Q(text)); }
  void Progress(int32_t percent) override { w_.progress_->setValue(percent); }
  void OpenURL(const std::string& url) override { QDesktopServices::openUrl(QUrl(Q(url))); }

 private:
  TLoomerWindow& w_;
};

// Calls from the build's thread: marshalled to the window; messages wait for the user.
class TLoomerWindow::TWorkerUI : public TLoomerUI {
 public:
  explicit TWorkerUI(TLoomerWindow& w) : w_(w) {}
  // The build sleeps until the user has closed the box, so messages keep the order of its steps.
  // Calling this on the window thread itself would deadlock, because the thread would wait for its
  // own event loop.
  void Message(const std::string& text) override {
    TLoomerWindow* w = &w_;
    QMetaObject::invokeMethod(
        w, [w, t = Q(text)] { w->ShowMessage(t); }, Qt::BlockingQueuedConnection);
  }
  bool Confirm(const std::string& text) override {
    bool yes = false;
    // Capturing by reference works because the blocking call keeps this frame, with text and yes,
    // alive until the answer is in. A plain queued call would write into a dead frame.
    QMetaObject::invokeMethod(
        &w_, [&] { yes = w_.AskYesNo(Q(text)); }, Qt::BlockingQueuedConnection);
    return yes;
  }
  void Progress(int32_t percent) override {
    // Only changes are sent, so a chatty build does not flood the window's queue.
    if (percent == last_.exchange(percent)) return;
    // The call runs after this object may be gone: it holds the window only.
    TLoomerWindow* w = &w_;
    // Queued and not blocking, so the build does not wait for the bar to be redrawn.
    QMetaObject::invokeMethod(
        w, [w, percent] { w->progress_->setValue(percent); }, Qt::QueuedConnection);
  }
  void OpenURL(const std::string& url) override {
    // The text is copied into the call, since the caller's string may be gone by the time the
    // window thread gets to it.
    QMetaObject::invokeMethod(
        &w_, [u = Q(url)] { QDesktopServices::openUrl(QUrl(u)); }, Qt::QueuedConnection);
  }

 private:
  TLoomerWindow& w_;
  // Starts outside the bar's 0 to 100, so a first report of 0 is sent as well. Reports of 10, 10,
  // 11 send 10 and 11.
  std::atomic<int32_t> last_{-1};
};

TLoomerWindow::TLoomerWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(TMainForm::kCaption);
  // A failed load leaves its text in Settings.Error, which is shown at the end of this
  // constructor.
  form_.Settings = LoadSettings(SettingsPath());
  lastFolder_ = Q(platform::ProgramFolder());

  QMenu* file = menuBar()->addMenu("File");
  QAction* about = file->addAction("About");
  about->setObjectName("Version1");
  connect(about, &QAction::triggered, this, &TLoomerWindow::About);
  QAction* exit = file->addAction("Exit");
  exit->setObjectName("Exit1");
  connect(exit, &QAction::triggered, this, &QWidget::close);
  QAction* help = menuBar()->addAction("Help");
  help->setObjectName("Help1");
  help->setShortcut(QKeySequence(Qt::Key_F1));
  connect(help, &QAction::triggered, this, &TLoomerWindow::Help);

  auto* central = new QWidget(this);
  auto* top = new QVBoxLayout(central);

  auto* select = new QPushButton("Select Input", central);
  select->setObjectName("BitBtn1");
  connect(select, &QPushButton::clicked, this, &TLoomerWindow::SelectInput);
  label1_ = new QLabel(central);
  label1_->setObjectName("Label1");
  label2_ = new QLabel(central);
  label2_->setObjectName("Label2");
  auto* sourceRow = new QHBoxLayout;
  sourceRow->addWidget(select);
  auto* labels = new QVBoxLayout;
  labels->addWidget(label1_);
  labels->addWidget(label2_);
  sourceRow->addLayout(labels, 1);
  top->addLayout(sourceRow);

  auto* unitBox = new QGroupBox("Coordinate unit", central);
  unitBox->setObjectName("RadioGroup1");
  auto* unitGrid = new QGridLayout(unitBox);
  units_ = new QButtonGroup(this);
  for (int i = 0; i < static_cast<int>(kUnitItems.size()); ++i) {
    auto* r = new QRadioButton(kUnitItems[static_cast<size_t>(i)], unitBox);
    // The button's id is its index in kUnitItems, so idToggled hands over the value that UnitIndex
    // stores.
    units_->addButton(r, i);
    // Four to a row: item 5 goes to row 1, column 1.
    unitGrid->addWidget(r, i / 4, i % 4);
  }
  // A change of unit fires twice, off for the old button and on for the new one; only the second
  // counts. Changes that Refresh makes are skipped.
  connect(units_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (on && !refreshing_) form_.UnitIndex = id;
  });
  top->addWidget(unitBox);

  auto* fields = new QGridLayout;
  // Makes the label and box for form_.Combos[k] and files the box under the same k. Each pair
  // takes two grid columns, which is why the right-hand list starts at column 2.
  auto makeCombo = [&](int k, QWidget* owner, QGridLayout* grid, int row, int column) {
    auto* label = new QLabel(kCombos[static_cast<size_t>(k)].Label, owner);
    auto* combo = new QComboBox(owner);
    combo->setObjectName(kCombos[static_cast<size_t>(k)].Name);
    combo->setMinimumContentsLength(16);
    label->setBuddy(combo);
    grid->addWidget(label, row, column);
    grid->addWidget(combo, row, column + 1);
    combos_[static_cast<size_t>(k)] = combo;
    // k is captured by value, as the connection outlives this call. The signal also fires when
    // Refresh clears or refills a box, with index -1 on a clear; without the guard that would wipe
    // the selection in form_.
    connect(combo, &QComboBox::currentIndexChanged, this, [this, k](int index) {
      if (!refreshing_) form_.Combos[static_cast<size_t>(k)].ItemIndex = index;
    });
  };
  // The order here is only the order on screen. These two lists and the two node boxes below must
  // together cover all of combos_, because Refresh uses each pointer without a null check.
  const int leftColumn[] = {AttributeCombo, ZFromCombo,     ZToCombo,       RoadNameCombo1,
                            RoadNameCombo2, RoadNameCombo3, HierarchyCombo, ExternalCombo};
  const int rightColumn[] = {LimitCombo1, LimitCombo2, LimitCombo3, LimitCombo4, LimitCombo5, LimitCombo6};
  int row = 0;
  for (int k : leftColumn) makeCombo(k, central, fields, row++, 0);
  row = 0;
  for (int k : rightColumn) makeCombo(k, central, fields, row++, 2);
  combos_[AttributeCombo]->setToolTip("This field is mandatory !");
  top->addLayout(fields);

  network_ = new QCheckBox("Create main network files", central);
  network_->setObjectName("NetworkCheckBox");
  node_ = new QCheckBox("Create node layer", central);
  node_->setObjectName("NodeCheckBox");
  tomTom_ = new QCheckBox("TomTom netbclass field", central);
  tomTom_->setObjectName("CheckBox1");
  // clicked, unlike toggled, is not emitted by setChecked, so Refresh cannot trigger this and no
  // guard is needed. The redraw shows whatever else the setter changed in the form.
  connect(network_, &QCheckBox::clicked, this, [this](bool on) {
    form_.SetNetworkChecked(on);
    Refresh();
  });
  connect(node_, &QCheckBox::clicked, this, [this](bool on) { form_.NodeChecked = on; });
  connect(tomTom_, &QCheckBox::clicked, this, [this](bool on) { form_.TomTomChecked = on; });
  auto* checks = new QHBoxLayout;
  checks->addWidget(network_);
  checks->addWidget(node_);
  checks->addWidget(tomTom_);
  top->addLayout(checks);

  auto* panel = new QFrame(central);
  panel->setObjectName("Panel1");
  panel->setFrameShape(QFrame::StyledPanel);
  auto* panelGrid = new QGridLayout(panel);
  locate3D_ = new QCheckBox("Locate 3D nodes", panel);
  locate3D_->setObjectName("Locate3DCheckBox");
  connect(locate3D_, &QCheckBox::clicked, this, [this](bool on) {
    form_.SetLocate3DChecked(on);
    Refresh();
  });
  panelGrid->addWidget(locate3D_, 0, 0, 1, 2);
  makeCombo(FromNodeCombo, panel, panelGrid, 1, 0);
  makeCombo(ToNodeCombo, panel, panelGrid, 2, 0);
  top->addWidget(panel);

  encryption_ = new QPushButton(central);
  encryption_->setObjectName("Button2");
  connect(encryption_, &QPushButton::clicked, this, &TLoomerWindow::EncryptionSettings);
  create_ = new QPushButton("Create Network", central);
  create_->setObjectName("Button3");
  connect(create_, &QPushButton::clicked, this, &TLoomerWindow::CreateNetwork);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(encryption_);
  buttons->addStretch(1);
  buttons->addWidget(create_);
  top->addLayout(buttons);

  progress_ = new QProgressBar(central);
  progress_->setObjectName("ProgressBar1");
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  progress_->setVisible(false);
  top->addWidget(progress_);

  setCentralWidget(central);
  Refresh();
  if (!form_.Settings.Error.empty()) {
    const QString why = Q(form_.Settings.Error);
    // Queued, so the box opens once the event loop runs and not inside the constructor, where the
    // virtual ShowMessage could not yet reach an override in a derived class.
    QMetaObject::invokeMethod(
        this, [this, why] { ShowMessage(why); }, Qt::QueuedConnection);
  }
}

TLoomerWindow::~TLoomerWindow() {
  // Destroying a std::thread that is still joinable ends the program.
  if (worker_.joinable()) worker_.join();
}

// Copies the whole of form_ into the controls, so an action only has to change form_ and call
// this. It needs every control to exist, hence its place at the end of the constructor.
void TLoomerWindow::Refresh() {
  refreshing_ = true;
  label1_->setText(Q(form_.Label1));
  label2_->setText(Q(form_.Label2));
  if (form_.UnitIndex >= 0 && units_->button(form_.UnitIndex)) {
    units_->button(form_.UnitIndex)->setChecked(true);
  } else if (QAbstractButton* b = units_->checkedButton()) {
    // An exclusive group will not let its checked button be unchecked, so the rule is lifted for a
    // moment when the form has no unit.
    units_->setExclusive(false);
    b->setChecked(false);
    units_->setExclusive(true);
  }
  for (size_t k = 0; k < combos_.size(); ++k) {
    QStringList items;
    for (const auto& s : form_.Combos[k].Items) items << Q(s);
    QComboBox* c = combos_[k];
    // The list is refilled only when its count or a text differs, which spares unchanged boxes a
    // clear and rebuild on each redraw.
    bool same = c->count() == items.size();
    for (int i = 0; same && i < items.size(); ++i) same = c->itemText(i) == items[i];
    if (!same) {
      c->clear();
      c->addItems(items);
    }
    // Must follow the refill, since an index can only be selected once its item exists. An index
    // of -1 shows no selection.
    c->setCurrentIndex(form_.Combos[k].ItemIndex);
    c->setEnabled(form_.Combos[k].Enabled);
  }
  network_->setChecked(form_.NetworkChecked);
  node_->setChecked(form_.NodeChecked);
  node_->setEnabled(form_.NodeEnabled);
  locate3D_->setChecked(form_.Locate3DChecked);
  tomTom_->setChecked(form_.TomTomChecked);
  encryption_->setText(Q(form_.EncryptionCaption()));
  create_->setEnabled(!building_);
  refreshing_ = false;
}

// The box runs its own event loop, so queued calls, such as progress from the build, still get
// through while it is open.
void TLoomerWindow::ShowMessage(const QString& text) { QMessageBox::information(this, windowTitle(), text); }

bool TLoomerWindow::AskYesNo(const QString& text) {
  // Closing the question without choosing counts as No.
  return QMessageBox::question(this, windowTitle(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TLoomerWindow::ShowKeyLines(const QStringList& lines) {
  // The dialog lives on the stack and owns its children, so they go with it when exec has
  // returned. The flags ask for a title bar without the usual buttons.
  QDialog d(this, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
  d.setObjectName("Form3");
  d.setWindowTitle("Decryption String");
  d.setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(&d);
  layout->addWidget(new QLabel("Add this line to your qxcorvane.ini file:", &d));
  auto* memo = new QPlainTextEdit(&d);
  memo->setObjectName("Memo1");
  memo->setPlainText(lines.join('\n'));
  layout->addWidget(memo);
  auto* ok = new QPushButton("OK", &d);
  connect(ok, &QPushButton::clicked, &d, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
  d.resize(420, 160);
  d.exec();
}

void TLoomerWindow::ChooseSource(const QString& file) {
  TWindowUI ui(*this);
  form_.ChooseSource(S(file), ui);
  // The next open dialog starts where this file was found, whatever the form made of the file.
  lastFolder_ = QFileInfo(file).absolutePath();
  Refresh();
}

void TLoomerWindow::SelectInput() {
  // The result is empty when the user cancels, and the current source then stays.
  const QString file = QFileDialog::getOpenFileName(this, QString(), lastFolder_, OpenFilter());
  if (!file.isEmpty()) ChooseSource(file);
}

void TLoomerWindow::EncryptionSettings() {
  QDialog d(this, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
  d.setObjectName("Form2");
  d.setWindowTitle("Encryption Settings");
  auto* layout = new QGridLayout(&d);
  layout->addWidget(new QLabel("Encryption Key (0 = No encryption)", &d), 0, 0, 1, 3);
  auto* edit = new QLineEdit(Q(form_.KeyForm.KeyText), &d);
  edit->setObjectName("Edit1");
  // The edit is the filter's parent and deletes it; the filter itself keeps no state.
  edit->installEventFilter(new TKeyFilter(edit));
  layout->addWidget(edit, 1, 0, 1, 3);
  layout->addWidget(new QLabel("Type in an integer, if you need encrypted binary files", &d), 2, 0, 1, 3);
  auto* random = new QPushButton("Random Key", &d);
  auto* clear = new QPushButton("Clear", &d);
  auto* ok = new QPushButton("OK", &d);
  connect(random, &QPushButton::clicked, &d, [&] {
    form_.KeyForm.RandomKey();
    edit->setText(Q(form_.KeyForm.KeyText));
  });
  // Clear changes the field only; KeyText follows when the dialog has closed.
  connect(clear, &QPushButton::clicked, &d, [&] { edit->setText("0"); });
  connect(ok, &QPushButton::clicked, &d, &QDialog::accept);
  layout->addWidget(random, 3, 0);
  layout->addWidget(clear, 3, 1);
  layout->addWidget(ok, 3, 2);
  d.exec();
  // Runs after exec however the dialog was closed, so Escape keeps the typed text just as OK does.
  // Refresh then updates the button's caption, which comes from the form.
  form_.KeyForm.KeyText = S(edit->text());
  Refresh();
}

void TLoomerWindow::CreateNetwork() {
  if (building_) return;
  TWindowUI ui(*this);
  TBuildPlan plan;
  // On false nothing has been changed yet, so the window simply stays ready.
  if (!form_.PrepareBuild(ui, plan)) return;
  building_ = true;
  Refresh();
  progress_->setValue(0);
  progress_->setVisible(true);
  // Override cursors form a stack; this one is taken off by the single restore in FinishBuild.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Assigning to a thread that is still joinable would end the program. After a normal build
  // FinishBuild has already joined it.
  if (worker_.joinable()) worker_.join();
  // The plan is copied, because the local one is gone as soon as this function returns. The thread
  // also uses this, so the window has to outlive it; the destructor's join sees to that.
  worker_ = std::thread([this, plan] {
    TWorkerUI ui(*this);
    TBuildOutcome outcome;
    try {
      outcome = RunBuild(plan, ui);
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the program. Here it becomes a message,
      // and the default outcome still goes to FinishBuild, so the window is unlocked after a
      // failed build too.
      ui.Message(e.what());
    }
    // Must be queued: FinishBuild joins this thread, and a blocking call would leave each waiting
    // for the other. It also lands behind the progress calls already queued.
    QMetaObject::invokeMethod(
        this, [this, outcome = std::move(outcome)] { FinishBuild(outcome); }, Qt::QueuedConnection);
  });
}

void TLoomerWindow::FinishBuild(TBuildOutcome outcome) {
  // The wait is short, as posting this call was the thread's last step.
  if (worker_.joinable()) worker_.join();
  progress_->setVisible(false);
  QApplication::restoreOverrideCursor();
  // Cleared before Refresh, which sets the button from it. The signal comes last, after the user
  // has closed the key lines.
  building_ = false;
  Refresh();
  if (!outcome.KeyLines.empty()) {
    QStringList lines;
    for (const auto& l : outcome.KeyLines) lines << Q(l);
    ShowKeyLines(lines);
  }
  emit BuildFinished();
}

void TLoomerWindow::closeEvent(QCloseEvent* event) {
  // The build holds the network folder's files open; it is not cut off halfway.
  if (building_) {
    event->ignore();
    ShowMessage("The network is still being built; the window closes when the build has ended.");
    return;
  }
  event->accept();
}

void TLoomerWindow::About() {
  QDialog d(this);
  d.setObjectName("Form4");
  d.setWindowTitle(kAboutCaption);
  auto* layout = new QVBoxLayout(&d);
  auto* logo = new QPushButton("QX Corvane", &d);
  logo->setObjectName("Image1");
  logo->setFlat(true);
  logo->setCursor(Qt::PointingHandCursor);
  logo->setToolTip("Click to visit Tessarin website");
  QFont big = logo->font();
  big.setPointSize(big.pointSize() * 2);
  logo->setFont(big);
  connect(logo, &QPushButton::clicked, &d, [this] {
    // A click does nothing when IsHttpsSite turns the configured address down.
    if (IsHttpsSite(form_.Settings.UpdateSite)) QDesktopServices::openUrl(QUrl(Q(form_.Settings.UpdateSite)));
  });
  layout->addWidget(logo);
  auto* version = new QLabel(kVersionLabel, &d);
  version->setObjectName("Label1");
  QFont bold = version->font();
  bold.setBold(true);
  version->setFont(bold);
  layout->addWidget(version, 0, Qt::AlignHCenter);
  auto* check = new QPushButton("Check for newer versions", &d);
  check->setObjectName("Button2");
  connect(check, &QPushButton::clicked, &d, [this] {
    // CheckVersion is called on the window thread, so the direct TWindowUI fits here.
    TWindowUI ui(*this);
    TVersionSite site;
    site.UpdateSite = form_.Settings.UpdateSite;
    CheckVersion(site, kProgramName, kProgramVersion, ui);
  });
  layout->addWidget(check);
  auto* ok = new QPushButton("OK", &d);
  ok->setObjectName("Button1");
  connect(ok, &QPushButton::clicked, &d, &QDialog::accept);
  layout->addWidget(ok);
  d.exec();
}

void TLoomerWindow::Help() {
  const QString path = Q(HelpFilePath());
  if (!QFileInfo::exists(path)) {
    ShowMessage("The help file " + path + " was not found.");
    return;
  }
  // fromLocalFile makes a proper file URL, so a space or # in the path stays part of the name.
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace qx::loomer
