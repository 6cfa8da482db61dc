// The V4L2 capture driver: the camera captures in one of its own modes (pixel format and size), the user's
// choice from the format dialog or else the driver's own (the smallest size whose middle covers the format, so
// that pictures are scaled down, not up, in the pixel format libv4lconvert would take for it). libv4lconvert
// turns a taken picture (MJPEG, YUYV and the other YUV layouts) into BGR24; TFrameConverter then crops and
// scales that to the format, with its depth and row order. Memory-mapped streaming with a few buffers; the
// camera runs at its own rate, and the requested interval, measured on the buffers' own timestamps, caps what
// is delivered (only the pictures taken are converted). A camera that stops delivering without an error
// counts as failed after kStallNs.
#include <fcntl.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "driver.h"
#include "frame_convert.h"

namespace {

constexpr unsigned kBufferCount = 4;
// So long without a usable picture while streaming, and the camera has stopped. Webcams may take a second or
// two to deliver the first picture, and slow down to a few a second in the dark.
constexpr int64_t kStallNs = 5'000'000'000;
// Between two dequeues that failed one after the other: a device that fails every one must not have the
// capture thread spin until the stall check ends it.
constexpr int64_t kRetryPauseNs = 10'000'000;

std::string ErrorText(int error) {
  switch (error) {
    case EBUSY: return "the device is busy (another program is using it)";
    case EACCES:
    case EPERM: return "permission denied (the user needs access to the device, usually the group video)";
    case ENOENT: return "no such device";
    case ENODEV:
    case ENXIO: return "the device is gone";
    default: return std::strerror(error);
  }
}

int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ::ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

struct TCameraSize {
  uint32_t Width, Height;
};

bool IsCompressed(uint32_t pixelFormat) {
  return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

// Whether a compressed picture holds the marker that ends a JPEG image (FF D9), padding after it allowed. A
// picture the camera cut short lacks it, and libv4lconvert would still make a whole picture of it, grey below
// the cut.
bool HasJpegEnd(const uint8_t* picture, uint32_t bytes) {
  for (uint32_t i = bytes; i >= 2; --i)
    if (picture[i - 2] == 0xFF && picture[i - 1] == 0xD9) return true;
  return false;
}

// The camera's pixel formats that libv4lconvert turns into BGR24 (of those a webcam may offer).
bool Convertible(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV: case V4L2_PIX_FMT_YVYU: case V4L2_PIX_FMT_UYVY: case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420: case V4L2_PIX_FMT_YVU420: case V4L2_PIX_FMT_RGB24: case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB565: case V4L2_PIX_FMT_GREY: case V4L2_PIX_FMT_MJPEG: case V4L2_PIX_FMT_JPEG:
    case V4L2_PIX_FMT_SBGGR8: case V4L2_PIX_FMT_SGBRG8: case V4L2_PIX_FMT_SGRBG8: case V4L2_PIX_FMT_SRGGB8:
      return true;
    default:
      return false;
  }
}

// Every mode the camera lists in a pixel format that can be converted, in the camera's order.
std::vector<TCameraMode> CameraModes(int fd) {
  std::vector<TCameraMode> modes;
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    if (!Convertible(d.pixelformat)) continue;
    const std::string name = reinterpret_cast<const char*>(d.description);
    auto add = [&](uint32_t w, uint32_t h) {
      if (w == 0 || h == 0 || w > kMaxFrameSide * 4u || h > kMaxFrameSide * 4u) return;
      modes.push_back({d.pixelformat, name, static_cast<int>(w), static_cast<int>(h)});
    };
    for (uint32_t j = 0; j < 256; ++j) {
      v4l2_frmsizeenum s{};
      s.index = j;
      s.pixel_format = d.pixelformat;
      if (Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) < 0) break;
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add(s.discrete.width, s.discrete.height);
        continue;
      }
      // A range (rare in webcams): its two ends.
      add(s.stepwise.min_width, s.stepwise.min_height);
      add(s.stepwise.max_width, s.stepwise.max_height);
      break;
    }
  }
  return modes;
}

// The smallest camera size whose middle part at the format's aspect ratio still covers the format, so that
// the picture is scaled down, never up; else the largest. {0, 0} when the camera lists none.
TCameraSize ChooseCameraSize(const std::vector<TCameraMode>& modes, const TVideoFormat& format) {
  TCameraSize best{0, 0}, largest{0, 0};
  auto area = [](TCameraSize s) { return static_cast<uint64_t>(s.Width) * s.Height; };
  for (const TCameraMode& m : modes) {
    const TCameraSize s{static_cast<uint32_t>(m.Width), static_cast<uint32_t>(m.Height)};
    if (area(s) > area(largest)) largest = s;
    int x, y, cw, ch;
    CropToAspect(static_cast<int>(s.Width), static_cast<int>(s.Height), format.Width, format.Height, x, y, cw, ch);
    if (cw >= format.Width && ch >= format.Height && (best.Width == 0 || area(s) < area(best))) best = s;
  }
  return best.Width ? best : largest;
}

int64_t TimevalNs(const timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
}

class TV4l2Driver final : public TCaptureDriver {
 public:
  explicit TV4l2Driver(std::string path) : FPath(std::move(path)) {}
  ~TV4l2Driver() override {
    StopStreaming();
    if (FConvert) v4lconvert_destroy(FConvert);
    if (FFd >= 0) ::close(FFd);
  }

  bool Open(const TVideoFormat& format, std::string& why) {
    FFd = ::open(FPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (FFd < 0) {
      why = FPath + ": cannot open: " + ErrorText(errno);
      return false;
    }
    v4l2_capability cap{};
    if (Ioctl(FFd, VIDIOC_QUERYCAP, &cap) < 0) {
      why = FPath + ": not a V4L2 device (" + ErrorText(errno) + ")";
      return false;
    }
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      why = FPath + ": not a video capture device with streaming";
      return false;
    }
    FConvert = v4lconvert_create(FFd);
    if (!FConvert) {
      why = FPath + ": cannot open: " + ErrorText(errno);
      return false;
    }
    FCard = reinterpret_cast<const char*>(cap.card);
    FModes = CameraModes(FFd);
    if (!Capture(-1, format, why)) return false;
    FFormat = format;
    return true;
  }

  std::string Location() const override { return FPath; }
  std::string Description() const override { return FCard + " (" + FPath + ")"; }

  std::vector<std::string> Inputs() const override {
    std::vector<std::string> inputs;
    for (uint32_t i = 0;; ++i) {
      v4l2_input in{};
      in.index = i;
      if (Ioctl(FFd, VIDIOC_ENUMINPUT, &in) < 0) break;
      inputs.emplace_back(reinterpret_cast<const char*>(in.name));
    }
    if (inputs.empty()) inputs.emplace_back("Camera");
    return inputs;
  }

  int Input() const override {
    int index = 0;
    if (Ioctl(FFd, VIDIOC_G_INPUT, &index) < 0) return 0;
    return index;
  }

  bool SetInput(int index, std::string& why) override {
    if (index == Input()) return true;
    StopStreaming();
    int i = index;
    bool ok = Ioctl(FFd, VIDIOC_S_INPUT, &i) == 0;
    if (!ok) why = FPath + ": cannot select input " + std::to_string(index) + ": " + ErrorText(errno);
    std::string again;
    if (!StartStreaming(again)) {
      why = again;
      return false;
    }
    return ok;
  }

  bool SetFormat(const TVideoFormat& format, std::string& why) override {
    if (!Capture(FMode, format, why)) return false;
    FFormat = format;
    return true;
  }

  TVideoFormat Format() const override { return FFormat; }
  std::vector<TCameraMode> Modes() const override { return FModes; }
  int Mode() const override { return FMode; }

  bool SetMode(int index, std::string& why) override {
    if (index < -1 || index >= static_cast<int>(FModes.size())) {
      why = FPath + ": no capture mode " + std::to_string(index);
      return false;
    }
    if (!Capture(index, FFormat, why)) return false;
    FMode = index;
    return true;
  }

  std::string OwnChoice() const override { return FOwnChoice; }

  TWaitResult WaitFrame(uint8_t* frame, uint32_t intervalUs, int wakeFd, std::string& why) override {
    if (!FStreaming) {
      why = FPath + ": not streaming";
      return TWaitResult::Failed;
    }
    // Judged only when nothing usable is waiting: a reader that paused finds its pictures still there.
    auto stalled = [&] {
      if (MonotonicNs() - FLastPicture < kStallNs) return false;
      why = FPath + ": no picture from the camera for " + std::to_string(kStallNs / 1000000000) +
            " seconds (it stopped delivering)";
      return true;
    };
    bool retrying = false;  // the last dequeue failed
    for (;;) {
      const int64_t left = std::max<int64_t>(0, FLastPicture + kStallNs - MonotonicNs());
      pollfd p[2] = {{FFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>((left + 999999) / 1000000));
      if (n < 0) {
        if (errno == EINTR) continue;
        why = FPath + ": " + ErrorText(errno);
        return TWaitResult::Failed;
      }
      if (wakeFd >= 0 && (p[1].revents & POLLIN)) return TWaitResult::Woken;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        why = FPath + ": the device stopped delivering pictures";
        return TWaitResult::Failed;
      }
      if (!(p[0].revents & POLLIN)) {
        if (stalled()) return TWaitResult::Failed;
        continue;
      }
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (Ioctl(FFd, VIDIOC_DQBUF, &b) < 0) {
        if (errno != EAGAIN && errno != EIO) {
          why = FPath + ": " + ErrorText(errno);
          return TWaitResult::Failed;
        }
        // EAGAIN: nothing after all. EIO: one damaged picture; the device may have dequeued its buffer all the
        // same.
        if ((errno == EIO && !RequeueLostBuffers(why)) || stalled()) return TWaitResult::Failed;
        if (retrying && !SleepUntil(MonotonicNs() + kRetryPauseNs, wakeFd)) return TWaitResult::Woken;
        retrying = true;
        continue;
      }
      retrying = false;
      const int64_t now = MonotonicNs();
      const bool whole = b.index < FBuffers.size() && !(b.flags & V4L2_BUF_FLAG_ERROR) && b.bytesused >= FMinBytes;
      // The time the camera took the picture, where it says so on the clock of MonotonicNs: the time of
      // reading would add the wait and the conversion, and push frames at the camera's rate out of their slot.
      int64_t taken = now;
      if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        const int64_t stamp = TimevalNs(b.timestamp);
        if (stamp > 0 && stamp <= now) taken = stamp;
      }
      bool usable = whole, take = false;
      if (whole && FClock.Wants(taken, kCameraJitterNs)) {
        usable = Deliver(static_cast<uint8_t*>(FBuffers[b.index].Start), b.bytesused, frame);
        take = usable && FClock.Offer(taken, intervalUs, kCameraJitterNs);
      }
      if (usable) FLastPicture = now;
      if (Ioctl(FFd, VIDIOC_QBUF, &b) < 0) {
        why = FPath + ": " + ErrorText(errno);
        return TWaitResult::Failed;
      }
      if (take) return TWaitResult::Frame;
      if (!usable && stalled()) return TWaitResult::Failed;
    }
  }

  void Restart() override {
    FClock.Restart();
    FLastPicture = MonotonicNs();
    // Pictures queued while nobody read are old: hand their buffers back. Only those ready (a dequeue that
    // finds none may be reported by some devices), and no more than the buffers there are: a camera faster
    // than this loop would always have one ready, and this runs on the window's thread.
    for (size_t i = 0; i < FBuffers.size(); ++i) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (Ioctl(FFd, VIDIOC_DQBUF, &b) < 0) {
        std::string ignored;  // a device that stays broken is reported by the next wait
        if (errno == EIO) RequeueLostBuffers(ignored);
        break;
      }
      Ioctl(FFd, VIDIOC_QBUF, &b);
    }
  }

 private:
  // The camera's picture in a buffer, made the format's frame. False for one that cannot be converted.
  bool Deliver(uint8_t* picture, uint32_t bytes, uint8_t* frame) {
    const v4l2_pix_format& pix = FSource.fmt.pix;
    const uint8_t* bgr = picture;
    ptrdiff_t stride = pix.bytesperline ? pix.bytesperline : pix.width * 3;
    if (IsCompressed(pix.pixelformat)) {
      // Judged only for a camera that ends its pictures so: one that never does must not lose them all.
      if (HasJpegEnd(picture, bytes)) FEndsPictures = true;
      else if (FEndsPictures) return false;
    }
    if (pix.pixelformat != V4L2_PIX_FMT_BGR24) {
      v4l2_format to = FSource;
      to.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
      to.fmt.pix.bytesperline = pix.width * 3;
      to.fmt.pix.sizeimage = static_cast<uint32_t>(FPicture.size());
      const int n = v4lconvert_convert(FConvert, &FSource, &to, picture, static_cast<int>(bytes), FPicture.data(),
                                       static_cast<int>(FPicture.size()));
      if (n < static_cast<int>(FPicture.size())) return false;
      bgr = FPicture.data();
      stride = pix.width * 3;
    }
    return FConverter.Convert(bgr, static_cast<int>(pix.width), static_cast<int>(pix.height), stride, frame,
                              FFormat);
  }

  // The mode the driver takes by itself for a format: the size from ChooseCameraSize, in the pixel format
  // libv4lconvert finds best for it (also for a camera that lists no sizes).
  TCameraMode DriversChoice(const TVideoFormat& format) const {
    TCameraSize size = ChooseCameraSize(FModes, format);
    if (size.Width == 0) size = {static_cast<uint32_t>(format.Width), static_cast<uint32_t>(format.Height)};
    v4l2_format want{}, source{};
    want.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    want.fmt.pix.width = size.Width;
    want.fmt.pix.height = size.Height;
    want.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    want.fmt.pix.field = V4L2_FIELD_ANY;
    if (v4lconvert_try_format(FConvert, &want, &source) == 0 && source.fmt.pix.width && source.fmt.pix.height) {
      const uint32_t code = source.fmt.pix.pixelformat;
      std::string name(reinterpret_cast<const char*>(&code), 4);
      for (const TCameraMode& m : FModes)
        if (m.PixelFormat == code) name = m.FormatName;
      return {code, name, static_cast<int>(source.fmt.pix.width), static_cast<int>(source.fmt.pix.height)};
    }
    for (const TCameraMode& m : FModes)
      if (m.Width == static_cast<int>(size.Width) && m.Height == static_cast<int>(size.Height)) return m;
    return FModes.empty() ? TCameraMode{V4L2_PIX_FMT_BGR24, "BGR3", format.Width, format.Height} : FModes.front();
  }

  // The camera set to capture mode `index` (-1: the driver's choice for the format), streaming.
  bool Capture(int index, const TVideoFormat& format, std::string& why) {
    StopStreaming();
    const TCameraMode own = DriversChoice(format);
    FOwnChoice = own.Text();
    const TCameraMode& mode = index >= 0 ? FModes[index] : own;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = static_cast<uint32_t>(mode.Width);
    f.fmt.pix.height = static_cast<uint32_t>(mode.Height);
    f.fmt.pix.pixelformat = mode.PixelFormat;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (Ioctl(FFd, VIDIOC_S_FMT, &f) < 0) {
      why = FPath + ": cannot set the picture format: " + ErrorText(errno);
      return false;
    }
    // What libv4lconvert chose for the driver's own choice, it converts.
    const uint32_t got = f.fmt.pix.pixelformat;
    const bool convertible = Convertible(got) || (index < 0 && got == own.PixelFormat);
    if (!convertible || f.fmt.pix.width == 0 || f.fmt.pix.height == 0) {
      why = FPath + ": the camera offers no picture format that can be converted";
      return false;
    }
    FSource = f;
    const uint32_t plain = f.fmt.pix.sizeimage ? f.fmt.pix.sizeimage : f.fmt.pix.bytesperline * f.fmt.pix.height;
    FMinBytes = IsCompressed(f.fmt.pix.pixelformat) ? 1 : std::max<uint32_t>(1, plain);
    FPicture.resize(static_cast<size_t>(f.fmt.pix.width) * f.fmt.pix.height * 3);
    return StartStreaming(why);
  }

  // After an EIO from DQBUF: a buffer that the device holds neither queued nor done was dequeued with the
  // error and would be lost to the capture for good; it goes back.
  bool RequeueLostBuffers(std::string& why) {
    for (uint32_t i = 0; i < FBuffers.size(); ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (Ioctl(FFd, VIDIOC_QUERYBUF, &b) < 0 || (b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE))) continue;
      if (Ioctl(FFd, VIDIOC_QBUF, &b) < 0) {
        why = FPath + ": " + ErrorText(errno);
        return false;
      }
    }
    return true;
  }

  struct TBuffer {
    void* Start = MAP_FAILED;
    size_t Length = 0;
  };

  bool StartStreaming(std::string& why) {
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(FFd, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) {
      why = FPath + ": cannot get capture buffers: " + ErrorText(req.count == 0 ? ENOMEM : errno);
      return false;
    }
    FBuffers.assign(req.count, TBuffer{});
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (Ioctl(FFd, VIDIOC_QUERYBUF, &b) < 0) {
        why = FPath + ": cannot get capture buffers: " + ErrorText(errno);
        StopStreaming();
        return false;
      }
      FBuffers[i].Length = b.length;
      FBuffers[i].Start = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, FFd, b.m.offset);
      if (FBuffers[i].Start == MAP_FAILED || Ioctl(FFd, VIDIOC_QBUF, &b) < 0) {
        why = FPath + ": cannot map capture buffers: " + ErrorText(errno);
        StopStreaming();
        return false;
      }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(FFd, VIDIOC_STREAMON, &type) < 0) {
      why = FPath + ": cannot start streaming: " + ErrorText(errno);
      StopStreaming();
      return false;
    }
    FStreaming = true;
    FClock.Restart();
    FLastPicture = MonotonicNs();
    return true;
  }

  void StopStreaming() {
    if (FFd < 0) return;
    if (FStreaming) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      Ioctl(FFd, VIDIOC_STREAMOFF, &type);
      FStreaming = false;
    }
    for (auto& b : FBuffers)
      if (b.Start != MAP_FAILED) ::munmap(b.Start, b.Length);
    if (!FBuffers.empty()) {
      FBuffers.clear();
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      Ioctl(FFd, VIDIOC_REQBUFS, &req);
    }
  }

  std::string FPath;
  std::string FCard;
  int FFd = -1;
  v4lconvert_data* FConvert = nullptr;
  bool FStreaming = false;
  TVideoFormat FFormat;
  std::vector<TCameraMode> FModes;
  int FMode = -1;
  std::string FOwnChoice;
  v4l2_format FSource{};           // what the camera captures
  uint32_t FMinBytes = 1;          // a whole picture's bytes, at least
  std::vector<uint8_t> FPicture;   // a taken picture as BGR24, before crop and scale
  bool FEndsPictures = false;      // the camera's compressed pictures carry the JPEG end marker
  int64_t FLastPicture = 0;  // monotonic ns of the last usable picture, or of the start of streaming
  std::vector<TBuffer> FBuffers;
  TFrameClock FClock;
  TFrameConverter FConverter;
};

}  // namespace

std::unique_ptr<TCaptureDriver> OpenV4l2Driver(const std::string& path, const TVideoFormat& format,
                                               std::string& why) {
  auto driver = std::make_unique<TV4l2Driver>(path);
  if (!driver->Open(format, why)) return nullptr;
  return driver;
}
