#include "quarn/notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace notify {

namespace {

struct StateHolder {
  std::mutex mu;
  Status last;
  bool stopping = false;
  bool ready_once = false;
};

StateHolder& S() {
  static StateHolder* s = new StateHolder();  // used by the exit path until the end
  return *s;
}

// Sends one datagram to the systemd notify socket; nothing without NOTIFY_SOCKET.
void SendToManager(const char* msg) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  std::size_t len = std::strlen(path);
  sockaddr_un addr{};
  if (len >= sizeof(addr.sun_path) || (path[0] != '/' && path[0] != '@')) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, msg, std::strlen(msg), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

// Caller holds the mutex.
void Report(StateHolder& s, const Status& st, bool from_error) {
  switch (st.State) {
    case kRunning:
      SendToManager("READY=1");
      s.ready_once = true;
      break;
    case kStartPending:
      // systemd knows a start is pending until the first READY; later ones are reloads.
      if (s.ready_once) SendToManager("RELOADING=1");
      break;
    case kStopPending:
      // A failed load only passes through stop-pending; telling systemd would make it
      // treat the running service as stopping.
      if (!from_error) SendToManager("STOPPING=1");
      break;
    default:
      break;
  }
}

void setStatus(const Status& st, bool from_error = false) {
  StateHolder& s = S();
  std::lock_guard lock(s.mu);
  if (s.stopping && st.State != kStopped && st.State != kStopPending) return;
  s.last = st;
  Report(s, st, from_error);
}

}  // namespace

void Reloading() { setStatus(Status{.State = kStartPending}); }

void Ready() { setStatus(Status{.State = kRunning, .Accepts = kAcceptStop | kAcceptShutdown}); }

void Error(const errors::Error&, uint32_t exit_code) {
  setStatus(Status{.State = kStopPending, .Win32ExitCode = exit_code}, true);
}

void Stopping() {
  StateHolder& s = S();
  std::lock_guard lock(s.mu);
  s.stopping = true;
  s.last = Status{.State = kStopPending};
  Report(s, s.last, false);
}

Status LastStatus() {
  StateHolder& s = S();
  std::lock_guard lock(s.mu);
  return s.last;
}

void ResetForTest() {
  StateHolder& s = S();
  std::lock_guard lock(s.mu);
  s.last = Status{};
  s.stopping = false;
  s.ready_once = false;
}

}  // namespace notify
