/*
 * Runs queued jobs on detached threads that come and go with demand, the queue and counts guarded
 * by one mutex. submit() queues a job and, when too few threads are waiting, asks start_threads()
 * for one more; that thread loops in run() until it idles out or the pool stops. Detached threads
 * cannot be joined, so join() waits for their count to reach zero.
 */
#include "runtime/blocking_pool.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace cairnvault {

BlockingPool::BlockingPool(const char* name, std::size_t max_threads,
                           std::chrono::steady_clock::duration keep_alive, void (*on_start)())
    : name_(name), on_start_(on_start), max_threads_(max_threads), keep_alive_(keep_alive) {
  starter_ = std::thread(&BlockingPool::start_threads, this);
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // idle_ still counts a notified thread that has not woken yet, so it is compared with the
  // queue's length: with one idle thread, a second quick submit sees 1 against 2 and asks for
  // another.
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    work_.notify_one();
    return;
  }
  ++threads_;
  ++wanted_;
  start_.notify_one();
}

void BlockingPool::start_threads() {
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return wanted_ > 0 || stopping_; });
    if (stopping_) {
      // Threads asked for but not started leave the count, or join() would wait for them for good.
      threads_ -= wanted_;
      wanted_ = 0;
      ended_.notify_all();
      return;
    }
    --wanted_;
    lock.unlock();
    try {
      std::thread(&BlockingPool::run, this).detach();
      lock.lock();
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for one that is running, if any.
      lock.lock();
      --threads_;
      work_.notify_one();
    }
  }
}

void BlockingPool::run() {
  pthread_setname_np(pthread_self(), name_);
  if (on_start_ != nullptr) on_start_();
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      const bool woken = work_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    if (jobs_.empty() || stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
    --running_;
    ended_.notify_all();
  }
  --threads_;
  // Notified under the lock: once join() sees zero the pool may be destroyed.
  ended_.notify_all();
}

void BlockingPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapped out so that the jobs are destroyed after the lock is released.
    dropped.swap(jobs_);
  }
  work_.notify_all();
  start_.notify_all();
}

void BlockingPool::join() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return threads_ == 0; });
  // The starting thread ends with the pool only.
  if (stopping_ && starter_.joinable()) {
    // The starting thread needs the mutex to see stopping_ and return.
    lock.unlock();
    starter_.join();
  }
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return running_ == 0 && jobs_.empty(); });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace cairnvault
