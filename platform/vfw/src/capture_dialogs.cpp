// The capture driver's three modal dialogs (Qt): source (device and input), format (what the camera captures;
// the program's format is only shown) and display (the live picture). They edit plain values; the capture
// window applies what was accepted.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "capture_window.h"

namespace {

// A dialog with a form and OK/Cancel; returns whether OK was chosen.
bool RunForm(const char* caption, QFormLayout* form, QDialog& dialog) {
  dialog.setWindowTitle(caption);
  dialog.setModal(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace

bool RunSourceDialog(TSourceChoice& choice) {
  QDialog dialog;
  auto* form = new QFormLayout;
  auto* device = new QComboBox;
  for (auto& d : choice.Devices) device->addItem(QString::fromStdString(d));
  device->setCurrentIndex(choice.Device);
  form->addRow("Device:", device);
  auto* input = new QComboBox;
  for (auto& i : choice.Inputs) input->addItem(QString::fromStdString(i));
  input->setCurrentIndex(choice.Input);
  form->addRow("Input:", input);
  // The inputs listed are the connected device's; another device starts on its first input.
  const int connected = choice.Device;
  QObject::connect(device, &QComboBox::currentIndexChanged, input,
                   [input, connected](int index) { input->setEnabled(index == connected); });
  if (!RunForm("Video Source", form, dialog)) return false;
  choice.Device = device->currentIndex();
  choice.Input = choice.Device == connected ? input->currentIndex() : 0;
  return true;
}

bool RunFormatDialog(TFormatChoice& choice) {
  QDialog dialog;
  auto* form = new QFormLayout;
  auto* capture = new QComboBox;
  capture->addItem(QString::fromStdString("The driver's choice: " + choice.OwnChoice));
  for (auto& m : choice.Modes) capture->addItem(QString::fromStdString(m));
  capture->setCurrentIndex(choice.Mode + 1);
  capture->setEnabled(!choice.Modes.empty());
  form->addRow("Capture:", capture);
  auto* receives = new QLabel(QString::fromStdString(
      choice.Receives + ". Every picture is cropped to this shape and scaled to this size: a choice above changes "
                        "what the camera captures, never what the program receives."));
  receives->setWordWrap(true);
  form->addRow("The program receives:", receives);
  if (!RunForm("Video Format", form, dialog)) return false;
  choice.Mode = capture->currentIndex() - 1;
  return true;
}

bool RunDisplayDialog(bool& overlay) {
  QDialog dialog;
  auto* form = new QFormLayout;
  auto* show = new QCheckBox("Show the live picture in the capture window");
  show->setChecked(overlay);
  form->addRow(show);
  if (!RunForm("Video Display", form, dialog)) return false;
  overlay = show->isChecked();
  return true;
}
