// The cairnvault daemon: start-up, the main loop that starts one dispatcher task per message from the server,
// and the end of the process: when the network task dies, or on SIGTERM or SIGINT (a clean stop).
#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "backup_area/backup_area.h"
#include "backup_area/disk_guard.h"
#include "cairnshared/storage/config.h"
#include "check_config.h"
#include "cli.h"
#include "connection/internal_message.h"
#include "connection/network.h"
#include "dispatcher.h"
#include "logging/logging.h"
#include "logging/program_name.h"
#include "monitoring/backup_area_watch.h"
#include "monitoring/metrics_file.h"
#include "monitoring/node_metrics.h"
#include "monitoring/service_notifier.h"
#include "removal/queue_health.h"
#include "removal/queue_lock.h"
#include "removal/removal_measurement.h"
#include "removal/removal_recovery.h"
#include "removal/removal_worker.h"
#include "reporting/error_reports.h"
#include "rsync/rsync.h"
#include "runtime/file_io.h"
#include "runtime/memory_return.h"
#include "runtime/open_file_limit.h"
#include "runtime/stop_request.h"
#include "runtime/tasks.h"
#include "runtime/workers.h"
#include "texts.h"
#include "timings.h"

namespace cairnvault {
namespace {

constexpr std::size_t kWorkerThreads = 8;
// The status of an internal error that stops start-up, or of the top-level task dying by one.
constexpr int kAbnormalExit = 101;

// Descriptors 0-2 are opened on /dev/null when closed, so that no file we open later takes their place;
// SIGPIPE is ignored, so that writing to a peer that has gone is an error instead of the end of the process;
// freed memory goes back to the system; the soft limit of open descriptors is raised to the hard one.
void prepare_process() {
  give_freed_memory_back();
  raise_open_file_limit();
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);  // takes the lowest free number: fd
  }
  std::signal(SIGPIPE, SIG_IGN);
}

// Start-up up to the configuration: the command line (which may ask for a configuration check only), the
// log directory and outputs, the configuration file and what it must allow. Gives the configuration, or the
// process's exit status when the daemon must not go on.
std::expected<cairnshared::Config, int> start_up(int argc, const char* const* argv, const Timings& timings) {
  const auto options = CliOptions::from_args(argc, argv);
  if (!options) return std::unexpected(options.error());
  if (options->check_config) return std::unexpected(check_config(*options));
  if (options->queue)
    return std::unexpected(run_queue_command(options->config, *options->queue, *timings.clock));

  if (auto made = logs::ensure_directory(options->log_dir); !made) {
    fmt::print(stderr, "Unable to create logging dir: {}\n{}\n", options->log_dir.native(),
               made.error().text);
    return std::unexpected(1);
  }
  if (auto installed = logs::setup({options->log_dir, program_name(), options->debug, timings.clock});
      !installed) {
    fmt::print("Unable to setup logging! error = {}\n", installed.error().text);
    return std::unexpected(1);
  }

  auto config = cairnshared::Config::load(options->config);
  if (!config) {
    logs::main().error(texts::kLogConfigError, config.error().text);
    return std::unexpected(1);
  }
  // Without resolution beneath a directory every request on the backup area would fail: better a daemon
  // that does not start, and says why, than one that answers Error to everything.
  if (auto beneath = check_beneath_resolution(config->backup_dir); !beneath) {
    logs::main().error(texts::kLogConfigError, beneath.error().text);
    return std::unexpected(1);
  }
  // Damage done to the queue while the daemon was stopped is said at once, before the worker meets it.
  queue_health::check(config->database_path);
  // The record of the backup disks lives there; the package makes it, a plain installation may not have.
  // Made, it is on the disk before the record is written in it. Where it cannot be made, the record's
  // writing says why.
  (void)create_directories_synced(config->state_dir);
  return std::move(*config);
}

// One daemon per queue: a second one started on the same configuration stops at once, naming the first.
// A queue database whose directory is missing cannot be locked, nor used: the daemon serves without it.
std::expected<std::optional<QueueLock>, int> lock_the_queue(const cairnshared::Config& config) {
  const QueuePaths queue = QueuePaths::of(config);
  auto lock = QueueLock::for_daemon(queue);
  if (lock) return std::optional<QueueLock>(std::move(*lock));
  if (lock.error().kind == cairnshared::ErrorKind::os) {
    logs::main().warn(texts::kLogQueueUnlocked, queue.lock, lock.error().text);
    return std::optional<QueueLock>();
  }
  logs::main().error(texts::kLogConfigError, lock.error().text);
  return std::unexpected(1);
}

// What steps cut short left before this start is settled before any request or removal, while no
// acceptance can be under way; what an older version's crash left is said.
void recover_removals(const DiskGuard& guard, const cairnshared::Config& config, const Clock& clock) {
  auto area = BackupArea::open(guard);
  if (!area) return;  // settled by the worker once the area is back
  const std::unique_lock no_acceptance(acceptance_gate());
  auto settled = settle_removals(*area, QueuePaths::of(config), clock, true);
  if (!settled) {
    logs::main().error(texts::kLogQueueReadFailed, settled.error().text);
    return;
  }
  for (const Settled& one : *settled) {
    logs::main().info("{}", describe(one));
  }
  for (const std::string& entry : older_entries_left(*area, config.database_path, clock)) {
    logs::main().error(texts::kLogOlderEntryKept, entry);
  }
}

// The main loop: one dispatcher task per message from the network task, handed to the workers in the order
// the messages arrived. Everything waiting on the channel is taken at once, without waiting on the channel
// again; each task is handed on by itself, so that the tasks that arrived together run side by side. Ends
// when the network task, the only sender, is gone.
awaitable<void> main_loop(Receiver<message::Dispatch>& incoming, const DispatchContext& context,
                          asio::any_io_executor workers) {
  while (auto message = co_await incoming.receive()) {
    spawn(workers, dispatch(std::move(*message), context));
    while (auto more = incoming.try_receive()) spawn(workers, dispatch(std::move(*more), context));
  }
}

// The start of a clean stop, on SIGTERM or SIGINT: the request that ends the removal under way between two
// entries (its row stays queued), the one line that says so, and STOPPING=1 for systemd.
void begin_stop(int signal) {
  request_stop();
  logs::main().info(texts::kLogStopping, signal == SIGINT ? "SIGINT" : "SIGTERM");
  notify_stopping();
}

// Starts the network task, the removal worker, the rsync directories, the metrics file and the service
// notifier, then runs the main loop until it ends, by itself or on a stop signal; its shared handles (the
// channels' ends, the context) are released when it returns.
awaitable<void> serve(cairnshared::Config config, const Timings& timings, std::shared_ptr<DiskGuard> guard,
                      std::shared_ptr<BackupAreaWatch> area_watch, asio::any_io_executor workers,
                      asio::any_io_executor network) {
  auto control = ControlChannel::make(workers);
  auto outgoing = OutgoingChannel::make(workers);
  auto incoming = IncomingChannel::make(workers);

  // The network task holds the only sender of the incoming channel: when it ends, the main loop ends.
  spawn(network, network_task(config.connection, std::move(control.receiver), std::move(outgoing.receiver),
                              std::move(incoming.sender), timings));
  const RemovalWork removal_work{QueuePaths::of(config), guard,
                                 std::chrono::hours(config.removal.grace_hours)};
  spawn(workers, removal_worker(removal_work, timings));
  spawn(workers, removal_measurer(removal_work, timings));
  spawn(workers, watch_backup_area(std::move(area_watch), timings));

  auto rsync = std::make_shared<Locked<RsyncManager>>(config, guard);
  // The rsync daemon beside us includes the modules directory: it must exist before the first endpoint.
  if (auto prepared = rsync->value.prepare_directories(); !prepared) {
    logs::main().error(texts::kLogRsyncDirectoriesUnmade, config.rsync.modules_dir, config.rsync.secrets_dir,
                       prepared.error().text);
  } else if (auto updated = rsync->value.update_older_module_files(); !updated) {
    logs::main().error(texts::kLogModuleFilesNotUpdated, config.rsync.modules_dir, updated.error().text);
  } else if (*updated > 0) {
    logs::main().info(texts::kLogModuleFilesUpdated, *updated, config.rsync.modules_dir);
  }
  const DispatchContext context{
      .control = std::move(control.sender),
      .rsync = std::move(rsync),
      .outgoing = std::move(outgoing.sender),
      .config = std::make_shared<const cairnshared::Config>(std::move(config)),
      .clock = timings.clock,
      .guard = guard,
  };
  const cairnshared::Config& settings = *context.config;
  if (settings.metrics.textfile) {
    spawn(workers,
          metrics_file_writer(*settings.metrics.textfile,
                              std::chrono::seconds(settings.metrics.interval_seconds), *timings.clock));
  }
  // Start-up has finished: READY=1 for systemd, then the status line and the watchdog.
  spawn(workers,
        service_notifier(fmt::format("{}:{}", settings.connection.hostname, settings.connection.port),
                         network, *timings.clock));
  // A stop signal ends the main loop as the network task's end would, after the messages already received.
  // When the main loop ends first, the wait is cancelled with the set and its handler touches nothing.
  asio::signal_set stop_signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  stop_signals.async_wait(
      [&incoming = incoming.receiver](const boost::system::error_code& error, int signal) {
        if (error) return;
        begin_stop(signal);
        incoming.end();
      });
  co_await main_loop(incoming.receiver, context, workers);
}

// How the top-level task ended: the process's exit status, and the metrics file to write one last time once
// every task has stopped (none when start-up did not get that far, or no metrics are configured).
struct Ending {
  int status = 0;
  std::optional<std::filesystem::path> metrics_file = std::nullopt;
};

// Start-up, the main loop, and the end of it.
awaitable<Ending> top_level(int argc, const char* const* argv, const Timings& timings,
                            asio::any_io_executor workers, asio::any_io_executor network) {
  auto config = start_up(argc, argv, timings);
  if (!config) co_return Ending{.status = config.error()};
  auto queue_lock = lock_the_queue(*config);
  if (!queue_lock) co_return Ending{.status = queue_lock.error()};
  Ending ending{.metrics_file = config->metrics.textfile};
  // Before any request or removal: the disks must be the file systems they were, and what a crash left is
  // settled first.
  auto guard = std::make_shared<DiskGuard>(*config);
  auto area_watch = std::make_shared<BackupAreaWatch>(guard);
  area_watch->check();
  recover_removals(*guard, *config, *timings.clock);
  auto serving =
      serve(std::move(*config), timings, std::move(guard), std::move(area_watch), workers, network);
  co_await std::move(serving);
  error_reports::shutdown();
  co_return ending;
}

int run(int argc, const char* const* argv) {
  // The daemon's one clock: every span and every date is kept on it.
  const Timings timings{.clock = &real_clock()};
  metrics::process_started(timings.clock->wall_now());
  prepare_process();
  error_reports::install_terminate_handler();
  // Error reports are live before anything else of the program runs, so that even a runtime that cannot be
  // built is reported.
  if (auto reporting = error_reports::setup(error_reports::configured_dsn(), *timings.clock); !reporting) {
    error_reports::internal_error(reporting.error().text);
    return kAbnormalExit;
  }

  // Never destroyed, and kept reachable: when the process ends, the frames of the tasks still alive stay in
  // the workers' io_context. Destroying them would run nothing useful, and is not safe with Asio 1.81: its
  // shutdown abandons the receive waiting on a channel but leaves the channel saying that a receive waits,
  // so that the last Sender of a task destroyed after it sends to the abandoned operation (seen: a crash at
  // a clean stop, as a dispatcher task's context went).
  static Workers* workers = nullptr;
  try {
    start_pools();
    workers = new Workers(kWorkerThreads);
  } catch (const std::exception& e) {
    error_reports::internal_error("Failed building the Runtime: {}", e.what());
    error_reports::shutdown();
    return kAbnormalExit;
  }

  // The top-level task and its main loop run here, on the initial thread; every other task on the workers.
  asio::io_context initial;
  Ending ending{.status = kAbnormalExit};
  asio::co_spawn(initial, top_level(argc, argv, timings, workers->executor(), workers->network_executor()),
                 [&](std::exception_ptr error, Ending result) {
                   if (error) {
                     report_task_exception(error);
                   } else {
                     ending = std::move(result);
                   }
                 });
  initial.run();
  error_reports::shutdown();

  // Tasks still alive are dropped: the workers stop, and the blocking jobs under way finish (their results
  // are never looked at; a tree removal stops at its next entry once a stop is requested).
  workers->stop();
  stop_pools();
  // Nothing writes the metrics file any more: this last version stays, saying the daemon is down.
  if (ending.metrics_file) write_last_metrics_file(*ending.metrics_file, *timings.clock);
  std::fflush(stdout);
  return ending.status;
}

}  // namespace
}  // namespace cairnvault

int main(int argc, char** argv) {
  return cairnvault::run(argc, argv);
}
