/*
 * Ends the process in order, once, whoever asks for it. A signal travels from the handler through
 * a pipe to a watcher task, which starts exitProcess on a further task. That routine stops the
 * apps, releases locks, removes the PID file and runs the exit functions, then leaves the admin
 * server and the final exit code to a last task. A step that fails sets the code to 3, but the
 * later steps still run.
 */
#include "quarn/exit.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/logger/loop_batch.h"
#include "platform/task/pool.h"
#include "quarn/admin.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"
#include "quarn/notify/notify.h"
#include "quarn/pidfile.h"
#include "vantle/held_locks.h"

namespace quarn {

namespace {

// Goes from 0 to 1 when the exit begins and is not set back here.
std::atomic<int32_t> g_exiting{0};

[[noreturn]] void EndProcess(int code) {
  // Log entries that loops gathered are written before the process ends.
  logger::FlushLoopBatches();
  // _exit does not flush stdio buffers, so buffered output would be lost without this.
  std::fflush(nullptr);
  // Other threads may still serve; static destructors must not run under them.
  ::_exit(code);
}

// ---- signals: the handler only writes the signal number into a pipe ----

int g_sig_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. errno is
// put back because the interrupted code may be about to read its own value.
void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(g_sig_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

bool Exiting() { return g_exiting.load() == 1; }

void exitProcess(const context::Context& ctx, std::optional<logger::Logger> log_opt) {
  int32_t expected = 0;
  if (!g_exiting.compare_exchange_strong(expected, 1)) return;

  notify::Stopping();
  logger::Logger log = log_opt ? *log_opt : Log();
  log.Warn("exiting; byeee!! 👋");

  auto exit_code = std::make_shared<std::atomic<int>>(0);
  // Fetched before Stop, which replaces the active context with an empty one; the exit functions
  // are read from this copy later.
  Context active = ActiveContext();

  // An app that could not stop cleanly (a server that did not finish within its grace
  // period) makes the exit unclean.
  if (Error err = Stop(); err) {
    exit_code->store(3);
    log.Error("failed to stop apps cleanly", logger::Err(err));
  }
  vantle::CleanUpOwnLocks(ctx, log);

  const std::string pidfile = PIDFilePath();
  if (!pidfile.empty()) {
    if (::unlink(pidfile.c_str()) != 0) {
      exit_code->store(3);
      log.Error("cleaning up PID file:", logger::String("pidfile", pidfile),
                logger::Err(errors::New(text::Sprintf("remove %s: %s", pidfile, std::strerror(errno)))));
    }
  }

  for (const auto& fn : active.ExitFuncs()) fn(ctx);

  // Runs as its own task so that exitProcess can return while the admin server is still being
  // stopped; a caller that is itself a request to that server can then finish. exit_code is shared
  // because this task outlives the call.
  task::GoDedicated(
      [exit_code, log] {
        if (!LocalAdminAddress().empty()) {
          if (Error err = stopLocalAdminServer(); err) {
            exit_code->store(3);
            log.Error("failed to stop local admin server gracefully", logger::Err(err));
          }
        }
        const int code = exit_code->load();
        logger::Logger l = log.With(logger::Int64("exit_code", code));
        if (code == 0) {
          l.Info("shutdown complete");
        } else {
          l.Error("unclean shutdown");
        }
        EndProcess(code);
      },
      "exit");
}

void exitProcessFromSignal(std::string_view sig_name) {
  exitProcess(context::Background(), Log().With(logger::String("signal", sig_name)));
}

void trapSignalsCrossPlatform() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  // The pipe must exist before the handlers are installed, since OnSignal writes to it. If it
  // cannot be made, the signals keep the handling they had.
  if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  task::GoDedicated(
      [] {
        bool got_interrupt = false;
        bool got_any = false;
        for (;;) {
          unsigned char b = 0;
          ssize_t n = ::read(g_sig_pipe[0], &b, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          const bool is_int = b == SIGINT;
          const char* name = is_int ? "SIGINT" : "SIGTERM";
          // Only a second SIGINT forces the exit, with code 2. After SIGTERM, a first SIGINT is
          // merely noted and the next one forces; repeated SIGTERMs change nothing.
          if (is_int && got_interrupt) {
            Log().Warn("force quit", logger::String("signal", name));
            EndProcess(2);
          }
          got_interrupt |= is_int;
          if (got_any) continue;  // the exit routine runs already
          got_any = true;
          Log().Info("shutting down", logger::String("signal", name));
          std::string sig(name);
          // A separate task keeps this loop reading, so a second interrupt is seen even while the
          // exit routine hangs.
          task::GoDedicated([sig] { exitProcessFromSignal(sig); }, "exit-signal");
        }
      },
      "signals");
}

}  // namespace quarn
