// The object behind a capture window: the connected driver, the format, the capture parameters, the callback
// and the overlay, and the driver thread that reads frames, calls the callback and paints the preview.
// Internal to platform/vfw; the window procedure (capture_window.cpp) turns the cap* messages into these calls,
// on the window's own thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "vfw/capture.h"

class TCaptureWindow {
 public:
  explicit TCaptureWindow(HWND hwnd);
  ~TCaptureWindow();
  TCaptureWindow(const TCaptureWindow&) = delete;
  TCaptureWindow& operator=(const TCaptureWindow&) = delete;

  BOOL SetCallback(CAPVIDEOCALLBACK callback);
  BOOL Connect(int index);
  BOOL Disconnect();
  BOOL SetFormat(const BITMAPINFOHEADER* bi, UINT size);
  BOOL GetSetup(CAPTUREPARMS* parms, UINT size) const;
  BOOL SetSetup(const CAPTUREPARMS* parms, UINT size);
  BOOL SetOverlay(bool on);
  BOOL StartStreaming();
  BOOL Stop();
  BOOL SourceDialog();
  BOOL FormatDialog();
  BOOL DisplayDialog();

  // What the window holds, for its dialogs and tests.
  bool Connected() const;
  TVideoFormat Format() const;

  static CAPTUREPARMS DefaultSetup();

 private:
  void StartThread();
  void StopThread();
  void UpdateThread();  // runs the thread exactly while a driver is connected and overlay or streaming is on
  void ThreadMain();
  void Paint(const uint8_t* frame, const TVideoFormat& format);
  // The reason in place of the picture, for a user without a terminal; any thread, not under FLock.
  void ShowFailure(const std::string& text, const TVideoFormat& format);
  void ReleasePreview();
  void ClearFailure();  // takes away a failure picture that no driver will paint over
  bool ReformatDriver(const TVideoFormat& format);
  void RestoreMode(TCaptureDriver& driver, int index);  // before the driver's thread starts

  const HWND FHwnd;
  std::mutex FPaintLock;  // taken before FLock: a preview picture and the clearing of the surface
  mutable std::mutex FLock;
  std::condition_variable FIdle;  // a callback has returned
  std::unique_ptr<TCaptureDriver> FDriver;
  int FIndex = -1;
  TVideoFormat FFormat;
  CAPTUREPARMS FSetup;
  CAPVIDEOCALLBACK FCallback = nullptr;
  bool FOverlay = false;
  bool FStreaming = false;
  bool FInCallback = false;
  // The driver failed while capturing: it stays so, without a thread, until a connect opens the device again.
  bool FFailed = false;
  bool FFailureShown = false;  // the surface shows why the driver failed or could not connect
  int64_t FStreamStart = 0;
  // The camera mode last chosen in the format dialog, and the device it belongs to (empty: the driver's own
  // choice). It goes with the device: a connect that opens that device again captures in it again. The window's
  // thread's alone.
  TCameraMode FChosenMode;
  std::string FChosenAt;

  // The driver thread; FRun is its licence to go on. The driver and the frame buffer are the thread's alone
  // while it runs: the window's thread changes them only with the thread stopped.
  std::thread FThread;
  std::thread::id FThreadId;
  bool FRun = false;
  int FWakeFd = -1;
  std::vector<uint8_t> FFrame;
  VIDEOHDR FHeader{};

  // The preview's device context, the driver thread's alone.
  HDC FDc = nullptr;
  int64_t FNextDcTry = 0;
  std::vector<uint8_t> FPreview;  // a 32-bit frame made 24-bit for painting
};

// The dialogs of the capture window (capture_dialogs.cpp): each returns whether the user accepted.
struct TSourceChoice {
  std::vector<std::string> Devices;  // the driver table, described
  int Device = 0;
  std::vector<std::string> Inputs;  // of the connected device
  int Input = 0;
};
bool RunSourceDialog(TSourceChoice& choice);
struct TFormatChoice {
  std::vector<std::string> Modes;  // what the camera can capture
  int Mode = -1;                   // chosen among them; -1: the driver's own choice
  std::string OwnChoice;           // what that captures
  std::string Receives;            // the format the program set, which no choice here changes
};
bool RunFormatDialog(TFormatChoice& choice);
bool RunDisplayDialog(bool& overlay);
