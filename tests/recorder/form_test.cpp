// The recorder's forms as stored, as FormCreate and the first showing leave them, the splash during the set-up,
// and the panel switches.
#include <QWidget>
#include <algorithm>

#include "gui/surface.h"
#include "recorder_testing.h"
#include "win32/win32.h"

using namespace rectest;

namespace {

// Each test builds its own forms through CreateForms, so SetUp resets the shared test state first
// and TearDown destroys whatever forms the test made.
class RecorderForm : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override { DestroyForms(); }
};

// Checks a control's parent and its bounds, which are relative to that parent. For example, Image1
// at (0, 0) lies at the record panel's corner, not the form's. SCOPED_TRACE names the control, so
// a failure inside the loops below shows which control it was.
void ExpectPlace(const TControl* c, const TControl* parent, int left, int top, int width, int height) {
  SCOPED_TRACE(c->Name());
  EXPECT_EQ(c->Parent(), parent);
  EXPECT_EQ(c->Left(), left);
  EXPECT_EQ(c->Top(), top);
  EXPECT_EQ(c->Width(), width);
  EXPECT_EQ(c->Height(), height);
}

// The caption labels share one font: italic yellow Arial. A negative height is the character
// height in pixels, so -24 is bigger than -12.
void ExpectLabelFont(const TLabel* l, int height) {
  SCOPED_TRACE(l->Name());
  EXPECT_EQ(l->Font()->Name(), "Arial");
  EXPECT_EQ(l->Font()->Height(), height);
  EXPECT_EQ(l->Font()->Style(), FontStyle(fsItalic));
  EXPECT_EQ(l->Font()->Color(), clYellow);
}

// dynamic_cast yields null for any other graphic class and for a picture with no graphic, so both
// of those count as not JPEG.
bool IsJpeg(const TImage* image) { return dynamic_cast<const TJPEGImage*>(image->Picture()->Graphic()) != nullptr; }

// Whether the capture window shows a picture of its driver at its centre.
bool PreviewShown(HWND capWnd) {
  // The pixel at (176, 144) is the middle of a 352 by 288 picture. GetPixel gives CLR_INVALID when
  // that point cannot be read, for example when it is clipped away. The DC is released before
  // returning, on both outcomes.
  HDC dc = GetDC(capWnd);
  if (!dc) return false;
  const bool painted = GetPixel(dc, 176, 144) != CLR_INVALID;
  ReleaseDC(capWnd, dc);
  return painted;
}

}  // namespace

// CreateForms(false) creates the forms without showing them, so only what is stored and what
// FormCreate sets is checked here.
TEST_F(RecorderForm, MainWindowAsStored) {
  TForm1* f = CreateForms(false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Application->MainForm(), f);
  EXPECT_EQ(f->Caption(), "Tarvo MPEG4 Video Capture");
  EXPECT_EQ(f->BorderStyle(), bsDialog);
  EXPECT_EQ(f->BorderIcons(), 1u << biSystemMenu);
  EXPECT_EQ(f->ClientWidth(), 554);
  EXPECT_EQ(f->ClientHeight(), 458);
  EXPECT_EQ(ColorToRGB(f->Color()), 0x00505A64u);
  EXPECT_EQ(f->Position(), poScreenCenter);
  EXPECT_EQ(f->Font()->Name(), "宋体");
  EXPECT_EQ(f->Font()->Height(), -12);
  EXPECT_EQ(f->Font()->Charset(), GB2312_CHARSET);
  // All three handlers must be assigned, because the set-up, the first showing and the teardown
  // tested below run through them.
  EXPECT_TRUE(f->OnCreate && f->OnShow && f->OnDestroy);
}

TEST_F(RecorderForm, ControlsInTheirPlacesSizedToTheirPictures) {
  TForm1* f = CreateForms(false);
  ASSERT_NE(f, nullptr);
  ExpectPlace(f->RecordImage, f, 8, 8, 179, 49);
  ExpectPlace(f->PlayImage, f, 184, 8, 179, 49);
  ExpectPlace(f->ExitBtn, f, 360, 8, 179, 49);
  ExpectPlace(f->Label1, f, 16, 392, 493, 51);
  ExpectPlace(f->RecordPanel, f, 8, 64, 537, 321);
  ExpectPlace(f->Image1, f->RecordPanel, 0, 0, 527, 314);
  // The buttons are 42 high and 48 apart, leaving a 6 pixel gap: 8, 8+48=56, 56+48=104, and so on.
  const int tops[] = {8, 56, 104, 152, 200};
  TPictureButton* recordButtons[] = {f->NewBtn, f->VideoSetupBtn, f->CodecSetupBtn, f->CaptureBtn, f->StopBtn};
  for (int i = 0; i < 5; ++i) ExpectPlace(recordButtons[i], f->RecordPanel, 381, tops[i], 138, 42);
  // Moved onto the record panel by FormCreate: the two take the same place.
  ExpectPlace(f->PlayPanel, f, 8, 64, 545, 321);
  ExpectPlace(f->Image4, f->PlayPanel, 0, 0, 527, 314);
  TPictureButton* playButtons[] = {f->OpenBtn, f->PlayBtn, f->StopPlayBtn};
  for (int i = 0; i < 3; ++i) ExpectPlace(playButtons[i], f->PlayPanel, 381, tops[i], 138, 42);
  // The paint box is exactly one 352 by 288 frame, so played frames are drawn unscaled.
  ExpectPlace(f->PaintBox1, f->PlayPanel, 11, 10, 352, 288);
  EXPECT_EQ(f->CapLabel->Parent(), f->RecordPanel);
  EXPECT_EQ(f->CapFileLabel->Parent(), f->RecordPanel);
  EXPECT_EQ(f->PlayLabel->Parent(), f->PlayPanel);
  EXPECT_EQ(f->PlayFileLabel->Parent(), f->PlayPanel);
  // Both status labels sit at the same spot, one on each panel, so only the label of the visible
  // panel is seen.
  for (TLabel* l : {f->CapLabel, f->PlayLabel}) {
    EXPECT_EQ(l->Left(), 392);
    EXPECT_EQ(l->Top(), 248);
    EXPECT_TRUE(l->AutoSize());
    ExpectLabelFont(l, -24);
  }
  for (TLabel* l : {f->CapFileLabel, f->PlayFileLabel}) {
    EXPECT_EQ(l->Left(), 389);
    EXPECT_EQ(l->Top(), 286);
    ExpectLabelFont(l, -12);
  }

  // Eleven picture buttons and two backgrounds, all JPEG; every button clickable and with the hand cursor.
  for (TPictureButton* b : {f->RecordImage, f->PlayImage, f->ExitBtn, f->NewBtn, f->VideoSetupBtn, f->CodecSetupBtn,
                            f->CaptureBtn, f->StopBtn, f->OpenBtn, f->PlayBtn, f->StopPlayBtn}) {
    SCOPED_TRACE(b->Name());
    EXPECT_TRUE(IsJpeg(b));
    EXPECT_TRUE(b->Enabled());
    EXPECT_EQ(b->Cursor(), crHandPoint);
    EXPECT_TRUE(b->OnClick);
  }
  EXPECT_TRUE(IsJpeg(f->Image1));
  EXPECT_TRUE(IsJpeg(f->Image4));

  for (TPanel* p : {f->RecordPanel, f->PlayPanel}) {
    EXPECT_EQ(p->BevelOuter(), bvNone);
    EXPECT_EQ(p->Color(), f->Color());
  }
  EXPECT_TRUE(f->RecordPanel->Visible());
  EXPECT_FALSE(f->PlayPanel->Visible());

  EXPECT_EQ(f->Label1->Font()->Name(), "Verdana");
  EXPECT_EQ(f->Label1->Font()->Height(), -14);
  EXPECT_EQ(f->Label1->Font()->Color(), clLime);
  // Two line breaks mean the caption has three lines.
  EXPECT_EQ(std::count(f->Label1->Caption().begin(), f->Label1->Caption().end(), '\n'), 2);
}

TEST_F(RecorderForm, FileDialogsAsStored) {
  TForm1* f = CreateForms(false);
  ASSERT_NE(f, nullptr);
  // The cast gives the braced list a single element type, which the range-for needs to deduce an
  // initializer_list.
  for (TOpenDialog* d : {static_cast<TOpenDialog*>(f->SaveDlg), f->OpenDlg}) {
    EXPECT_EQ(d->Filter(), "MPEG4文件(*.mp4)|*.mp4");
    EXPECT_EQ(d->DefaultExt(), "mp4");
  }
  // Only the save dialog asks before overwriting, and only the open dialog requires the file to
  // exist.
  EXPECT_EQ(f->SaveDlg->Options(), OpenOption(ofOverwritePrompt) | OpenOption(ofHideReadOnly) |
                                       OpenOption(ofPathMustExist) | OpenOption(ofEnableSizing));
  EXPECT_EQ(f->OpenDlg->Options(), OpenOption(ofHideReadOnly) | OpenOption(ofPathMustExist) |
                                       OpenOption(ofFileMustExist) | OpenOption(ofEnableSizing));
}

TEST_F(RecorderForm, CreationPreparesBuffersCodecAndEmptyLabels) {
  TForm1* f = CreateForms(false);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Boxes().empty());
  for (TLabel* l : {f->CapLabel, f->CapFileLabel, f->PlayLabel, f->PlayFileLabel}) EXPECT_EQ(l->Text(), "");
  EXPECT_EQ(f->FrameWidth, 352);
  EXPECT_EQ(f->FrameHeight, 288);
  // One picture is 352·288·3 = 304128 bytes. Each buffer is 64 bytes larger, and the zero check
  // covers those extra bytes too.
  ASSERT_EQ(f->FrameBufferSize(), 304192u);
  for (BYTE* buffer : {f->InFrame, f->OutFrame, f->PlayInFrame, f->PlayOutFrame}) {
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(std::all_of(buffer, buffer + 304192, [](BYTE b) { return b == 0; }));
  }
  EXPECT_NE(f->Codec, nullptr);
  // CapStream is read through load(), so it is an atomic pointer.
  EXPECT_EQ(f->CapStream.load(), nullptr);
  EXPECT_EQ(f->PlayStream, nullptr);
  EXPECT_EQ(f->CapWnd, nullptr);  // made when the window is first shown
  // The program's folder, with its separator, as the dialogs' first folder.
  ASSERT_FALSE(f->AppPath.empty());
  EXPECT_EQ(f->AppPath.back(), '/');
  // A match at position 0 means ExeName begins with AppPath.
  EXPECT_EQ(Application->ExeName().rfind(f->AppPath, 0), 0u);
  // Finding no further '/' means AppPath is the program's own folder, not one of its parents.
  EXPECT_EQ(Application->ExeName().find('/', f->AppPath.size()), std::string::npos);
}

TEST_F(RecorderForm, SplashAsStoredAndHiddenAfterCreation) {
  CreateForms(false);
  ASSERT_NE(SplashForm, nullptr);
  EXPECT_EQ(Application->MainForm(), Form1);
  EXPECT_FALSE(SplashForm->Visible());
  EXPECT_EQ(SplashForm->BorderStyle(), bsNone);
  EXPECT_EQ(SplashForm->BorderIcons(), 0);
  // A bsNone border has to reach the Qt widget as a frameless window.
  EXPECT_TRUE(SplashForm->Widget()->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(SplashForm->ClientWidth(), 393);
  EXPECT_EQ(SplashForm->ClientHeight(), 62);
  EXPECT_EQ(ColorToRGB(SplashForm->Color()), 0x00505A64u);
  EXPECT_EQ(SplashForm->Position(), poScreenCenter);
  EXPECT_EQ(SplashForm->Bevel1->Align(), alClient);
  EXPECT_EQ(SplashForm->Bevel1->Shape(), bsBox);
  EXPECT_EQ(SplashForm->Bevel1->Style(), bsLowered);
  // With alClient the bevel fills the whole 393 by 62 client area.
  EXPECT_EQ(SplashForm->Bevel1->Width(), 393);
  EXPECT_EQ(SplashForm->Bevel1->Height(), 62);
  EXPECT_EQ(SplashForm->Label1->Caption(), "Initializing, plesae wait...");
  EXPECT_EQ(SplashForm->Label1->Left(), 78);
  EXPECT_EQ(SplashForm->Label1->Top(), 16);
  ExpectLabelFont(SplashForm->Label1, -21);
}

TEST_F(RecorderForm, FirstShowingSetsUpCaptureBehindTheSplash) {
  // CreateForms(true) also shows the main form, which runs the first-showing set-up.
  TForm1* f = CreateForms(true);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Boxes().empty());
  // While the capture window was made, the splash was up and the cursor was the hourglass; both are gone now.
  TSetUpMoment moment = CaptureWindowMoment();
  ASSERT_TRUE(moment.Seen);
  EXPECT_TRUE(moment.SplashVisible);
  EXPECT_EQ(moment.Cursor, crHourGlass);
  EXPECT_FALSE(SplashForm->Visible());
  EXPECT_EQ(Screen->Cursor(), crDefault);
  EXPECT_TRUE(f->Widget()->isVisible());

  // A child of the form over the record panel at the panel's (11, 9).
  ASSERT_NE(f->CapWnd, nullptr);
  EXPECT_EQ(GetParent(f->CapWnd), f->Handle());
  const QList<QWidget*> children = f->Widget()->findChildren<QWidget*>();
  // The window is placed in form coordinates. The record panel's origin (8, 64) plus the offset
  // (11, 9) gives (19, 73). any_of is used because the form has many child widgets.
  EXPECT_TRUE(std::any_of(children.begin(), children.end(),
                          [](QWidget* w) { return w->geometry() == QRect(8 + 11, 64 + 9, 352, 288); }));

  // The encoder converts from InFormat to OutFormat and the decoder from DecInFormat to
  // DecOutFormat. All four describe a 352 by 288 picture at 24 bits: 352·288·3 = 304128 bytes.
  for (BITMAPINFO* b : {&f->InFormat, &f->OutFormat, &f->DecInFormat, &f->DecOutFormat}) {
    const BITMAPINFOHEADER& h = b->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 352);
    EXPECT_EQ(h.biHeight, 288);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biSizeImage, 304128u);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biClrUsed, 0u);
  }
  const DWORD divx = mmioFOURCC('D', 'I', 'V', 'X');
  EXPECT_EQ(f->InFormat.bmiHeader.biCompression, static_cast<DWORD>(BI_RGB));
  EXPECT_EQ(f->OutFormat.bmiHeader.biCompression, divx);
  EXPECT_EQ(f->DecInFormat.bmiHeader.biCompression, divx);
  EXPECT_EQ(f->DecOutFormat.bmiHeader.biCompression, static_cast<DWORD>(BI_RGB));

  // The capture parameters as written back, read again from the window.
  CAPTUREPARMS p{};
  ASSERT_TRUE(capCaptureGetSetup(f->CapWnd, &p, sizeof p));
  // 40000 microseconds per frame is 25 frames a second.
  EXPECT_EQ(p.dwRequestMicroSecPerFrame, 40000u);
  // A nonzero fYield makes capture run on a background thread. Neither mouse button can abort the
  // capture.
  EXPECT_NE(p.fYield, FALSE);
  EXPECT_EQ(p.fAbortLeftMouse, FALSE);
  EXPECT_EQ(p.fAbortRightMouse, FALSE);

  // The live picture by overlay.
  EXPECT_TRUE(PumpUntil([&] { return PreviewShown(f->CapWnd); }));
}

TEST_F(RecorderForm, MissingDriverIsReportedWhileTheSplashIsUp) {
  // The box must appear while the splash and the hourglass are still up, so it comes from inside
  // the set-up rather than after it.
  TForm1* f = CreateForms(true, "");
  ASSERT_NE(f, nullptr);
  std::vector<TBox> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Error!  Not found video card!");
  EXPECT_EQ(boxes[0].Caption, "error");
  EXPECT_EQ(boxes[0].Type, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_TRUE(boxes[0].SplashVisible);
  EXPECT_EQ(boxes[0].Cursor, crHourGlass);
  // The set-up went on: the window exists, the splash and the hourglass are gone.
  EXPECT_NE(f->CapWnd, nullptr);
  EXPECT_FALSE(SplashForm->Visible());
  EXPECT_EQ(Screen->Cursor(), crDefault);
  // This gives the capture window time to paint before its pixel is sampled.
  PumpFor(100);
  // No live picture: the capture window says why in its place (white text on black), until the play panel
  // takes its place.
  HDC dc = GetDC(f->CapWnd);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetPixel(dc, 2, 2), RGB(0, 0, 0));
  ReleaseDC(f->CapWnd, dc);
  // After the switch the capture window no longer shows the black message area at its centre.
  f->PlayImage->WidgetClicked();
  EXPECT_FALSE(PreviewShown(f->CapWnd));
}

TEST_F(RecorderForm, PanelSwitchesDisconnectAndReconnectTheDriver) {
  TForm1* f = CreateForms(true);
  ASSERT_NE(f, nullptr);
  // The overlay appears asynchronously, so the test waits for it before switching.
  ASSERT_TRUE(PumpUntil([&] { return PreviewShown(f->CapWnd); }));

  f->PlayImage->WidgetClicked();
  EXPECT_TRUE(f->PlayPanel->Visible());
  EXPECT_FALSE(f->RecordPanel->Visible());
  // Disconnected: the preview is gone, so the play panel shows through, and there is nothing to disconnect.
  EXPECT_FALSE(PreviewShown(f->CapWnd));
  // This returns false because the play panel switch has already disconnected the driver.
  EXPECT_FALSE(capDriverDisconnect(f->CapWnd));
  PumpFor(100);
  EXPECT_FALSE(PreviewShown(f->CapWnd));

  f->RecordImage->WidgetClicked();
  EXPECT_TRUE(f->RecordPanel->Visible());
  EXPECT_FALSE(f->PlayPanel->Visible());
  EXPECT_TRUE(PumpUntil([&] { return PreviewShown(f->CapWnd); }));
  // A second switch to the record panel connects again without a message.
  f->RecordImage->WidgetClicked();
  EXPECT_TRUE(Boxes().empty());

  // Neither switch touches a button.
  for (TPictureButton* b : {f->NewBtn, f->VideoSetupBtn, f->CodecSetupBtn, f->CaptureBtn, f->StopBtn, f->OpenBtn,
                            f->PlayBtn, f->StopPlayBtn})
    EXPECT_TRUE(b->Enabled()) << b->Name();
}

TEST_F(RecorderForm, SetupButtonsOpenTheDriversAndTheCodecsDialogs) {
  TForm1* f = CreateForms(true);
  ASSERT_NE(f, nullptr);
  // Unattended, each dialog answers at once as if accepted; the form keeps its own formats.
  f->VideoSetupBtn->WidgetClicked();
  ClearCodecLog();
  f->CodecSetupBtn->WidgetClicked();
  EXPECT_EQ(CountMessages(ICM_CONFIGURE), 2);  // the query, then the dialog
  // The codec dialog leaves the form's own input format unchanged at 352 wide.
  EXPECT_EQ(f->InFormat.bmiHeader.biWidth, 352);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(RecorderForm, WithoutACodecTheCodecButtonDoesNothing) {
  // The fault is set before creation, so opening the codec fails inside the set-up.
  GFaults.NoCodec = true;
  TForm1* f = CreateForms(true);
  ASSERT_NE(f, nullptr);
  std::vector<TBox> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // This failure is shown with an empty caption and a plain MB_OK, unlike the driver error.
  EXPECT_EQ(boxes[0].Text, "Error Init compressor");
  EXPECT_EQ(boxes[0].Caption, "");
  EXPECT_EQ(boxes[0].Type, static_cast<UINT>(MB_OK));
  EXPECT_EQ(f->Codec, nullptr);
  ClearCodecLog();
  f->CodecSetupBtn->WidgetClicked();
  // Because the query fails, the dialog is never sent.
  EXPECT_EQ(CountMessages(ICM_CONFIGURE), 1);  // the query only, which fails
  // The count stays at one, so the click adds no message box.
  EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(RecorderForm, ExitClosesTheMainForm) {
  TForm1* f = CreateForms(true);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(Application->Terminated());
  // Closing the main form ends the application, which Terminated then reports.
  f->ExitBtn->WidgetClicked();
  EXPECT_TRUE(Application->Terminated());
}
