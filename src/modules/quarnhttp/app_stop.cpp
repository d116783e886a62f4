// Stop of the http app: an optional delay while listeners that will close keep serving,
// then a graceful shutdown of every server within the grace period. Shutdowns still
// under way are kept in a process-wide table that an exiting process waits on.

#include <list>
#include <mutex>

#include "modules/quarnhttp/app.h"
#include "platform/errors/errorf.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"
#include "quarn/exit.h"
#include "quarn/listeners.h"

namespace quarnhttp {

namespace {

// The signal of one stop whose servers are still shutting down: its context ends
// when they all have.
struct PendingShutdowns {
  std::mutex mu;
  uint64_t next_id = 0;
  std::list<std::pair<uint64_t, context::Context>> signals;  // by the id of their stop
};

PendingShutdowns& Pending() {
  static auto* p = new PendingShutdowns();
  return *p;
}

// A failure of the shutdown tasks of one stop, for the exit code.
struct StopOutcome {
  std::mutex mu;
  std::vector<Error> errs;
  void Add(Error e) {
    std::lock_guard lock(mu);
    errs.push_back(std::move(e));
  }
  Error Joined() {
    std::lock_guard lock(mu);
    if (errs.empty()) return {};
    return errors::Join(errs);
  }
};

}  // namespace

Error App::Stop() { return stop(quarn::Exiting()); }

Error App::Cleanup() {
  if (stopped_.load()) return {};
  return stop(quarn::Exiting());
}

Error App::stop(bool exiting) {
  const timeutil::Time at = timeutil::Time::Now().Add(ShutdownDelay);

  if (ShutdownDelay.ns > 0) {
    bool any_closing = false;
    // Only sockets this configuration holds: a start that failed before listening
    // does not wait.
    for (auto& [name, srv] : Servers) {
      for (const auto& [network, hostport] : srv.listened) {
        std::string key = network + "/" + hostport;
        if (quarn::ListenerUsage(network, hostport) > 1) {
          logger_.Debug("shutdown delay configured but listener will remain open", logger::String("address", key));
        } else {
          logger_.Debug("listener closing and shutdown delay is configured", logger::String("address", key));
          srv.SetShutdownAt(at);
          any_closing = true;
        }
      }
    }
    if (any_closing) {
      logger_.Info("shutdown scheduled", logger::Duration("delay_duration", ShutdownDelay),
                   logger::String("time", at.Format(timeutil::RFC3339Nano)));
      (void)context::Sleep(context::Background(), ShutdownDelay);
    }
  }

  // The grace context.
  context::Context grace;
  context::CancelFunc release_grace = [] {};
  Error grace_cause;
  if (GracePeriod.ns <= 0) {
    logger_.Info("servers shutting down with eternal grace period");
  } else {
    auto [g, cancel] = context::WithTimeout(context::Background(), GracePeriod);
    grace = g;
    release_grace = cancel;
    grace_cause = errors::New(text::Sprintf("server graceful shutdown %ds timeout",
                                            static_cast<int64_t>(GracePeriod.ns / timeutil::Second.ns)));
    logger_.Info("servers shutting down; grace period initiated", logger::Duration("duration", GracePeriod));
  }

  auto finished = std::make_shared<task::WaitGroup>();
  auto started = std::make_shared<task::WaitGroup>();
  auto outcome = std::make_shared<StopOutcome>();
  // Old connections may still be finishing after a reload has dropped this
  // configuration: the tasks keep the app alive until they are done.
  std::shared_ptr<quarn::Module> keep = self_.lock();
  const logger::Logger log = logger_;

  for (auto& [name, srv] : Servers) {
    if (!srv.server) continue;  // never started
    started->Add(1);
    finished->Add(1);
    // The task holds what it needs itself: the records may be gone before it ends.
    task::Go([ps = srv.server, serving = srv.serving, server_name = name, listen = srv.Listen, keep, log, grace,
              grace_cause, finished, outcome, started] {
      started->Done();
      Error err = ps->Shutdown(grace);
      if (err && grace_cause && grace.Done()) err = grace_cause;
      if (err) {
        log.Error("server shutdown", logger::Err(err), logger::Strings("addresses", listen));
        outcome->Add(errors::Errorf("server %s: %v", server_name, err));
        // What the grace period left running is cut now.
        (void)ps->Close();
      }
      if (serving) serving->Wait();
      finished->Done();
      // Handlers may still run on connections taken over from the server (a
      // proxied WebSocket that stream_close_delay leaves open): they keep the
      // server and the app. Waiting for them here, holding both, makes this task
      // the last to let go, so the server's destructor never waits for them on
      // the thread that unloaded the configuration (an admin load answering).
      ps->WaitTasks();
    });
    // HTTP/3 servers shut down beside these once they exist.
  }

  uint64_t own_id = 0;
  {
    auto [signal, close_signal] = context::WithCancel(context::Background());
    {
      std::lock_guard lock(Pending().mu);
      own_id = ++Pending().next_id;
      Pending().signals.emplace_back(own_id, signal);
    }
    task::Go([finished, close_signal, own_id] {
      finished->Wait();
      close_signal();
      std::lock_guard lock(Pending().mu);
      Pending().signals.remove_if([&](const auto& e) { return e.first == own_id; });
    });
  }

  started->Wait();

  Error failure;
  if (exiting) {
    finished->Wait();
    // Earlier stops' shutdowns (this one's is done: its signal is about to close).
    std::vector<context::Context> signals;
    {
      std::lock_guard lock(Pending().mu);
      for (const auto& [id, sig] : Pending().signals) {
        if (id != own_id) signals.push_back(sig);
      }
    }
    for (const context::Context& sig : signals) {
      bool closed = true;
      if (auto dl = grace.GetDeadline()) {
        closed = sig.WaitUntil(*dl);
      } else {
        sig.Wait();
      }
      if (!closed) {
        if (grace_cause) {
          logger_.Error("waiting for previous server shutdowns", logger::Err(grace_cause));
        } else {
          logger_.Error("waiting for previous server shutdowns");
        }
        outcome->Add(errors::New("previous server shutdowns did not finish within the grace period"));
        break;
      }
    }
    failure = outcome->Joined();
  }

  for (auto& [name, srv] : Servers) {
    for (const auto& fn : srv.onStopFuncs()) {
      if (Error e = fn(grace)) {
        logger_.Error("server stop hook", logger::String("server", name), logger::Err(e));
      }
    }
  }

  if (Metrics) {
    if (Error e = Metrics->Shutdown()) logger_.Error("shutting down OTLP metrics", logger::Err(e));
  }

  stopped_.store(true);

  if (GracePeriod.ns > 0) {
    task::Go([finished, release_grace] {
      finished->Wait();
      release_grace();
    });
  }
  return failure;
}

}  // namespace quarnhttp
