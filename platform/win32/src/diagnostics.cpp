// Unattended runs and the diagnostics writer of platform/win32 (diagnostics.h).
#include "win32/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Never destroyed: a thread may report while static destructors run.
std::mutex& DiagnosticLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

extern "C" {

BOOL Unattended() {
  const char* v = std::getenv("TARVO_UNATTENDED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void WriteDiagnosticLine(LPCSTR line) {
  if (line == nullptr) return;
  std::string whole(line);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  // A short write (a pipe that is nearly full) goes on with the rest, and so does one that a signal
  // interrupted; one that fails otherwise gives up, since there is nowhere else to report it. The lock keeps
  // the other threads' lines out until the whole line is written.
  std::lock_guard<std::mutex> guard(DiagnosticLock());
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // extern "C"
