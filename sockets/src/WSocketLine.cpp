// The line-mode layer: reading received data into a buffer of its own, splitting it at LineEnd, echo and editing,
// the redelivery message (WM_USER+20) after LineMode changes, and the last line at a close.
//
// A line is handed out by firing OnDataAvailable until the handler has taken all of it with Receive or
// ReceiveStr. A handler that returns without taking anything leaves the line pending: it is offered again with
// the next data notification, whether or not new bytes came (or at the close), so that the loop ends and
// nothing is lost. The echo goes out before the lines of its receive are handed out; when its send ends the
// session, those lines still come first, then the end.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "sockets/WSocket.h"

namespace {

// Where a tab leads to.
constexpr std::int32_t kTabStop = 8;
// The work copy of EditLine grows in steps of this.
constexpr std::int32_t kEditStep = 256;

}  // namespace

TCustomLineWSocket::TCustomLineWSocket(TComponent* AOwner) : TCustomSocksWSocket(AOwner) {
  FLineEnd = "\r\n";
  FLineMode = false;
}

TCustomLineWSocket::~TCustomLineWSocket() {
  Destroying();
  FreeBuffer();
}

void TCustomLineWSocket::SessionDefaults(bool Connecting) {
  TCustomSocksWSocket::SessionDefaults(Connecting);
  FreeBuffer();
}

// ---- The buffer -------------------------------------------------------------------------------------------------

void TCustomLineWSocket::FreeBuffer() {
  delete[] RcvBuffer;
  RcvBuffer = nullptr;
  RcvBufferSize = 0;
  RcvBufferCount = 0;
  RcvBufferStart = 0;
  LineLength = 0;
  FReadHeldBack = false;
}

// Room for Size bytes from the front of RcvBuffer; what is held moves to the front. Growth at least doubles, so
// a line that comes in many small pieces is not copied once per piece.
void TCustomLineWSocket::ReserveBuffer(std::int32_t Size) {
  if (RcvBufferStart > 0) {
    std::memmove(RcvBuffer, RcvBuffer + RcvBufferStart, static_cast<std::size_t>(RcvBufferCount) + 1);
    RcvBufferStart = 0;
  }
  if (RcvBufferSize >= Size) return;
  std::int32_t newSize = std::max(Size, std::min(RcvBufferSize * 2, LineBufferLimit + 1));
  auto* grown = new std::uint8_t[static_cast<std::size_t>(newSize)];
  if (RcvBuffer != nullptr) std::memcpy(grown, RcvBuffer, static_cast<std::size_t>(RcvBufferCount) + 1);
  else grown[0] = 0;
  delete[] RcvBuffer;
  RcvBuffer = grown;
  RcvBufferSize = newSize;
}

void TCustomLineWSocket::TakeFront(std::int32_t Count) {
  RcvBufferStart += Count;
  RcvBufferCount -= Count;
  if (RcvBufferCount == 0) {
    RcvBufferStart = 0;
    RcvBuffer[0] = 0;
  }
}

// ---- Receiving --------------------------------------------------------------------------------------------------

std::int32_t TCustomLineWSocket::GetRcvdCount() {
  if (FLineMode) return LineLength;
  // Bytes held from line mode are what Receive serves next, so they are what is waiting.
  if (RcvBufferCount > 0) return RcvBufferCount;
  return TCustomSocksWSocket::GetRcvdCount();
}

int TCustomLineWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
  std::int32_t available = FLineMode ? LineLength : RcvBufferCount;
  if (available <= 0 || FFilling) return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
  std::int32_t n = std::max(0, std::min(BufferSize, available));
  if (n > 0) std::memcpy(Buffer, RcvBuffer + RcvBufferStart, static_cast<std::size_t>(n));
  TakeFront(n);
  if (FLineMode) LineLength -= n;
  if (n > 0 && FReadHeldBack) {
    // The layer left bytes at the socket without reading them, so the platform has no read notification left
    // to send: now that there is room again, the receive loop must come back for them by itself, also when
    // the application took the bytes outside any event. A full queue that refuses it leaves that to the next take.
    FReadHeldBack = PostMessageA(NotifyWindow, WM_ASYNCSELECT, static_cast<WPARAM>(SocketHandle.load()),
                                 WSAMAKESELECTREPLY(static_cast<WORD>(FD_READ), 0)) == 0;
  }
  return n;
}

bool TCustomLineWSocket::TriggerDataAvailable(WORD Error) {
  if (!FLineMode || FLineEnd.empty() || SocksPhase != socksPhaseIdle)
    return TCustomSocksWSocket::TriggerDataAvailable(Error);
  ReceiveLines(false);
  return true;
}

// Takes what waits at the socket (as the SOCKS layer counts it, so bytes behind its reply come first) into the
// buffer and hands out every complete line. Rescan also splits what was held before when nothing new came.
void TCustomLineWSocket::ReceiveLines(bool Rescan) {
  const auto endLen = static_cast<std::int32_t>(FLineEnd.size());
  std::int32_t n = TCustomSocksWSocket::GetRcvdCount();
  // Never more than the limit: the rest stays at the socket and comes with the receive loop's next pass, once
  // the held bytes have been handed out. Editing may turn each byte into a tab's worth of blanks.
  std::int32_t room = LineBufferLimit - RcvBufferCount;
  if (room > 0 && FLineEdit) room = std::max<std::int32_t>(1, room / kTabStop);
  if (n > 0 && room <= 0) FReadHeldBack = true;
  n = std::min(n, room);
  // A line that a handler left untaken is offered again with each notification: nothing newer may come for it
  // (and nothing at all while the held bytes fill the limit, which keeps the peer's end behind them).
  if (n <= 0) {
    if (Rescan || LineLength > 0) SplitLines(0);
    return;
  }
  ReserveBuffer(RcvBufferCount + n + 1);
  const TSessionGuard session(*this);
  // The layer's own read goes past a line left pending at the front, to the socket.
  FFilling = true;
  try {
    n = Receive(RcvBuffer + RcvBufferCount, n);
  } catch (...) {
    FFilling = false;
    throw;
  }
  FFilling = false;
  if (n <= 0) {
    if (Rescan || LineLength > 0) SplitLines(0);
    return;
  }
  RcvBuffer[RcvBufferCount + n] = 0;
  if (FLineEdit) EditLine(n);
  if (FLineEcho) Echo(n);
  // An echo whose send found the connection gone has ended the session, which handed out these bytes first.
  if (!session.Current()) return;
  std::int32_t searchFrom = std::max(0, RcvBufferCount - endLen);
  RcvBufferCount += n;
  // A line left pending lies before the new bytes; the search after it starts from the front.
  SplitLines(Rescan || LineLength > 0 ? 0 : searchFrom);
}

void TCustomLineWSocket::SplitLines(std::int32_t SearchFrom) {
  while (FLineMode && !FLineEnd.empty()) {
    if (LineLength == 0) {
      const auto endLen = static_cast<std::int32_t>(FLineEnd.size());
      const std::uint8_t* front = RcvBuffer + RcvBufferStart;
      const void* found = nullptr;
      if (RcvBufferCount - SearchFrom >= endLen)
        found = memmem(front + SearchFrom, static_cast<std::size_t>(RcvBufferCount - SearchFrom), FLineEnd.data(),
                       FLineEnd.size());
      if (found != nullptr) {
        LineLength = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(found) - front) + endLen;
      } else if (RcvBufferCount >= LineBufferLimit) {
        LineLength = std::max(1, RcvBufferCount - (endLen - 1));
      } else {
        return;
      }
    }
    if (!OfferLine()) return;
    SearchFrom = 0;
  }
}

bool TCustomLineWSocket::OfferLine() {
  while (FLineMode && LineLength > 0) {
    std::int32_t before = LineLength;
    if (!TCustomSocksWSocket::TriggerDataAvailable(0)) {
      // Nobody takes lines: they are dropped, as unread data is without a handler.
      TakeFront(LineLength);
      LineLength = 0;
      return true;
    }
    if (LineLength == before) return false;
  }
  return true;
}

// Sends the echo of the Len bytes just received (as edited), one send per piece. A send may end the session;
// the bytes are held by then, so that the end hands out their lines before it is told.
void TCustomLineWSocket::Echo(std::int32_t Len) {
  std::string pieces;
  pieces.swap(FEditEcho);
  const TSessionGuard session(*this);
  struct TUnheld {
    std::int32_t& Held;
    ~TUnheld() { Held = 0; }
  } unheld{FEchoHeld};
  FEchoHeld = Len;
  if (!FLineEdit) {
    Send(RcvBuffer + RcvBufferCount, Len);
    return;
  }
  // The edited echo is the bytes one by one, a backspace as its 3-byte erasure (a backspace is never echoed as
  // itself, so one starts each erasure).
  for (std::size_t at = 0; at < pieces.size() && session.Current();) {
    std::size_t len = pieces[at] == '\b' ? 3 : 1;
    Send(pieces.data() + at, static_cast<int>(len));
    at += len;
  }
}

// ---- Editing ----------------------------------------------------------------------------------------------------

void TCustomLineWSocket::EditLine(std::int32_t& Len) {
  const std::int32_t end = RcvBufferCount + Len;
  // A backspace takes back what has not been handed out yet, never a line that waits to be taken.
  const std::int32_t floor = LineLength;
  std::int32_t w = RcvBufferCount;
  std::int32_t lowest = RcvBufferCount;
  std::vector<std::uint8_t> work;
  bool started = false;
  auto startCopy = [&](std::int32_t r) {
    if (started) return;
    work.assign(RcvBuffer, RcvBuffer + r);
    work.resize(static_cast<std::size_t>((end + kEditStep) / kEditStep * kEditStep));
    started = true;
  };
  auto put = [&](std::uint8_t b) {
    if (static_cast<std::size_t>(w) >= work.size()) work.resize(work.size() + kEditStep);
    work[static_cast<std::size_t>(w)] = b;
  };
  // The echo goes out once the edited bytes are in place (Echo), so that a send which ends the session finds
  // them there.
  FEditEcho.clear();
  auto echo = [&](std::string_view text) {
    if (FLineEcho) FEditEcho += text;
  };
  for (std::int32_t r = RcvBufferCount; r < end; ++r) {
    std::uint8_t c = RcvBuffer[r];
    if (c == '\b') {
      if (w > floor) echo("\b \b");
      startCopy(r);
      if (w > floor) {
        --w;
        lowest = std::min(lowest, w);
      }
    } else if (c == '\t') {
      startCopy(r);
      do {
        echo(" ");
        put(' ');
        ++w;
      } while (w % kTabStop != 0);
    } else {
      echo({reinterpret_cast<const char*>(&c), 1});
      if (started) put(c);
      ++w;
    }
  }
  if (!started) return;
  ReserveBuffer(w + 1);
  std::memcpy(RcvBuffer, work.data(), static_cast<std::size_t>(w));
  RcvBuffer[w] = 0;
  RcvBufferCount = lowest;
  Len = w - lowest;
}

// ---- Switching line mode, redelivery, the close -----------------------------------------------------------------

void TCustomLineWSocket::SetLineMode(bool newValue) {
  if (newValue == FLineMode) return;
  FLineMode = newValue;
  if (RcvBufferCount > 0 || LineLength > 0) PostMessageA(NotifyWindow, WM_TRIGGER_DATA_AVAILABLE, 0, 0);
  // What is held is plain data from now on: the unread rest of a line being offered, then what followed it.
  if (!newValue) LineLength = 0;
}

void TCustomLineWSocket::WndProc(TMessage& MsgRec) {
  if (MsgRec.Msg != WM_TRIGGER_DATA_AVAILABLE) {
    TCustomSocksWSocket::WndProc(MsgRec);
    return;
  }
  MsgRec.Result = 0;
  try {
    while (RcvBufferCount > 0) {
      std::int32_t before = RcvBufferCount;
      if (FLineMode && !FLineEnd.empty() && SocksPhase == socksPhaseIdle) {
        ReceiveLines(true);
      } else if (!TCustomSocksWSocket::TriggerDataAvailable(0)) {
        TakeFront(RcvBufferCount);
      }
      // Nothing taken: the bytes wait for the next notification.
      if (RcvBufferCount >= before) break;
    }
  } catch (Exception& E) {
    HandleBgException(E);
  }
}

void TCustomLineWSocket::TriggerSessionClosed(WORD Error) {
  if (RcvBuffer != nullptr) {
    struct TFree {
      TCustomLineWSocket* Self;
      ~TFree() { Self->FreeBuffer(); }
    } freeAfter{this};
    // Bytes whose echo met the end arrived before it.
    RcvBufferCount += FEchoHeld;
    FEchoHeld = 0;
    // The complete lines held come as lines, then the unterminated rest.
    if (FLineMode && RcvBufferCount > 0) SplitLines(0);
    if (FLineMode && RcvBufferCount > 0 && LineLength == 0) {
      LineLength = RcvBufferCount;
      while (FLineMode && LineLength > 0) {
        std::int32_t before = LineLength;
        if (!TCustomSocksWSocket::TriggerDataAvailable(0) || LineLength == before) break;
      }
    }
  }
  TCustomSocksWSocket::TriggerSessionClosed(Error);
}
