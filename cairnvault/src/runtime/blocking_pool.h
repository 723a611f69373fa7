// The pool of threads for blocking work (file systems, SQLite, anything that may wait on a disk or on
// another process's lock), so that the workers never wait themselves.
//
// Threads are started when work arrives and none is free, up to a maximum, and end after a while without
// work: an idle daemon keeps none, and a job that hangs (a dead mount, a lock held for long) holds only its
// own thread while the others go on.
//
// A thread starts with the name of the thread that started it. So that a pool thread never shows another
// name (to `ps`, a debugger, a test that looks for the workers by name), pool threads are started by a
// thread of the pool's own, named at once; make the pool on a thread whose name is not taken for another's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace cairnvault {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // Threads are named `name` and run `on_start` (if any) before their first job. Starts the pool's starting
  // thread; throws std::system_error when it cannot be started.
  BlockingPool(const char* name, std::size_t max_threads, std::chrono::steady_clock::duration keep_alive,
               void (*on_start)() = nullptr);
  // Stops and joins.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread, in the order of submission once a thread is free. After stop() the job is
  // dropped without running.
  void submit(Job job);

  // No job starts any more; jobs that wait are dropped, jobs under way run to their end.
  void stop();
  // Waits until every pool thread has ended (after stop(), or once each has idled out); after stop(), the
  // starting thread too.
  void join();

  // Waits until no job runs or waits: whatever the jobs report back to may then be destroyed.
  void wait_idle();

  // Pool threads alive now.
  std::size_t threads() const;

 private:
  void run();
  void start_threads();

  const char* const name_;
  void (*const on_start_)();
  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_;   // a job arrived, or the pool stops
  std::condition_variable ended_;  // a thread ended, or a job did
  std::condition_variable start_;  // a thread is wanted, or the pool stops
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t wanted_ = 0;  // counted in threads_, not started yet
  bool stopping_ = false;
  std::thread starter_;
};

}  // namespace cairnvault
