// The queued backups whose removal failed, and when each may be tried again. A removal that cannot finish
// (an immutable file, a busy mount point, a file queued as a backup) must neither hold up the backups
// queued behind it nor be given up: it waits a pause that doubles with every failure in a row, from the
// first span up to the longest, while the others go on. Kept in memory only: after a restart every row is
// tried again at once, which costs one pass each. The moments are the caller's, read on its clock's steady
// time.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "runtime/clock.h"

namespace cairnvault {

class RemovalRetries {
 public:
  RemovalRetries(Clock::Steady::duration first, Clock::Steady::duration longest)
      : first_(first), longest_(longest) {}

  // How many of the oldest rows to read to be sure of meeting the oldest row that may be tried now, if
  // there is one: every row that waits, and one more.
  std::int64_t rows_to_read() const { return static_cast<std::int64_t>(waiting_.size()) + 1; }

  // May the row be tried at `now`? A row that never failed may.
  bool due(std::int64_t id, Clock::Steady::time_point now) const;

  // The row failed at `now`: gives the pause before it is tried again.
  Clock::Steady::duration failed(std::int64_t id, Clock::Steady::time_point now);

  // The row left the queue (removed, or dropped): it no longer fails.
  void forget(std::int64_t id) { waiting_.erase(id); }

  // The whole queue was read and holds only `queued`: rows deleted by someone else no longer fail.
  void keep_only(std::span<const std::int64_t> queued);

  // The rows whose last attempt failed.
  std::size_t failing() const { return waiting_.size(); }

 private:
  struct Waiting {
    Clock::Steady::duration pause;
    Clock::Steady::time_point next;
  };

  Clock::Steady::duration first_;
  Clock::Steady::duration longest_;
  std::unordered_map<std::int64_t, Waiting> waiting_;
};

}  // namespace cairnvault
