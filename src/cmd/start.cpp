/*
 * Starts the server as a background child process and returns once the child has either confirmed
 * that it is up or exited. cmdStart opens a loopback listener, spawns its own executable with the
 * listener's address in --pingback, and sends 32 random bytes to the child's standard input. A
 * connection that sends the same bytes back counts as the confirmation, checked by
 * handlePingbackConn. One thread writes the bytes, one accepts connections and one waits for the
 * child. The last two report through a mutex-guarded state on which cmdStart sleeps.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "cmd/run.h"
#include "platform/errors/errorf.h"
#include "platform/net/conn.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"

extern char** environ;

namespace quarncmd {

namespace {

// The plain line logger: standard error with a date and time prefix.
void PlainLog(const std::string& msg) {
  std::time_t t = std::time(nullptr);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
  std::cerr << ts << " " << msg << std::endl;
}

// Port 0 lets the kernel pick a free port, so the caller must ask the listener for its real
// address. IPv6 loopback is tried when IPv4 fails, and an error then carries both causes.
Result<std::shared_ptr<net::Listener>> listenTCPForPingback() {
  auto ln = net::Listen("tcp4", "127.0.0.1:0");
  if (ln.ok()) return *ln;
  auto ln6 = net::Listen("tcp6", "[::1]:0");
  if (ln6.ok()) return *ln6;
  return Errorf("listen on 127.0.0.1:0: %v; listen on [::1]:0: %v", ln.error(), ln6.error());
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return text::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return text::Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return "unknown wait status";
}

}  // namespace

// The stream may deliver the bytes in pieces, so it reads until 32 have arrived or the peer
// closes.
Error handlePingbackConn(const std::shared_ptr<net::Conn>& conn, const std::string& expected) {
  std::string got;
  char buf[32];
  while (got.size() < 32) {
    // Asking for the rest keeps got at 32 bytes or fewer: after a first read of 20, the next asks
    // for 12.
    auto n = conn->Read(buf, 32 - got.size());
    if (!n.ok()) {
      // An early end is not a read error: the short value falls through to the comparison and is
      // reported as a wrong confirmation.
      if (errors::Is(n.error(), net::ErrEOF())) break;
      (void)conn->Close();
      return n.error();
    }
    got.append(buf, *n);
  }
  (void)conn->Close();
  if (got == expected) return {};
  std::string hex;
  // Through a signed char, a byte such as 0xff would become a negative int and spoil the two-digit
  // output.
  for (unsigned char c : got) hex += text::Sprintf("%02x", static_cast<int>(c));
  return Errorf("wrong confirmation: %s", hex);
}

std::pair<int, Error> cmdStart(Flags flags) {
  const std::string config = flags.String("config");
  const std::string adapter = flags.String("adapter");
  const std::string pidfile = flags.String("pidfile");
  const bool watch = flags.Bool("watch");
  auto envfiles = flags.FlagSet().GetStringList("envfile");
  if (!envfiles.ok()) return {1, Errorf("reading envfile flag: %v", envfiles.error())};

  auto ln = listenTCPForPingback();
  if (!ln.ok()) return {1, Errorf("opening listener for success confirmation: %v", ln.error())};
  std::shared_ptr<net::Listener> listener = *ln;
  // Closes the listener on every return path. An accept thread that then gets ErrClosed from
  // Accept ends without logging.
  struct CloseListener {
    std::shared_ptr<net::Listener> l;
    ~CloseListener() { (void)l->Close(); }
  } close_listener{listener};

  const std::string self = "/proc/self/exe";
  std::vector<std::string> args = {"quarn", "run", "--pingback", listener->Addr().String()};
  if (!config.empty()) args.insert(args.end(), {"--config", config});
  for (const auto& e : *envfiles) args.insert(args.end(), {"--envfile", e});
  if (!adapter.empty()) args.insert(args.end(), {"--adapter", adapter});
  if (watch) args.push_back("--watch");
  if (!pidfile.empty()) args.insert(args.end(), {"--pidfile", pidfile});

  int pipefd[2];
  // With O_CLOEXEC the child does not inherit the write end. If it did, it would hold its own
  // input open and never see the end of it.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return {1, Errorf("creating stdin pipe: %v", errors::New(std::strerror(errno)))};
  }
  std::string expected(32, '\0');
  if (::getrandom(expected.data(), expected.size(), 0) != 32) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {1, Errorf("generating random confirmation bytes: %v", errors::New(std::strerror(errno)))};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 0 does not carry the close-on-exec flag, so this one survives into
  // the child.
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program's own path as given in argv[0] is resolved through /proc, which works
  // wherever it was started from.
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(pipefd[1]);
    return {1, Errorf("starting quarn process: %v", errors::New(std::strerror(rc)))};
  }
  const int wfd = pipefd[1];
  task::GoDedicated(
      [wfd, expected] {
        std::size_t off = 0;
        // A write may take part of the data: after 20 bytes, off is 20 and the next call offers
        // 12. Closing the pipe afterwards gives the child end of input.
        while (off < expected.size()) {
          ssize_t n = ::write(wfd, expected.data() + off, expected.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        ::close(wfd);
      },
      "start-stdin");

  // Held by shared_ptr because the threads can outlive cmdStart: after a success the wait thread
  // may still sit in waitpid and write here later.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool success = false;
    bool exited = false;
    int status = 0;
  };
  auto sh = std::make_shared<Shared>();

  task::GoDedicated(
      [listener, expected, sh] {
        for (;;) {
          auto conn = listener->Accept();
          if (!conn.ok()) {
            if (!errors::Is(conn.error(), net::ErrClosed())) PlainLog(conn.error().Message());
            return;
          }
          // A wrong or broken confirmation is logged and the loop goes on, so a stray connection
          // does not end the start.
          if (Error err = handlePingbackConn(*conn, expected); err) {
            PlainLog(err.Message());
            continue;
          }
          std::lock_guard lock(sh->mu);
          sh->success = true;
          sh->cv.notify_all();
          return;
        }
      },
      "start-accept");
  task::GoDedicated(
      [pid, sh] {
        int status = 0;
        // A signal can interrupt waitpid before the child has ended, so EINTR means wait again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(sh->mu);
        sh->exited = true;
        sh->status = status;
        sh->cv.notify_all();
      },
      "start-wait");

  std::unique_lock lock(sh->mu);
  // The predicate covers spurious wakeups and a notification sent before this thread began to
  // wait.
  sh->cv.wait(lock, [&] { return sh->success || sh->exited; });
  // Success is tested first: a child that confirmed and then exited before this thread woke still
  // counts as started.
  if (sh->success) {
    std::cout << "Successfully started Quarn (pid=" << pid << ") - Quarn is running in the background" << std::endl;
    return {0, Error()};
  }
  return {1, Errorf("quarn process exited with error: %v", WaitStatusText(sh->status))};
}

}  // namespace quarncmd
